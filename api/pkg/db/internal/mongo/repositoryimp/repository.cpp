#include "api/pkg/db/internal/mongo/repositoryimp/repository.h"

#include <bson/bson.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/pkg/db/repository/builders.h"
#include "api/pkg/mongo/bson/codec.h"
#include "api/pkg/mongo/bson/utf8.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/limits.h"

namespace tagstore::repositoryimp {
namespace {

bson::Document idFilter(const bson::ObjectID& id) { return bson::MakeDocument({{"_id", id}}); }

// The fields that ListPermissionBound reads.
bson::Document permissionProjection() {
  return bson::MakeDocument({{"_id", 1}, {"permissionRef", 1}, {"organizationRef", 1}});
}

// The single field that ListIDs reads.
struct IDRecord {
  bson::ObjectID ID;
  static const bson::Schema<IDRecord>& BsonSchema() {
    static const auto schema = bson::Schema<IDRecord>().Field("_id", &IDRecord::ID);
    return schema;
  }
};

}  // namespace

MongoRepository NewMongoRepository(const mongo::Database& db, std::string_view collection) {
  return MongoRepository(db.Collection(collection));
}

std::shared_ptr<repository::Repository> CreateMongoRepository(
    const mongo::Database& db, std::string_view collection,
    std::span<const storable::DerivedKey> derived) {
  return std::make_shared<MongoRepository>(db.Collection(collection), derived);
}

berrors::Error MongoRepository::Insert(const bctx::Context& ctx, storable::Storable& obj,
                                       const builder::Query* getFilter) const {
  if (getFilter != nullptr) {
    if (berrors::Error refused = getFilter->Err()) return refused;
  }
  if (const bson::ObjectID* id = obj.GetID(); id == nullptr || id->IsZero()) {
    obj.SetID(bson::ObjectID::New());
  }
  obj.Update();
  auto [doc, refused] = repository::StoredDocument(obj);
  if (refused) return refused;
  berrors::Error err = collection_.InsertOne(ctx, doc);
  // A server keeps an inserted document as it was sent, key order included (an insert cannot
  // meet keys held before, as a replacement can), so no read is needed for its version.
  if (!err) obj.SetVersion(storable::Version::Of(doc));
  if (!mongo::IsDuplicateKey(err)) return err;
  if (getFilter != nullptr) {
    if (berrors::Error lookup = FindOneByFilter(ctx, *getFilter, obj)) return lookup;
  }
  // The server's details stay with the conflict (mongo::IsDuplicateKey, AsClientError): which
  // index refused the key, for a caller that retries a create under its own identifier.
  return berrors::Error::Wrap(berrors::ErrDataConflict, "duplicate_key",
                              *mongo::AsClientError(err));
}

berrors::Error MongoRepository::Get(const bctx::Context& ctx, const bson::ObjectID& id,
                                    storable::Storable& result) const {
  if (id.IsZero()) {
    return berrors::InvalidArgument("zero id provided while fetching " + result.Collection());
  }
  return findOneByFilterImp(ctx, idFilter(id), &id, result);
}

berrors::Error MongoRepository::FindOneByFilter(const bctx::Context& ctx,
                                                const builder::Query& query,
                                                storable::Storable& result) const {
  if (berrors::Error refused = query.Err()) return refused;
  return findOneByFilterImp(ctx, query.BuildQuery(), nullptr, result);
}

berrors::Error MongoRepository::findOneByFilterImp(const bctx::Context& ctx,
                                                   const bson::Document& filter,
                                                   const bson::ObjectID* id,
                                                   storable::Storable& result) const {
  // The document is decoded where the cursor holds it, without a copy.
  mongo::FindOptions one;
  one.limit = 1;
  auto [cursor, err] = collection_.Find(ctx, filter, one);
  if (err) return err;
  const bool found = cursor.Next(ctx);
  berrors::Error decode_err;
  if (found) decode_err = result.UnmarshalBSON(cursor.Current());
  berrors::Error iter_err = cursor.Err();
  (void)cursor.Close(ctx);
  if (iter_err) return iter_err;
  if (!found) {
    return berrors::NoData(id != nullptr
                               ? result.Collection() + " with ID = " + id->Hex() + " not found"
                               : result.Collection() + " not found by filter");
  }
  return decode_err;
}

berrors::Error MongoRepository::Update(const bctx::Context& ctx, storable::Storable& obj) const {
  obj.Update();
  auto [doc, refused] = repository::StoredDocument(obj);
  if (refused) return refused;
  bson::Document stored;
  berrors::Error err = collection_.FindOneAndReplace(ctx, idFilter(*obj.GetID()), doc, stored);
  if (!err) obj.SetVersion(storable::Version::Of(stored));
  return err;
}

berrors::Error MongoRepository::Patch(const bctx::Context& ctx, const bson::ObjectID& id,
                                      const builder::Patch& patch) const {
  if (id.IsZero()) return berrors::InvalidArgument("zero id provided while patching");
  if (berrors::Error refused = patch.Err()) return refused;
  auto [update, refused] = repository::UpdateDocument(patch, derived_);
  if (refused) return refused;
  return collection_.UpdateOne(ctx, idFilter(id), update).err;
}

berrors::Result<bool> MongoRepository::PatchOne(const bctx::Context& ctx,
                                                const builder::Query& query,
                                                const builder::Patch& patch) const {
  if (berrors::Error refused = query.Err()) return {false, refused};
  auto [update, refused] = repository::UpdateDocument(patch, derived_);
  if (refused) return {false, refused};
  auto [matched, err] = collection_.UpdateOne(ctx, query.BuildQuery(), update);
  return {!err && matched > 0, err};
}

berrors::Result<bool> MongoRepository::ReplaceOne(const bctx::Context& ctx,
                                                  const builder::Query& query,
                                                  storable::Storable& obj) const {
  if (berrors::Error refused = query.Err()) return {false, refused};
  obj.Update();
  auto [doc, refused] = repository::StoredDocument(obj);
  if (refused) return {false, refused};
  bson::Document stored;
  berrors::Error err = collection_.FindOneAndReplace(ctx, query.BuildQuery(), doc, stored);
  if (mongo::IsNoDocuments(err)) return {false, {}};
  if (!err) obj.SetVersion(storable::Version::Of(stored));
  return {!err, err};
}

berrors::Result<bool> MongoRepository::PatchOneAndGet(const bctx::Context& ctx,
                                                      const builder::Query& query,
                                                      const builder::Patch& patch,
                                                      storable::Storable& result) const {
  if (berrors::Error refused = query.Err()) return {false, refused};
  auto [update, refused] = repository::UpdateDocument(patch, derived_);
  if (refused) return {false, refused};
  bson::Document after;
  auto [matched, err] = collection_.FindOneAndUpdate(ctx, query.BuildQuery(), update, after);
  if (err || !matched) return {false, err};
  if (berrors::Error decode_err = result.UnmarshalBSON(after)) {
    return {true, berrors::Error::Wrap(decode_err,
                                       "the patch was applied, but the document it "
                                       "left cannot be read")};
  }
  return {true, {}};
}

berrors::Result<bool> MongoRepository::DeleteOne(const bctx::Context& ctx,
                                                 const builder::Query& query) const {
  if (berrors::Error refused = query.Err()) return {false, refused};
  auto [deleted, err] = collection_.DeleteOne(ctx, query.BuildQuery());
  return {!err && deleted > 0, err};
}

berrors::Result<std::int64_t> MongoRepository::PatchMany(const bctx::Context& ctx,
                                                         const builder::Query& query,
                                                         const builder::Patch& patch) const {
  if (berrors::Error refused = query.Err()) return {0, refused};
  auto [update, refused] = repository::UpdateDocument(patch, derived_);
  if (refused) return {0, refused};
  auto [modified, err] = collection_.UpdateMany(ctx, query.BuildQuery(), update);
  if (err) return {0, err};
  return {modified, {}};
}

berrors::Error MongoRepository::executeQuery(const bctx::Context& ctx,
                                             berrors::Result<mongo::Cursor> opened,
                                             const repository::CursorDecoder& decoder) const {
  auto& [cursor, err] = opened;
  if (mongo::IsNoDocuments(err)) return berrors::NoData("no_items_in_array");
  if (err) return err;
  while (cursor.Next(ctx)) {
    if (berrors::Error decode_err = decoder(cursor)) {
      (void)cursor.Close(ctx);
      return decode_err;
    }
  }
  berrors::Error iter_err = cursor.Err();
  (void)cursor.Close(ctx);
  return iter_err;
}

berrors::Error MongoRepository::Aggregate(const bctx::Context& ctx,
                                          const builder::Pipeline& pipeline,
                                          const repository::CursorDecoder& decoder) const {
  if (berrors::Error refused = pipeline.Err()) return refused;
  return executeQuery(ctx, collection_.Aggregate(ctx, pipeline.Build()), decoder);
}

berrors::Error MongoRepository::FindManyByFilter(const bctx::Context& ctx,
                                                 const builder::Query& query,
                                                 const repository::CursorDecoder& decoder) const {
  if (berrors::Error refused = query.Err()) return refused;
  mongo::FindOptions opts = query.BuildOptions();
  // A limited read asks for all of its documents in the first reply, and for one more, so that
  // a server which closes a cursor only after a short batch (not once the limit is reached)
  // closes it there too rather than after an empty getMore.
  if (opts.limit && *opts.limit > 0 && !opts.batch_size) {
    opts.batch_size =
        static_cast<std::int32_t>(std::min<std::int64_t>(*opts.limit, kMaxBatchSize - 1) + 1);
  }
  return executeQuery(ctx, collection_.Find(ctx, query.BuildQuery(), opts), decoder);
}

template <class Record, class Out>
berrors::Result<std::vector<Out>> MongoRepository::listProjected(
    const bctx::Context& ctx, const bson::Document& filter, const mongo::FindOptions& opts) const {
  auto [cursor, err] = collection_.Find(ctx, filter, opts);
  if (err) return {{}, err};
  std::vector<Out> out;
  while (cursor.Next(ctx)) {
    Record record;
    if (berrors::Error decode_err = bson::Unmarshal(cursor.Current(), record)) {
      (void)cursor.Close(ctx);
      return {{}, decode_err};
    }
    if constexpr (std::is_same_v<Record, IDRecord>) {
      out.push_back(record.ID);
    } else {
      out.push_back(std::move(record));
    }
  }
  if (berrors::Error iter_err = cursor.Err()) {
    (void)cursor.Close(ctx);
    return {{}, iter_err};
  }
  (void)cursor.Close(ctx);
  return {std::move(out), {}};
}

berrors::Result<std::vector<bson::ObjectID>> MongoRepository::ListIDs(
    const bctx::Context& ctx, const builder::Query& query) const {
  if (berrors::Error refused = query.Err()) return {{}, refused};
  mongo::FindOptions opts;
  opts.projection = bson::MakeDocument({{"_id", 1}});
  return listProjected<IDRecord, bson::ObjectID>(ctx, query.BuildQuery(), opts);
}

berrors::Result<std::vector<model::PermissionBound>> MongoRepository::ListPermissionBound(
    const bctx::Context& ctx, const builder::Query& query) const {
  if (berrors::Error refused = query.Err()) return {{}, refused};
  mongo::FindOptions opts;
  opts.projection = permissionProjection();
  return listProjected<model::PermissionBound, model::PermissionBound>(ctx, query.BuildQuery(),
                                                                       opts);
}

berrors::Result<std::vector<model::PermissionBound>> MongoRepository::ListPermissionBoundByID(
    const bctx::Context& ctx, const builder::Query& query, const repository::IDRange& range) const {
  if (berrors::Error refused = query.Err()) return {{}, refused};
  if (range.Limit && *range.Limit < 0) {
    return {{}, berrors::InvalidArgument("negative limit of a listing in identifier order")};
  }
  mongo::FindOptions opts;
  opts.projection = permissionProjection();
  opts.sort = bson::MakeDocument({{"_id", 1}});
  opts.batch_size = kMaxBatchSize;
  if (range.Limit && *range.Limit > 0) opts.limit = *range.Limit;
  if (!range.After) {
    return listProjected<model::PermissionBound, model::PermissionBound>(ctx, query.BuildQuery(),
                                                                         opts);
  }
  // The caller's filter AND the keyset condition, so that neither can replace the other.
  auto keyset = repository::Query();
  keyset.And({query}).Comparison(repository::IDField(), builder::kGt, *range.After);
  return listProjected<model::PermissionBound, model::PermissionBound>(ctx, keyset.BuildQuery(),
                                                                       opts);
}

berrors::Result<std::vector<repository::KeyedRecord>> MongoRepository::ListPermissionBoundSorted(
    const bctx::Context& ctx, const builder::Query& query, std::string_view key) const {
  if (berrors::Error refused = query.Err()) return {{}, refused};
  if (!key.empty()) {
    if (berrors::Error refused = bson::ValidKey(key)) return {{}, refused};
  }
  mongo::FindOptions opts = query.BuildOptions();
  opts.skip.reset();
  std::vector<bson::Element> fields{{"_id", 1}, {"permissionRef", 1}, {"organizationRef", 1}};
  if (!key.empty() && key != "_id" && key != "permissionRef" && key != "organizationRef") {
    fields.push_back({std::string(key), 1});
  }
  opts.projection = bson::MakeDocument(fields);
  opts.batch_size = kMaxBatchSize;
  auto [cursor, err] = collection_.Find(ctx, query.BuildQuery(), opts);
  if (err) return {{}, err};
  std::vector<repository::KeyedRecord> out;
  berrors::Error decode_err;
  while (!decode_err && cursor.Next(ctx)) {
    repository::KeyedRecord& record = out.emplace_back();
    decode_err = bson::Unmarshal(cursor.Current(), record.Ref);
    if (decode_err || key.empty()) continue;
    bson_iter_t it;
    if (!bson_iter_init_find_w_len(&it, cursor.Current().get(), key.data(),
                                   static_cast<int>(key.size()))) {
      continue;  // absent: Null
    }
    std::optional<bson::Value> value = bson::ScalarOf(&it);
    if (!value) {
      decode_err = berrors::InvalidArgument("the stored value of " + bson::Quoted(key) + " of '" +
                                            record.Ref.ID.Hex() + "' cannot be a sort key");
      continue;
    }
    record.Key = std::move(*value);
  }
  berrors::Error iter_err = decode_err ? decode_err : cursor.Err();
  (void)cursor.Close(ctx);
  if (iter_err) return {{}, iter_err};
  return {std::move(out), {}};
}

berrors::Result<std::int64_t> MongoRepository::Count(const bctx::Context& ctx,
                                                     const builder::Query& query) const {
  if (berrors::Error refused = query.Err()) return {0, refused};
  return collection_.CountDocuments(ctx, query.BuildQuery());
}

berrors::Result<std::vector<bson::ObjectID>> MongoRepository::DistinctIDs(
    const bctx::Context& ctx, std::string_view key, const builder::Query& query) const {
  if (berrors::Error refused = query.Err()) return {{}, refused};
  if (berrors::Error refused = bson::ValidKey(key)) return {{}, refused};
  auto [values, err] = collection_.Distinct(ctx, key, query.BuildQuery());
  if (err) return {{}, err};
  std::vector<bson::ObjectID> ids;
  bson_iter_t it;
  if (!bson_iter_init(&it, values.view().get())) {
    return {{}, berrors::Error::New("distinct: malformed reply")};
  }
  while (bson_iter_next(&it)) {
    if (!BSON_ITER_HOLDS_OID(&it)) {
      return {{},
              berrors::InvalidArgument("distinct values of " + bson::Quoted(key) +
                                       ": a stored value is not an identifier")};
    }
    ids.push_back(bson::FromOid(*bson_iter_oid(&it)));
  }
  return {std::move(ids), {}};
}

berrors::Result<std::int64_t> MongoRepository::BackfillDerivedKeys(
    const bctx::Context& ctx, const builder::Query& scope) const {
  if (berrors::Error refused = scope.Err()) return {0, refused};
  std::int64_t changed = 0;
  for (const storable::DerivedKey& key : derived_) {
    auto missing = repository::Query();
    missing.And({scope}).Comparison(repository::Field(key.Key), builder::kExists, false);
    mongo::FindOptions opts;
    opts.projection = bson::MakeDocument({{"_id", 1}, {std::string(key.Source), 1}});
    opts.batch_size = kMaxBatchSize;
    auto [cursor, err] = collection_.Find(ctx, missing.BuildQuery(), opts);
    if (err) return {changed, err};
    // The documents to change, read whole first: the cursor stays open only for the read.
    std::vector<std::pair<bson::ObjectID, std::optional<std::string>>> found;
    while (cursor.Next(ctx)) {
      bson_iter_t it;
      bson::ObjectID id;
      if (bson_iter_init_find(&it, cursor.Current().get(), "_id") && BSON_ITER_HOLDS_OID(&it)) {
        id = bson::FromOid(*bson_iter_oid(&it));
      } else {
        continue;  // not a document this store wrote
      }
      std::optional<std::string> source;
      if (bson_iter_init_find_w_len(&it, cursor.Current().get(), key.Source.data(),
                                    static_cast<int>(key.Source.size()))) {
        if (!BSON_ITER_HOLDS_UTF8(&it)) continue;  // nothing to derive from
        std::uint32_t len = 0;
        const char* text = bson_iter_utf8(&it, &len);
        source.emplace(text, len);
      }
      found.emplace_back(id, std::move(source));
    }
    berrors::Error iter_err = cursor.Err();
    (void)cursor.Close(ctx);
    if (iter_err) return {changed, iter_err};
    for (const auto& [id, source] : found) {
      // Only while the document still holds the source as read and still lacks the key.
      bson::Document filter =
          source ? bson::MakeDocument(
                       {{"_id", id},
                        {std::string(key.Source), *source},
                        {std::string(key.Key), bson::MakeDocument({{"$exists", false}})}})
                 : bson::MakeDocument(
                       {{"_id", id},
                        {std::string(key.Source), bson::MakeDocument({{"$exists", false}})},
                        {std::string(key.Key), bson::MakeDocument({{"$exists", false}})}});
      bson::Document update = bson::MakeDocument(
          {{"$set",
            bson::MakeDocument({{std::string(key.Key), key.Derive(source.value_or(""))}})}});
      auto [matched, update_err] = collection_.UpdateOne(ctx, filter, update);
      if (update_err) return {changed, update_err};
      if (matched > 0) ++changed;
    }
  }
  return {changed, {}};
}

berrors::Error MongoRepository::Delete(const bctx::Context& ctx, const bson::ObjectID& id) const {
  return collection_.DeleteOne(ctx, idFilter(id)).err;
}

berrors::Error MongoRepository::DeleteMany(const bctx::Context& ctx,
                                           const builder::Query& query) const {
  if (berrors::Error refused = query.Err()) return refused;
  return collection_.DeleteMany(ctx, query.BuildQuery()).err;
}

}  // namespace tagstore::repositoryimp
