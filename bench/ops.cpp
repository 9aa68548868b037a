/*
 * Performs one iteration of each benchmarked tag operation, through the library's repositories and
 * stores or with plain mongoc and bson calls. The server operations take their collections, stores
 * and prepared listings from the environment and return an error text, empty on success. The
 * listings also compare the number of decoded tags with the expected one, so a short read can't
 * pass for a fast one. The encode, query and update builders need no server and give their result
 * to DoNotOptimize, which keeps the compiler from dropping the work. Inserts and patches change
 * the caller's tag, and the patches rely on the version left there by the previous call.
 */
#include "bench/ops.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "api/pkg/blog/logger.h"
#include "api/pkg/butil/db/array.h"
#include "api/pkg/db/repository/builders.h"

#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace tagstore::bench::ops {
namespace {

// Reads every document of `cursor` into `out`; false with `error` set on a driver error or a
// document that does not decode.
template <class T, class Decode>
bool ReadAll(mongoc_cursor_t* cursor, std::vector<T>& out, Decode decode, std::string& error) {
  // The cursor owns `doc` and lends it only until the next call on the cursor, so it is decoded at
  // once and never freed here.
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    // A fresh item for each document keeps values of the previous one from showing through where a
    // field is absent.
    T item;
    if (!decode(doc, item)) {
      error = "document does not decode";
      return false;
    }
    out.push_back(std::move(item));
  }
  bson_error_t err;
  // mongoc_cursor_next returns false both at the end and on a failure. Without this check a
  // listing cut off halfway would look complete.
  if (mongoc_cursor_error(cursor, &err)) {
    error = err.message;
    return false;
  }
  return true;
}

std::string WrongCount(std::size_t got) { return "wrong number of tags: " + std::to_string(got); }

// The find by organization and the decode of each document, as ListOurs and TagsAll do.
bool RawListByOrg(mongoc_collection_t* coll, const bson_oid_t& org, std::vector<raw::Tag>& tags,
                  std::string& error) {
  bson_t* filter = bson_new();
  BSON_APPEND_OID(filter, "organizationRef", &org);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, nullptr, nullptr);
  // The result is held until the cursor and the filter are destroyed, so both paths free them.
  // ReadAll has copied the driver's message into `error`, which therefore outlives the cursor.
  const bool ok = ReadAll(cursor, tags, raw::DecodeTag, error);
  mongoc_cursor_destroy(cursor);
  bson_destroy(filter);
  return ok;
}

// Inserts `tag` under a new identity and the current time into `coll`, by hand.
std::string InsertRawInto(mongoc_collection_t* coll, raw::Tag& tag) {
  // A null context selects the driver's default one. The new identity lets the caller insert the
  // same tag repeatedly without a duplicate "_id".
  bson_oid_init(&tag.id, nullptr);
  tag.created_at = tag.updated_at = raw::NowMillis();
  bson_t* doc = bson_new();
  raw::AppendTag(tag, doc);
  bson_error_t error;
  const bool ok = mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &error);
  bson_destroy(doc);
  // The driver fills in the message only on failure, so it is read only then.
  return ok ? std::string() : std::string(error.message);
}

}  // namespace

std::string InsertOurs(const Env& env, model::Tag& tag) {
  tag.ID = bson::NilObjectID;  // a new identity per insert
  berrors::Error err = env.InsertRepo().Insert(bctx::Background(), tag, nullptr);
  return err ? err.Text() : std::string();
}

std::string InsertRaw(const Env& env, raw::Tag& tag) { return InsertRawInto(env.RawInsert(), tag); }

std::string CreateOurs(const Env& env, model::Tag& tag) {
  tag.ID = bson::NilObjectID;  // a new identity per insert
  // The organization is taken from the tag itself, so the caller must have set OrganizationRef.
  berrors::Error err =
      env.CreateTags().Create(bctx::Background(), env.Account(), tag.OrganizationRef, tag);
  return err ? err.Text() : std::string();
}

// Takes the same path as InsertRaw and differs only in the collection; no access check is made
// here.
std::string CreateRaw(const Env& env, raw::Tag& tag) { return InsertRawInto(env.RawCreate(), tag); }

std::string GetOurs(const Env& env) {
  model::Tag tag;
  // The stored tag is looked up in the listing of the first size, the same collection that GetRaw
  // reads.
  if (berrors::Error err =
          env.ListingOf(kListSizes[0]).repo.Get(bctx::Background(), env.StoredID(), tag)) {
    return err.Text();
  }
  benchmark::DoNotOptimize(tag.Name.data());
  return {};
}

namespace {

// A colour named after the version the tag is in, so that every patch changes the tag.
builderimp::patchBuilder Recolour(const model::Tag& current) {
  auto patch = repository::Patch();
  patch.Set(repository::Field("color"), "colour of " + current.Version.Hex());
  return patch;
}

}  // namespace

std::string PatchReturnedOurs(const Env& env, model::Tag& current) {
  model::Tag patched;
  // Passing `current.Version` makes the write conditional on it. The stored tag arrives in
  // `patched`, so `current` keeps its old contents if the call fails.
  if (berrors::Error err = env.CreateTags().Patch(bctx::Background(), env.Account(), current.ID,
                                                  Recolour(current), patched, current.Version)) {
    return err.Text();
  }
  // The next iteration is conditioned on this new version and also derives its colour from it.
  // Keeping the old tag would make the next patch ask for a version that is gone.
  current = std::move(patched);
  benchmark::DoNotOptimize(current.Version.ETag());
  return {};
}

std::string PatchReadAgainOurs(const Env& env, model::Tag& current) {
  const bctx::Context ctx = bctx::Background();
  // This overload gets no tag to fill, so after it succeeds `current.Version` is out of date until
  // the read below.
  if (berrors::Error err = env.CreateTags().Patch(ctx, env.Account(), current.ID, Recolour(current),
                                                  current.Version)) {
    return err.Text();
  }
  model::Tag read;
  if (berrors::Error err = env.CreateTags().Get(ctx, env.Account(), current.ID, read)) {
    return err.Text();
  }
  current = std::move(read);
  benchmark::DoNotOptimize(current.Version.ETag());
  return {};
}

std::string GetRaw(const Env& env) {
  const bson_oid_t id = raw::ToOid(env.StoredID());
  mongoc_collection_t* coll = env.ListingOf(kListSizes[0]).raw.get();
  bson_t* filter = bson_new();
  BSON_APPEND_OID(filter, "_id", &id);
  bson_t* opts = bson_new();
  BSON_APPEND_INT64(opts, "limit", 1);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
  raw::Tag tag;
  const bson_t* doc = nullptr;
  // The && order matters: `doc` is decoded only after the cursor has delivered a document.
  const bool found = mongoc_cursor_next(cursor, &doc) && raw::DecodeTag(doc, tag);
  bson_error_t error;
  // Must be asked before the cursor is destroyed. The message is copied into the local `error`, so
  // it can still be returned after the cleanup.
  const bool failed = mongoc_cursor_error(cursor, &error);
  mongoc_cursor_destroy(cursor);
  bson_destroy(opts);
  bson_destroy(filter);
  // Tested before `found`, because a driver error leaves `found` false too and would otherwise be
  // reported as a missing tag.
  if (failed) return error.message;
  if (!found) return "stored tag not found";
  benchmark::DoNotOptimize(tag.name.data());
  return {};
}

std::string ListOurs(const Env& env, std::int64_t n) {
  const Env::Listing& listing = env.ListingOf(n);
  auto filter = repository::OrgFilter(listing.org);
  auto [tags, err] =
      butil::db::GetObjects<model::Tag>(bctx::Background(), blog::Nop(), filter, std::nullopt,
                                        std::nullopt, std::nullopt, listing.repo);
  if (err) return err.Text();
  // The count must match exactly, so the organization has to hold precisely `n` tags while this
  // runs.
  return static_cast<std::int64_t>(tags.size()) == n ? std::string() : WrongCount(tags.size());
}

std::string ListRaw(const Env& env, std::int64_t n) {
  const Env::Listing& listing = env.ListingOf(n);
  const bson_oid_t org = raw::ToOid(listing.org);
  std::vector<raw::Tag> tags;
  std::string error;
  if (!RawListByOrg(listing.raw.get(), org, tags, error)) return error;
  return static_cast<std::int64_t>(tags.size()) == n ? std::string() : WrongCount(tags.size());
}

std::string TagsListOurs(const Env& env, std::int64_t n) {
  const Env::Listing& listing = env.ListingOf(n);
  auto [tags, err] =
      listing.tags->List(bctx::Background(), env.Account(), listing.org, bson::NilObjectID,
                         std::nullopt, std::nullopt, std::nullopt);
  if (err) return err.Text();
  return static_cast<std::int64_t>(tags.size()) == n ? std::string() : WrongCount(tags.size());
}

// Unlike TagsListOurs, this call passes no account.
std::string TagsAllOurs(const Env& env, std::int64_t n) {
  const Env::Listing& listing = env.ListingOf(n);
  auto [tags, err] = listing.tags->All(bctx::Background(), listing.org, std::nullopt, std::nullopt);
  if (err) return err.Text();
  return static_cast<std::int64_t>(tags.size()) == n ? std::string() : WrongCount(tags.size());
}

// The protected listing's round trips by hand: the permission data of the organization's
// tags (a projected find in identifier order, in large batches), every one allowed, then the
// allowed tags by identifier: the organization's filter AND "_id" "$in" them, limited to
// their number, put in identifier order by the client.
std::string TagsListRaw(const Env& env, std::int64_t n) {
  const Env::Listing& listing = env.ListingOf(n);
  const bson_oid_t org = raw::ToOid(listing.org);
  std::string error;
  std::vector<raw::Ref> refs;
  {
    bson_t* filter = bson_new();
    BSON_APPEND_OID(filter, "organizationRef", &org);
    bson_t* opts = bson_new();
    bson_t projection;
    // `projection` is an open child of `opts`: nothing else may be appended to `opts` until
    // bson_append_document_end closes it.
    BSON_APPEND_DOCUMENT_BEGIN(opts, "projection", &projection);
    BSON_APPEND_INT32(&projection, "_id", 1);
    BSON_APPEND_INT32(&projection, "permissionRef", 1);
    BSON_APPEND_INT32(&projection, "organizationRef", 1);
    bson_append_document_end(opts, &projection);
    bson_t sort;
    BSON_APPEND_DOCUMENT_BEGIN(opts, "sort", &sort);
    BSON_APPEND_INT32(&sort, "_id", 1);
    bson_append_document_end(opts, &sort);
    // Lets a listing of, say, 1000 references come in one reply. By default the server's first
    // batch holds 101 documents, and the rest would cost another round trip.
    BSON_APPEND_INT32(opts, "batchSize", 10000);
    mongoc_cursor_t* cursor =
        mongoc_collection_find_with_opts(listing.raw.get(), filter, opts, nullptr);
    const bool ok = ReadAll(cursor, refs, raw::DecodeRef, error);
    mongoc_cursor_destroy(cursor);
    bson_destroy(opts);
    bson_destroy(filter);
    if (!ok) return error;
  }
  std::vector<raw::Tag> tags;
  bson_t* filter = bson_new();
  bson_t conditions;
  bson_t org_filter;
  // The finished filter is {"$and": [{"organizationRef": org}], "_id": {"$in": [...]}}. Children
  // are closed in the reverse order of opening, as each one writes into its parent's buffer.
  BSON_APPEND_ARRAY_BEGIN(filter, "$and", &conditions);
  BSON_APPEND_DOCUMENT_BEGIN(&conditions, "0", &org_filter);
  BSON_APPEND_OID(&org_filter, "organizationRef", &org);
  bson_append_document_end(&conditions, &org_filter);
  bson_append_array_end(filter, &conditions);
  bson_t id;
  bson_t in;
  BSON_APPEND_DOCUMENT_BEGIN(filter, "_id", &id);
  BSON_APPEND_ARRAY_BEGIN(&id, "$in", &in);
  // Large enough for any 32-bit index: ten digits and the terminator take 11 bytes.
  char buf[16];
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const char* key = nullptr;
    // BSON arrays are documents keyed "0", "1", "2" and so on; index 12 gives the key "12" with
    // length 2. `key` may point to a static string instead of `buf`, so only `key` is used.
    const std::size_t len =
        bson_uint32_to_string(static_cast<std::uint32_t>(i), &key, buf, sizeof buf);
    bson_append_oid(&in, key, static_cast<int>(len), &refs[i].id);
  }
  bson_append_array_end(&id, &in);
  bson_append_document_end(filter, &id);
  bson_t* opts = bson_new();
  // A limit of 0 means no limit to the server, but with no references the "$in" list is empty and
  // matches nothing, so the result is still empty.
  BSON_APPEND_INT64(opts, "limit", static_cast<std::int64_t>(refs.size()));
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(listing.raw.get(), filter, opts, nullptr);
  const bool ok = ReadAll(cursor, tags, raw::DecodeTag, error);
  mongoc_cursor_destroy(cursor);
  bson_destroy(opts);
  bson_destroy(filter);
  // The find asks for no sort, so the order of its results is not given. Comparing the identifier
  // bytes from the first on yields the order the server uses for "_id".
  std::sort(tags.begin(), tags.end(), [](const raw::Tag& a, const raw::Tag& b) {
    return std::memcmp(a.id.bytes, b.id.bytes, sizeof a.id.bytes) < 0;
  });
  if (!ok) return error;
  return static_cast<std::int64_t>(tags.size()) == n ? std::string() : WrongCount(tags.size());
}

std::string EncodeOurs(const model::Tag& tag) {
  bson::Document doc;
  if (berrors::Error err = tag.MarshalBSON(doc)) return err.Text();
  // Marks the finished document as used, so that the encoding can't be optimized away.
  benchmark::DoNotOptimize(doc.get());
  return {};
}

void EncodeRaw(const raw::Tag& tag) {
  bson_t* doc = bson_new();
  raw::AppendTag(tag, doc);
  // Comes before the destroy, while the document still exists; allocation and release are both
  // part of the iteration.
  benchmark::DoNotOptimize(doc);
  bson_destroy(doc);
}

void QueryOurs(const bson::ObjectID& org) {
  // Building the filter object and turning it into a document are both part of the iteration.
  bson::Document filter = repository::OrgFilter(org).BuildQuery();
  benchmark::DoNotOptimize(filter.get());
}

void QueryRaw(const bson_oid_t& org) {
  bson_t* filter = bson_new();
  BSON_APPEND_OID(filter, "organizationRef", &org);
  benchmark::DoNotOptimize(filter);
  bson_destroy(filter);
}

// {"$set": {"name": ..., "color": ..., "updatedAt": now}}
void PatchOurs() {
  bson::Document update = repository::Patch()
                              .Set(repository::Field("name"), "Renamed tag")
                              .Set(repository::Field("color"), "#00AA55")
                              .Build();
  benchmark::DoNotOptimize(update.get());
}

void PatchRaw() {
  bson_t* update = bson_new();
  bson_t set;
  // `set` must be closed before `update` is used, since closing it completes the lengths of the
  // nested document.
  BSON_APPEND_DOCUMENT_BEGIN(update, "$set", &set);
  BSON_APPEND_UTF8(&set, "name", "Renamed tag");
  BSON_APPEND_UTF8(&set, "color", "#00AA55");
  // The clock is read on each call, so its cost belongs to the measured work.
  BSON_APPEND_DATE_TIME(&set, "updatedAt", raw::NowMillis());
  bson_append_document_end(update, &set);
  benchmark::DoNotOptimize(update);
  bson_destroy(update);
}

}  // namespace tagstore::bench::ops
