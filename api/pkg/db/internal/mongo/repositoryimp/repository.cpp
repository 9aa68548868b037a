/*
 * Turns repository calls into MongoDB operations on one collection, with builder queries and
 * patches as input. The shared path is to refuse a builder that carries an error, build the BSON,
 * call the collection, and then decode the reply or reduce it to a count or flag. Single reads go
 * through findOneByFilterImp, decoder-driven reads through executeQuery and most projected
 * listings through listProjected. Writes of whole objects refresh the object first and record its
 * version only after the server has accepted it. A second group of methods walks the collection in
 * identifier order to fill in derived keys, each step handing the next one the last identifier it
 * saw.
 */
#include "api/pkg/db/internal/mongo/repositoryimp/repository.h"

#include <bson/bson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  // ListPermissionBoundByID uses this projection too. ListPermissionBoundSorted spells out the
  // same three fields itself because it may add a sort key, so a change to this set has to be made
  // there as well.
  return bson::MakeDocument({{"_id", 1}, {"permissionRef", 1}, {"organizationRef", 1}});
}

// The single field that ListIDs reads.
struct IDRecord {
  bson::ObjectID ID;
  static const bson::Schema<IDRecord>& BsonSchema() {
    // Built on the first call and shared afterwards; initialization of a function-local static is
    // thread-safe in C++.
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

// On a duplicate key with getFilter given, obj is overwritten with the document that the filter
// finds, yet the call still returns the data conflict. A caller can thus use the existing record
// while knowing that its own was not inserted. If that lookup fails, its error is returned in
// place of the conflict.
berrors::Error MongoRepository::Insert(const bctx::Context& ctx, storable::Storable& obj,
                                       const builder::Query* getFilter) const {
  // Checked before the write, since the filter is otherwise not needed until the insert has
  // already been refused.
  if (getFilter != nullptr) {
    if (berrors::Error refused = getFilter->Err()) return refused;
  }
  // A missing or zero identifier is replaced by a new one; an identifier set by the caller is
  // kept, which is how a create under a chosen identifier can collide.
  if (const bson::ObjectID* id = obj.GetID(); id == nullptr || id->IsZero()) {
    obj.SetID(bson::ObjectID::New());
  }
  // Has to come before StoredDocument, so that whatever it changes in the object is part of the
  // document sent and of the version computed from it.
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

// A zero identifier is refused here, without a round trip. The address of id is passed on just so
// that the "not found" message can name it.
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

// Both single reads end here. A null id means that the search was by filter, and it changes
// nothing but the wording of the NoData error. When several documents match, the first one the
// server returns is taken.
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
  // Decoding must happen before the cursor is closed, because Current() refers to memory that the
  // cursor holds.
  if (found) decode_err = result.UnmarshalBSON(cursor.Current());
  berrors::Error iter_err = cursor.Err();
  (void)cursor.Close(ctx);
  // Next returns false for a failed read as well as for an empty result, so the cursor's error is
  // tested before absence is reported. Otherwise a network failure would look like a missing
  // document.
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
  // The version is taken from the document the server hands back, not from the one sent: a
  // replacement can meet keys held before, so the stored key order may differ from doc.
  if (!err) obj.SetVersion(storable::Version::Of(stored));
  return err;
}

// The count from UpdateOne is dropped, so the result does not say whether a document had this
// identifier. PatchOne does report that, as its boolean.
berrors::Error MongoRepository::Patch(const bctx::Context& ctx, const bson::ObjectID& id,
                                      const builder::Patch& patch) const {
  if (id.IsZero()) return berrors::InvalidArgument("zero id provided while patching");
  if (berrors::Error refused = patch.Err()) return refused;
  // derived_ is passed along so that the update document is built with knowledge of the derived
  // keys, as in the other patch methods.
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

// False without an error means that no document matched. In that case obj has already been through
// Update() but its version is left as it was.
berrors::Result<bool> MongoRepository::ReplaceOne(const bctx::Context& ctx,
                                                  const builder::Query& query,
                                                  storable::Storable& obj) const {
  if (berrors::Error refused = query.Err()) return {false, refused};
  obj.Update();
  auto [doc, refused] = repository::StoredDocument(obj);
  if (refused) return {false, refused};
  bson::Document stored;
  berrors::Error err = collection_.FindOneAndReplace(ctx, query.BuildQuery(), doc, stored);
  // This test must precede the general error return, because the collection signals "nothing
  // matched" as an error and here that is an ordinary outcome.
  if (mongo::IsNoDocuments(err)) return {false, {}};
  if (!err) obj.SetVersion(storable::Version::Of(stored));
  return {!err, err};
}

// The boolean tells whether the patch was applied, even when an error comes with it. True with an
// error means that the write took place but result could not be decoded, so a caller that simply
// repeats the call would apply the patch twice.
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

// Takes over the opened cursor and closes it on each path that iterated. The decoder is called
// once per document with the cursor standing on it, and its first error ends the read. Documents
// decoded before a failure have already reached the caller. An empty result is a success in which
// the decoder is not called.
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
  // A pipeline that could not be opened is not handled here: the error travels inside the result
  // and executeQuery returns it.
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
    // The minimum is taken before adding one, so neither the sum nor the narrowing to 32 bits can
    // overflow. A limit of 10 gives a batch of 11; a limit of kMaxBatchSize or more gives exactly
    // kMaxBatchSize.
    opts.batch_size =
        static_cast<std::int32_t>(std::min<std::int64_t>(*opts.limit, kMaxBatchSize - 1) + 1);
  }
  return executeQuery(ctx, collection_.Find(ctx, query.BuildQuery(), opts), decoder);
}

// Record is the type each document is decoded into and Out the type that is returned; they differ
// just for IDRecord, which is unwrapped to its identifier. A decoding or cursor error discards
// what was gathered, so a caller does not receive a partial list.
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
    // The branch must be chosen at compile time, since an IDRecord cannot be pushed into a vector
    // of identifiers and the other branch would not compile for it.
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

// Takes the filter alone from the query. Options set on it, such as a limit, are not read, and the
// same holds for ListPermissionBound.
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

// Pages through matches by identifier: the caller passes the last identifier of one page as After
// for the next. With identifiers 1 to 5 and a limit of 2, the pages are 1-2, 3-4 and 5. Records
// inserted or removed behind the position do not shift later pages, as they would with a skip.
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
  // A limit of zero is treated like an absent one and leaves the listing unbounded.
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

// Order and limit come from the query's own options. Each record carries the stored value of key
// beside its reference, so that the caller can tell where it stands in the order; an empty key
// leaves that value unset.
berrors::Result<std::vector<repository::KeyedRecord>> MongoRepository::ListPermissionBoundSorted(
    const bctx::Context& ctx, const builder::Query& query, std::string_view key) const {
  if (berrors::Error refused = query.Err()) return {{}, refused};
  if (!key.empty()) {
    if (berrors::Error refused = bson::ValidKey(key)) return {{}, refused};
  }
  mongo::FindOptions opts = query.BuildOptions();
  // A skip set on the query is dropped, so the listing starts at the first match. The projection
  // and batch size are replaced further down; the remaining options stay.
  opts.skip.reset();
  std::vector<bson::Element> fields{{"_id", 1}, {"permissionRef", 1}, {"organizationRef", 1}};
  // The three fixed fields are already in the list, and adding one again would put the same name
  // into the projection twice.
  if (!key.empty() && key != "_id" && key != "permissionRef" && key != "organizationRef") {
    fields.push_back({std::string(key), 1});
  }
  opts.projection = bson::MakeDocument(fields);
  opts.batch_size = kMaxBatchSize;
  auto [cursor, err] = collection_.Find(ctx, query.BuildQuery(), opts);
  if (err) return {{}, err};
  std::vector<repository::KeyedRecord> out;
  berrors::Error decode_err;
  // The error is tested before Next, so a failure stops the loop with the cursor still on the
  // offending document. This is why the body can use "continue" after setting decode_err.
  while (!decode_err && cursor.Next(ctx)) {
    repository::KeyedRecord& record = out.emplace_back();
    decode_err = bson::Unmarshal(cursor.Current(), record.Ref);
    if (decode_err || key.empty()) continue;
    bson_iter_t it;
    // The length is passed explicitly because a string_view need not end in a NUL.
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
  // A decoding error takes precedence over the cursor's. Either one discards the records gathered,
  // including the last, which was appended before it was decoded.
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

// One value that is not an ObjectID, a stored null included, fails the whole call rather than
// being left out of the list.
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

namespace {

// The documents of `scope` that lack one of the derived keys.
builderimp::QueryImp MissingDerivedKeys(const builder::Query& scope,
                                        std::span<const storable::DerivedKey> derived) {
  auto filter = repository::Query();
  filter.And({scope});
  // A single key needs no $or. Callers return early when there are no derived keys, so the code
  // below runs with two or more.
  if (derived.size() == 1) {
    // Tests for absence alone: a key that is present but out of date, or of the wrong type, does
    // not match. Finding those takes the Recheck mode of DeriveKeys.
    filter.Comparison(repository::Field(derived.front().Key), builder::kExists, false);
    return filter;
  }
  // Sized up front so that the elements do not move while pointers to them are collected in the
  // list below.
  std::vector<builderimp::QueryImp> each(derived.size());
  std::vector<const builder::Query*> any;
  for (std::size_t i = 0; i < derived.size(); ++i) {
    each[i].Comparison(repository::Field(derived[i].Key), builder::kExists, false);
    any.push_back(&each[i]);
  }
  filter.Or(any);
  return filter;
}

// A stored value as a step reads it: absent, a text, or of another type.
struct StoredValue {
  // Points into the cursor's document, so it expires together with the text. AppendAsRead copies
  // from it for texts too, which means it must be used before the cursor moves on.
  bson_iter_t it{};        // where it lies, for a value of another type
  std::string_view value;  // the text; valid while the cursor stays on the document
  bool present = false;
  bool text = false;
};

// An absent field and an empty text both give an empty value; the present flag tells them apart.
StoredValue ReadValue(bson::DocumentView doc, std::string_view key) {
  StoredValue out;
  if (!bson_iter_init_find_w_len(&out.it, doc.get(), key.data(), static_cast<int>(key.size()))) {
    return out;
  }
  out.present = true;
  if (BSON_ITER_HOLDS_UTF8(&out.it)) {
    std::uint32_t len = 0;
    const char* text = bson_iter_utf8(&out.it, &len);
    out.text = true;
    out.value = std::string_view(text, len);
  }
  return out;
}

// Appends key: {$eq: the value as read}, or key: {$exists: false} when it is absent.
void AppendAsRead(bson_t* filter, std::string_view key, StoredValue& read) {
  bson_t cond;
  bson_append_document_begin(filter, key.data(), static_cast<int>(key.size()), &cond);
  if (read.present) {
    // The explicit $eq makes the server compare the value literally. Placed directly under the
    // key, a stored regular expression would act as a pattern and a document whose first key
    // starts with "$" as an operator.
    bson_append_value(&cond, "$eq", 3, bson_iter_value(&read.it));
  } else {
    bson_append_bool(&cond, "$exists", 7, false);
  }
  bson_append_document_end(filter, &cond);
}

}  // namespace

// Repeats DeriveKeys over the whole scope and returns the number of documents modified. Steps
// written before a failure stay written and are counted, and a later call can pick up what is
// still missing.
berrors::Result<std::int64_t> MongoRepository::BackfillDerivedKeys(
    const bctx::Context& ctx, const builder::Query& scope) const {
  std::int64_t changed = 0;
  repository::DeriveStep step;
  for (;;) {
    auto [done, err] = DeriveKeys(ctx, scope, step);
    // Added before the error check because a bulk write can fail after some of its statements took
    // effect.
    changed += done.Modified;
    if (err) return {changed, err};
    // Without a last identifier there is nothing to resume from, and the next step would repeat
    // this one endlessly.
    if (done.End || !done.Last) return {changed, {}};
    step.After = done.Last;
  }
}

// Runs one bounded step: read up to Limit documents in identifier order, derive their keys, and
// write the differences in one bulk update. The caller continues by passing Last as After until
// End is set.
berrors::Result<repository::DeriveStepResult> MongoRepository::DeriveKeys(
    const bctx::Context& ctx, const builder::Query& scope,
    const repository::DeriveStep& step) const {
  if (berrors::Error refused = scope.Err()) return {{}, refused};
  if (step.Limit < 1 || step.Limit > repository::DeriveStep::kMaxLimit) {
    return {{},
            berrors::InvalidArgument("the limit of a step that derives keys must be in [1, " +
                                     std::to_string(repository::DeriveStep::kMaxLimit) + "], not " +
                                     std::to_string(step.Limit))};
  }
  repository::DeriveStepResult out;
  if (derived_.empty()) {
    out.End = true;
    return {out, {}};
  }
  // Identifiers only (an identifier is never below the nil one): documents with another kind
  // of "_id" are not this store's, and a walk by identifier could not move past them.
  auto filter = step.Recheck ? repository::Query() : MissingDerivedKeys(scope, derived_);
  if (step.Recheck) filter.And({scope});
  if (step.After) {
    filter.Comparison(repository::IDField(), builder::kGt, *step.After);
  } else {
    filter.Comparison(repository::IDField(), builder::kGte, bson::NilObjectID);
  }
  mongo::FindOptions opts;
  std::vector<bson::Element> fields{{"_id", 1}};
  for (const storable::DerivedKey& key : derived_) {
    fields.push_back({std::string(key.Source), 1});
    fields.push_back({std::string(key.Key), 1});
  }
  opts.projection = bson::MakeDocument(fields);
  opts.sort = bson::MakeDocument({{"_id", 1}});
  opts.limit = step.Limit;
  opts.batch_size =
      static_cast<std::int32_t>(std::min<std::int64_t>(step.Limit + 1, kMaxBatchSize));
  auto [cursor, err] = collection_.Find(ctx, filter.BuildQuery(), opts);
  if (err) return {{}, err};

  std::vector<mongo::UpdateStatement> statements;
  if (!step.DryRun) statements.reserve(static_cast<std::size_t>(step.Limit));
  std::size_t held = 0;
  bool cut = false;
  // Reused from one document to the next. After an early break in the loop below, later slots
  // still hold views into the previous document; the "continue" for documents that cannot be
  // derived keeps them from being read.
  std::vector<StoredValue> sources(derived_.size());
  std::vector<StoredValue> keys(derived_.size());
  std::vector<std::string> wanted(derived_.size());
  while (cursor.Next(ctx)) {
    const bson::DocumentView doc = cursor.Current();
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc.get(), "_id") || !BSON_ITER_HOLDS_OID(&it)) continue;
    const bson::ObjectID id = bson::FromOid(*bson_iter_oid(&it));
    // Counted before the document is judged, so that skipped and up-to-date documents also move
    // the walk forward and are not met again by the next step.
    ++out.Examined;
    out.Last = id;
    bool derivable = true;
    bool outdated = false;
    for (std::size_t i = 0; i < derived_.size(); ++i) {
      sources[i] = ReadValue(doc, derived_[i].Source);
      keys[i] = ReadValue(doc, derived_[i].Key);
      if (sources[i].present && !sources[i].text) {
        derivable = false;  // nothing to derive from
        break;
      }
      // An absent source is not an obstacle: its value is empty, so the key is derived from an
      // empty text.
      wanted[i] = derived_[i].Derive(sources[i].value);
      // The key counts as outdated when it is absent, is not a text, or differs from the derived
      // text. One such key is enough to rewrite all of the document's derived keys.
      if (!keys[i].present || !keys[i].text || keys[i].value != wanted[i]) outdated = true;
    }
    if (!derivable) {
      ++out.Skipped;
      continue;
    }
    if (!outdated) continue;
    // A dry run counts here and builds no statement, so the size checks below do not apply to it.
    if (step.DryRun) {
      ++out.Outdated;
      continue;
    }
    // Only while every source and derived key is still as read: a writer that changed one
    // since is left alone (one that keeps the keys in step wrote them with its source).
    mongo::UpdateStatement statement;
    BSON_APPEND_OID(statement.filter.get(), "_id", bson_iter_oid(&it));
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(statement.update.get(), "$set", &set);
    for (std::size_t i = 0; i < derived_.size(); ++i) {
      // Two derived keys may share a source. If both come from field "s", the second finds "s"
      // among the earlier ones and its condition is not added again, so the filter names each
      // source once.
      const bool shared = std::any_of(derived_.begin(), derived_.begin() + static_cast<long>(i),
                                      [&](const storable::DerivedKey& earlier) {
                                        return earlier.Source == derived_[i].Source;
                                      });
      if (!shared) AppendAsRead(statement.filter.get(), derived_[i].Source, sources[i]);
      AppendAsRead(statement.filter.get(), derived_[i].Key, keys[i]);
      bson_append_utf8(&set, derived_[i].Key.data(), static_cast<int>(derived_[i].Key.size()),
                       wanted[i].data(), static_cast<int>(wanted[i].size()));
    }
    bson_append_document_end(statement.update.get(), &set);
    const std::size_t bytes = statement.filter.Bytes().size() + statement.update.Bytes().size();
    if (bytes > mongo::kMaxDocumentSize) {
      ++out.Skipped;  // a statement the server would refuse
      continue;
    }
    ++out.Outdated;
    held += bytes;
    statements.push_back(std::move(statement));
    // Tested after the statement is added, so the step can pass the bound by at most one
    // statement. Because Last already names this document, the next step resumes right behind it.
    if (held >= kMaxDeriveStepBytes) {
      cut = true;
      break;
    }
  }
  berrors::Error iter_err = cursor.Err();
  (void)cursor.Close(ctx);
  // A failed read returns before anything is written, and without a position, so the caller can
  // repeat the step from the same After.
  if (iter_err) return {{}, iter_err};
  // Fewer documents than the limit means that the range is exhausted. With a limit of 100, 40
  // examined ends the walk, while exactly 100 does not: one more step is needed, which finds
  // nothing and sets End. A step cut short by size is not the end, whatever its count.
  out.End = !cut && out.Examined < step.Limit;
  if (statements.empty()) return {out, {}};
  auto [written, write_err] = collection_.BulkUpdate(ctx, statements);
  out.Modified = written.modified;
  // The step's counts and position are returned even when the write fails. Modified can be lower
  // than Outdated, since a document changed after it was read no longer matches its filter.
  return {out, write_err};
}

// A limit of zero asks for the full count. With a positive limit the result stops there: for a
// limit of 1000 and 5000 matches it is 1000, to be read as "at least 1000".
berrors::Result<std::int64_t> MongoRepository::CountMissingDerivedKeys(const bctx::Context& ctx,
                                                                       const builder::Query& scope,
                                                                       std::int64_t limit) const {
  if (berrors::Error refused = scope.Err()) return {0, refused};
  if (limit < 0) return {0, berrors::InvalidArgument("negative limit of a count")};
  if (derived_.empty()) return {0, {}};
  const bson::Document filter = MissingDerivedKeys(scope, derived_).BuildQuery();
  if (limit == 0) return collection_.CountDocuments(ctx, filter);
  mongo::FindOptions opts;
  opts.projection = bson::MakeDocument({{"_id", 1}});
  opts.limit = limit;
  // Same batch rule as in FindManyByFilter: one more than the limit, capped at kMaxBatchSize.
  opts.batch_size = static_cast<std::int32_t>(std::min<std::int64_t>(limit, kMaxBatchSize - 1) + 1);
  auto [cursor, err] = collection_.Find(ctx, filter, opts);
  if (err) return {0, err};
  std::int64_t n = 0;
  while (cursor.Next(ctx)) ++n;
  berrors::Error iter_err = cursor.Err();
  (void)cursor.Close(ctx);
  if (iter_err) return {0, iter_err};
  return {n, {}};
}

// The number of deleted documents is dropped, so the result does not tell whether the identifier
// existed; DeleteOne reports that.
berrors::Error MongoRepository::Delete(const bctx::Context& ctx, const bson::ObjectID& id) const {
  return collection_.DeleteOne(ctx, idFilter(id)).err;
}

berrors::Error MongoRepository::DeleteMany(const bctx::Context& ctx,
                                           const builder::Query& query) const {
  if (berrors::Error refused = query.Err()) return refused;
  return collection_.DeleteMany(ctx, query.BuildQuery()).err;
}

}  // namespace tagstore::repositoryimp
