// Server round trips: the library's calls against raw C driver calls that send the same
// commands to the same server. Times are wall-clock: the server runs on this machine and its
// work is part of every round trip.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "api/pkg/blog/logger.h"
#include "api/pkg/butil/db/array.h"
#include "api/pkg/db/repository/builders.h"
#include "bench/benchmarks.h"

#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace bench {
namespace {

// Starts the server on first use; false (and the benchmark skipped) when it cannot.
bool Ready(benchmark::State& state, Env& env) {
  if (berrors::Error err = env.Start()) {
    state.SkipWithError(("server setup failed: " + err.Text()).c_str());
    return false;
  }
  return true;
}

void Fail(benchmark::State& state, const std::string& what) { state.SkipWithError(what.c_str()); }

// Reads every document of `cursor` into `out`; false with `error` set on a driver error or a
// document that does not decode.
template <class T, class Decode>
bool ReadAll(mongoc_cursor_t* cursor, std::vector<T>& out, Decode decode, std::string& error) {
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    T item;
    if (!decode(doc, item)) {
      error = "document does not decode";
      return false;
    }
    out.push_back(std::move(item));
  }
  bson_error_t err;
  if (mongoc_cursor_error(cursor, &err)) {
    error = err.message;
    return false;
  }
  return true;
}

// ---- Insert one tag --------------------------------------------------------------------

void InsertOurs(benchmark::State& state, Env& env) {
  if (!Ready(state, env)) return;
  if (berrors::Error err = env.ClearInserts()) return Fail(state, err.Text());
  const bctx::Context ctx = bctx::Background();
  model::Tag tag = SampleTag(bson::ObjectID::New(), 1);
  for (auto _ : state) {
    tag.ID = bson::NilObjectID;  // a new identity per insert
    if (berrors::Error err = env.InsertRepo().Insert(ctx, tag, nullptr)) {
      Fail(state, err.Text());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void InsertRaw(benchmark::State& state, Env& env) {
  if (!Ready(state, env)) return;
  if (berrors::Error err = env.ClearInserts()) return Fail(state, err.Text());
  raw::Tag tag = ToRaw(SampleTag(bson::ObjectID::New(), 1));
  for (auto _ : state) {
    bson_oid_init(&tag.id, nullptr);
    tag.created_at = tag.updated_at = raw::NowMillis();
    bson_t* doc = bson_new();
    raw::AppendTag(tag, doc);
    bson_error_t error;
    const bool ok = mongoc_collection_insert_one(env.RawInsert(), doc, nullptr, nullptr, &error);
    bson_destroy(doc);
    if (!ok) {
      Fail(state, error.message);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- Get one tag by identifier ---------------------------------------------------------

void GetOurs(benchmark::State& state, Env& env) {
  if (!Ready(state, env)) return;
  const bctx::Context ctx = bctx::Background();
  for (auto _ : state) {
    model::Tag tag;
    if (berrors::Error err = env.ListingOf(kListSizes[0]).repo.Get(ctx, env.StoredID(), tag)) {
      Fail(state, err.Text());
      break;
    }
    benchmark::DoNotOptimize(tag.Name.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void GetRaw(benchmark::State& state, Env& env) {
  if (!Ready(state, env)) return;
  const bson_oid_t id = raw::ToOid(env.StoredID());
  mongoc_collection_t* coll = env.ListingOf(kListSizes[0]).raw.get();
  for (auto _ : state) {
    bson_t* filter = bson_new();
    BSON_APPEND_OID(filter, "_id", &id);
    bson_t* opts = bson_new();
    BSON_APPEND_INT64(opts, "limit", 1);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
    raw::Tag tag;
    const bson_t* doc = nullptr;
    const bool found = mongoc_cursor_next(cursor, &doc) && raw::DecodeTag(doc, tag);
    bson_error_t error;
    const bool failed = mongoc_cursor_error(cursor, &error);
    mongoc_cursor_destroy(cursor);
    bson_destroy(opts);
    bson_destroy(filter);
    if (failed || !found) {
      Fail(state, failed ? error.message : "stored tag not found");
      break;
    }
    benchmark::DoNotOptimize(tag.name.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- List the N tags of one organization -----------------------------------------------

void ListOurs(benchmark::State& state, Env& env) {
  if (!Ready(state, env)) return;
  const bctx::Context ctx = bctx::Background();
  const blog::Logger logger = blog::Nop();
  const std::int64_t n = state.range(0);
  const Env::Listing& listing = env.ListingOf(n);
  for (auto _ : state) {
    auto filter = repository::OrgFilter(listing.org);
    auto [tags, err] = butil::db::GetObjects<model::Tag>(ctx, logger, filter, std::nullopt,
                                                         std::nullopt, std::nullopt, listing.repo);
    if (err || static_cast<std::int64_t>(tags.size()) != n) {
      Fail(state, err ? err.Text() : "wrong number of tags: " + std::to_string(tags.size()));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The find by organization and the decode of each document, as ListOurs and TagsAll do.
bool RawListByOrg(mongoc_collection_t* coll, const bson_oid_t& org, std::vector<raw::Tag>& tags,
                  std::string& error) {
  bson_t* filter = bson_new();
  BSON_APPEND_OID(filter, "organizationRef", &org);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, nullptr, nullptr);
  const bool ok = ReadAll(cursor, tags, raw::DecodeTag, error);
  mongoc_cursor_destroy(cursor);
  bson_destroy(filter);
  return ok;
}

void ListRaw(benchmark::State& state, Env& env) {
  if (!Ready(state, env)) return;
  const std::int64_t n = state.range(0);
  const Env::Listing& listing = env.ListingOf(n);
  const bson_oid_t org = raw::ToOid(listing.org);
  for (auto _ : state) {
    std::vector<raw::Tag> tags;
    std::string error;
    if (!RawListByOrg(listing.raw.get(), org, tags, error) ||
        static_cast<std::int64_t>(tags.size()) != n) {
      Fail(state, error.empty() ? "wrong number of tags: " + std::to_string(tags.size()) : error);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// ---- The tag store: protected listing against plain listing ----------------------------

void TagsListOurs(benchmark::State& state, Env& env) {
  if (!Ready(state, env)) return;
  const bctx::Context ctx = bctx::Background();
  const std::int64_t n = state.range(0);
  const Env::Listing& listing = env.ListingOf(n);
  for (auto _ : state) {
    auto [tags, err] = listing.tags.List(ctx, env.Account(), listing.org, bson::NilObjectID,
                                         std::nullopt, std::nullopt, std::nullopt);
    if (err || static_cast<std::int64_t>(tags.size()) != n) {
      Fail(state, err ? err.Text() : "wrong number of tags: " + std::to_string(tags.size()));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void TagsAllOurs(benchmark::State& state, Env& env) {
  if (!Ready(state, env)) return;
  const bctx::Context ctx = bctx::Background();
  const std::int64_t n = state.range(0);
  const Env::Listing& listing = env.ListingOf(n);
  for (auto _ : state) {
    auto [tags, err] = listing.tags.All(ctx, listing.org, std::nullopt, std::nullopt);
    if (err || static_cast<std::int64_t>(tags.size()) != n) {
      Fail(state, err ? err.Text() : "wrong number of tags: " + std::to_string(tags.size()));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The protected listing's round trips by hand: the permission data of the organization's
// tags (a projected find in identifier order, in large batches), every one allowed, then the
// allowed tags by identifier: the organization's filter AND "_id" "$in" them, in identifier
// order.
void TagsListRaw(benchmark::State& state, Env& env) {
  if (!Ready(state, env)) return;
  const std::int64_t n = state.range(0);
  const Env::Listing& listing = env.ListingOf(n);
  const bson_oid_t org = raw::ToOid(listing.org);
  for (auto _ : state) {
    std::string error;
    std::vector<raw::Ref> refs;
    {
      bson_t* filter = bson_new();
      BSON_APPEND_OID(filter, "organizationRef", &org);
      bson_t* opts = bson_new();
      bson_t projection;
      BSON_APPEND_DOCUMENT_BEGIN(opts, "projection", &projection);
      BSON_APPEND_INT32(&projection, "_id", 1);
      BSON_APPEND_INT32(&projection, "permissionRef", 1);
      BSON_APPEND_INT32(&projection, "organizationRef", 1);
      bson_append_document_end(opts, &projection);
      bson_t sort;
      BSON_APPEND_DOCUMENT_BEGIN(opts, "sort", &sort);
      BSON_APPEND_INT32(&sort, "_id", 1);
      bson_append_document_end(opts, &sort);
      BSON_APPEND_INT32(opts, "batchSize", 10000);
      mongoc_cursor_t* cursor =
          mongoc_collection_find_with_opts(listing.raw.get(), filter, opts, nullptr);
      const bool ok = ReadAll(cursor, refs, raw::DecodeRef, error);
      mongoc_cursor_destroy(cursor);
      bson_destroy(opts);
      bson_destroy(filter);
      if (!ok) {
        Fail(state, error);
        break;
      }
    }
    std::vector<raw::Tag> tags;
    {
      bson_t* filter = bson_new();
      bson_t conditions;
      bson_t org_filter;
      BSON_APPEND_ARRAY_BEGIN(filter, "$and", &conditions);
      BSON_APPEND_DOCUMENT_BEGIN(&conditions, "0", &org_filter);
      BSON_APPEND_OID(&org_filter, "organizationRef", &org);
      bson_append_document_end(&conditions, &org_filter);
      bson_append_array_end(filter, &conditions);
      bson_t id;
      bson_t in;
      BSON_APPEND_DOCUMENT_BEGIN(filter, "_id", &id);
      BSON_APPEND_ARRAY_BEGIN(&id, "$in", &in);
      char buf[16];
      for (std::size_t i = 0; i < refs.size(); ++i) {
        const char* key = nullptr;
        const std::size_t len =
            bson_uint32_to_string(static_cast<std::uint32_t>(i), &key, buf, sizeof buf);
        bson_append_oid(&in, key, static_cast<int>(len), &refs[i].id);
      }
      bson_append_array_end(&id, &in);
      bson_append_document_end(filter, &id);
      bson_t* opts = bson_new();
      bson_t sort;
      BSON_APPEND_DOCUMENT_BEGIN(opts, "sort", &sort);
      BSON_APPEND_INT32(&sort, "_id", 1);
      bson_append_document_end(opts, &sort);
      mongoc_cursor_t* cursor =
          mongoc_collection_find_with_opts(listing.raw.get(), filter, opts, nullptr);
      const bool ok = ReadAll(cursor, tags, raw::DecodeTag, error);
      mongoc_cursor_destroy(cursor);
      bson_destroy(opts);
      bson_destroy(filter);
      if (!ok || static_cast<std::int64_t>(tags.size()) != n) {
        Fail(state, error.empty() ? "wrong number of tags: " + std::to_string(tags.size()) : error);
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

using Fn = void (*)(benchmark::State&, Env&);

void Register(const char* name, Fn fn, Env& env, bool sized) {
  auto* b = benchmark::RegisterBenchmark(name, [fn, &env](benchmark::State& st) { fn(st, env); });
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
  if (sized) {
    for (const std::int64_t n : kListSizes) b->Arg(n);
  }
}

}  // namespace

void RegisterServerBenchmarks(Env& env) {
  Register("Insert/ours", InsertOurs, env, false);
  Register("Insert/raw", InsertRaw, env, false);
  Register("Get/ours", GetOurs, env, false);
  Register("Get/raw", GetRaw, env, false);
  Register("List/ours", ListOurs, env, true);
  Register("List/raw", ListRaw, env, true);
  Register("TagsList/ours", TagsListOurs, env, true);
  Register("TagsList/raw", TagsListRaw, env, true);
  Register("TagsAll/ours", TagsAllOurs, env, true);
}

}  // namespace bench
