// Every call of the client layer that takes a context, as a table for tests that must hold for
// each of them (a deadline, a disconnected client, a dead server). Test-only.
#ifndef API_PKG_MONGO_TESTING_CALLS_H_
#define API_PKG_MONGO_TESTING_CALLS_H_

#include <functional>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/errors.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/client.h"

namespace tagstore::mongotesting {

struct Call {
  const char* name;
  std::function<berrors::Error(const mongo::Client&, const mongo::Collection&,
                               const bctx::Context&)>
      run;
};

// Walks `cursor` to its end and closes it; the error that ended the walk.
inline berrors::Error Walk(mongo::Cursor& cursor, const bctx::Context& ctx) {
  while (cursor.Next(ctx)) {
  }
  berrors::Error err = cursor.Err();
  (void)cursor.Close(ctx);
  return err;
}

// The calls, on the given client and collection. Reads and writes match every document; a
// single read that finds none gives mongo::ErrNoDocuments.
inline std::vector<Call> Calls() {
  using mongo::Client;
  using mongo::Collection;
  const bson::Document all;
  const bson::Document doc = bson::MakeDocument({{"n", 100}});
  const bson::Document set = bson::MakeDocument({{"$set", bson::MakeDocument({{"n", 101}})}});
  return {
      {"Ping",
       [](const Client& c, const Collection&, const bctx::Context& ctx) { return c.Ping(ctx); }},
      {"InsertOne", [doc](const Client&, const Collection& coll,
                          const bctx::Context& ctx) { return coll.InsertOne(ctx, doc); }},
      {"InsertMany",
       [doc](const Client&, const Collection& coll, const bctx::Context& ctx) {
         const bson::Document docs[] = {doc};
         return coll.InsertMany(ctx, docs).err;
       }},
      {"FindOne",
       [all](const Client&, const Collection& coll, const bctx::Context& ctx) {
         bson::Document out;
         return coll.FindOne(ctx, all, out);
       }},
      {"FindOneAndReplace",
       [all, doc](const Client&, const Collection& coll, const bctx::Context& ctx) {
         return coll.FindOneAndReplace(ctx, all, doc);
       }},
      {"UpdateOne",
       [all, set](const Client&, const Collection& coll, const bctx::Context& ctx) {
         return coll.UpdateOne(ctx, all, set).err;
       }},
      {"UpdateMany",
       [all, set](const Client&, const Collection& coll, const bctx::Context& ctx) {
         return coll.UpdateMany(ctx, all, set).err;
       }},
      {"BulkUpdate",
       [all, set](const Client&, const Collection& coll, const bctx::Context& ctx) {
         const mongo::UpdateStatement statements[] = {{all, set}};
         return coll.BulkUpdate(ctx, statements).err;
       }},
      {"DeleteOne", [all](const Client&, const Collection& coll,
                          const bctx::Context& ctx) { return coll.DeleteOne(ctx, all).err; }},
      {"DeleteMany", [all](const Client&, const Collection& coll,
                           const bctx::Context& ctx) { return coll.DeleteMany(ctx, all).err; }},
      {"CountDocuments",
       [all](const Client&, const Collection& coll, const bctx::Context& ctx) {
         return coll.CountDocuments(ctx, all).err;
       }},
      {"Distinct", [all](const Client&, const Collection& coll,
                         const bctx::Context& ctx) { return coll.Distinct(ctx, "n", all).err; }},
      {"Find",
       [all](const Client&, const Collection& coll, const bctx::Context& ctx) {
         auto [cursor, err] = coll.Find(ctx, all, mongo::FindOptions());
         return err ? err : Walk(cursor, ctx);
       }},
      {"Aggregate",
       [](const Client&, const Collection& coll, const bctx::Context& ctx) {
         auto [cursor, err] = coll.Aggregate(ctx, bson::MakeArray({}));
         return err ? err : Walk(cursor, ctx);
       }},
      {"CreateIndex",
       [](const Client&, const Collection& coll, const bctx::Context& ctx) {
         return coll.CreateIndex(ctx, bson::MakeDocument({{"n", 1}}), mongo::IndexOptions()).err;
       }},
      {"ListIndexes", [](const Client&, const Collection& coll,
                         const bctx::Context& ctx) { return coll.ListIndexes(ctx).err; }},
      {"ListCollectionNames",
       [](const Client& c, const Collection& coll, const bctx::Context& ctx) {
         return c.Database(coll.DatabaseName()).ListCollectionNames(ctx).err;
       }},
  };
}

}  // namespace tagstore::mongotesting

#endif  // API_PKG_MONGO_TESTING_CALLS_H_
