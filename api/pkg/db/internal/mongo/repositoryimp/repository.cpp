#include "api/pkg/db/internal/mongo/repositoryimp/repository.h"

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <utility>

#include "api/pkg/mongo/bson/codec.h"
#include "api/pkg/mongo/bson/utf8.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/limits.h"

namespace repositoryimp {
namespace {

bson::Document idFilter(const bson::ObjectID& id) { return bson::MakeDocument({{"_id", id}}); }

// The single field that ListIDs reads.
struct IDRecord {
  bson::ObjectID ID;
  static const bson::Schema<IDRecord>& BsonSchema() {
    static const auto schema = bson::Schema<IDRecord>().Field("_id", &IDRecord::ID);
    return schema;
  }
};

// The dotted path of the element that takes up most of `doc`: the largest element, and
// within it the largest of its own while that one holds most of it (so a patch names
// "$set.description", while an array of many small texts is named as a whole).
std::string LargestField(const bson_t* doc) {
  std::string path;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return path;
  while (true) {
    std::uint32_t best_size = 0;
    bson_iter_t best{};
    bool found = false;
    while (bson_iter_next(&it)) {
      const std::uint32_t size = it.next_off - it.off;
      if (size > best_size) {
        best_size = size;
        best = it;
        found = true;
      }
    }
    if (!found) return path;
    if (!path.empty()) path += '.';
    path.append(bson_iter_key(&best), bson_iter_key_len(&best));
    bson_iter_t child;
    if (!(BSON_ITER_HOLDS_DOCUMENT(&best) || BSON_ITER_HOLDS_ARRAY(&best)) ||
        !bson_iter_recurse(&best, &child)) {
      return path;
    }
    // Descend only into a child element that holds more than half of this one.
    bson_iter_t probe = child;
    bool dominant = false;
    while (bson_iter_next(&probe)) {
      if (probe.next_off - probe.off > best_size / 2) dominant = true;
    }
    if (!dominant) return path;
    it = child;
  }
}

// ErrInvalidArg for a document that the server would not take whole: `what` names it
// ("tags document", "update document"), the text its size and its largest field.
berrors::Error CheckSize(const bson::Document& doc, std::string_view what) {
  const std::size_t size = doc.Bytes().size();
  if (size <= mongo::kMaxDocumentSize) return {};
  return berrors::InvalidArgument(std::string(what) + " of " + std::to_string(size) +
                                  " bytes exceeds the server's maximum of " +
                                  std::to_string(mongo::kMaxDocumentSize) + " (largest field " +
                                  bson::Quoted(LargestField(doc.get())) + ")");
}

// The stored document of `obj`, refused when a text is malformed or the document too large.
berrors::Result<bson::Document> StoredDocument(const storable::Storable& obj) {
  bson::Document doc;
  if (berrors::Error err = obj.MarshalBSON(doc)) return {bson::Document(), std::move(err)};
  if (berrors::Error err = CheckSize(doc, obj.Collection() + " document")) {
    return {bson::Document(), std::move(err)};
  }
  return {std::move(doc), {}};
}

}  // namespace

MongoRepository NewMongoRepository(const mongo::Database& db, std::string_view collection) {
  return MongoRepository(db.Collection(collection));
}

std::shared_ptr<repository::Repository> CreateMongoRepository(const mongo::Database& db,
                                                              std::string_view collection) {
  return std::make_shared<MongoRepository>(db.Collection(collection));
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
  auto [doc, refused] = StoredDocument(obj);
  if (refused) return refused;
  berrors::Error err = collection_.InsertOne(ctx, doc);
  if (!mongo::IsDuplicateKey(err)) return err;
  if (getFilter != nullptr) {
    if (berrors::Error lookup = FindOneByFilter(ctx, *getFilter, obj)) return lookup;
  }
  return berrors::DataConflict("duplicate_key");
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
  bson::Document doc;
  berrors::Error err = collection_.FindOne(ctx, filter, doc);
  if (mongo::IsNoDocuments(err)) {
    return berrors::NoData(id != nullptr
                               ? result.Collection() + " with ID = " + id->Hex() + " not found"
                               : result.Collection() + " not found by filter");
  }
  if (err) return err;
  return result.UnmarshalBSON(doc);
}

berrors::Error MongoRepository::Update(const bctx::Context& ctx, storable::Storable& obj) const {
  obj.Update();
  auto [doc, refused] = StoredDocument(obj);
  if (refused) return refused;
  return collection_.FindOneAndReplace(ctx, idFilter(*obj.GetID()), doc);
}

berrors::Error MongoRepository::Patch(const bctx::Context& ctx, const bson::ObjectID& id,
                                      const builder::Patch& patch) const {
  if (id.IsZero()) return berrors::InvalidArgument("zero id provided while patching");
  if (berrors::Error refused = patch.Err()) return refused;
  const bson::Document update = patch.Build();
  if (berrors::Error refused = CheckSize(update, "update document")) return refused;
  return collection_.UpdateOne(ctx, idFilter(id), update).err;
}

berrors::Result<std::int64_t> MongoRepository::PatchMany(const bctx::Context& ctx,
                                                         const builder::Query& query,
                                                         const builder::Patch& patch) const {
  if (berrors::Error refused = query.Err()) return {0, refused};
  if (berrors::Error refused = patch.Err()) return {0, refused};
  const bson::Document update = patch.Build();
  if (berrors::Error refused = CheckSize(update, "update document")) return {0, refused};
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
  return executeQuery(ctx, collection_.Find(ctx, query.BuildQuery(), query.BuildOptions()),
                      decoder);
}

template <class Record, class Out>
berrors::Result<std::vector<Out>> MongoRepository::listProjected(const bctx::Context& ctx,
                                                                 const builder::Query& query,
                                                                 bson::Document projection) const {
  if (berrors::Error refused = query.Err()) return {{}, refused};
  mongo::FindOptions opts;
  opts.projection = std::move(projection);
  auto [cursor, err] = collection_.Find(ctx, query.BuildQuery(), opts);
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
  return listProjected<IDRecord, bson::ObjectID>(ctx, query, bson::MakeDocument({{"_id", 1}}));
}

berrors::Result<std::vector<model::PermissionBound>> MongoRepository::ListPermissionBound(
    const bctx::Context& ctx, const builder::Query& query) const {
  return listProjected<model::PermissionBound, model::PermissionBound>(
      ctx, query, bson::MakeDocument({{"_id", 1}, {"permissionRef", 1}, {"organizationRef", 1}}));
}

berrors::Error MongoRepository::Delete(const bctx::Context& ctx, const bson::ObjectID& id) const {
  return collection_.DeleteOne(ctx, idFilter(id)).err;
}

berrors::Error MongoRepository::DeleteMany(const bctx::Context& ctx,
                                           const builder::Query& query) const {
  if (berrors::Error refused = query.Err()) return refused;
  return collection_.DeleteMany(ctx, query.BuildQuery()).err;
}

}  // namespace repositoryimp
