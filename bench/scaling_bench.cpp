// The scaling benchmark: how the tag store's listings, searches and bulk patches cost as one
// organization grows, decided object by object and through a decision plan. For each size N
// (1,000, 10,000 and 50,000 readable tags by default) and each enforcer path it measures a
// page of 10 tags through List at offset 0 and at N/2, ListPage's first page and a page from
// the middle, All at offset 0 (no enforcer), and a page of 50 of two searches by a name prefix
// that 1 % of the tags match (in name order and newest first), first and from the middle
// match; each with its wall time, the client's CPU time, the round trips and bytes received
// per call (counted by the client layer, mongo::Client::Stats) and the enforcer's calls per
// call. Then a bulk patch of the 1 % of an organization (10,000 tags) that the prefix
// matches, selected by identifier and by the prefix; a sparse reader: an organization where
// 1 % of the tags are readable, walked with ListPage to its end, per path; and one Create of
// a tag in a store with the protected store's indexes only and in one with the search
// indexes too.
//
// Flags besides Google Benchmark's: --sizes=N,N,... replaces the default sizes;
// --sparse=N sets the size of the sparse organization (10,000 by default, 0 leaves it out);
// --bulk=N the size of the bulk patch's organization (10,000 by default, 0 leaves it out).
// Exit status: 0 when every benchmark ran; 1 when the server could not be set up, seeding or
// a benchmark failed, or an argument was not understood.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/pkg/auth/archivable.h"
#include "api/pkg/auth/dbimp.h"
#include "api/pkg/auth/testing/doubles.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/butil/db/auth/page.h"
#include "api/pkg/db/internal/mongo/tagdb/db.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/model/tag.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/testing/mongotest/mongotest.h"
#include "bench/env.h"
#include "bench/raw.h"

#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace tagstore::bench {
namespace {

constexpr std::int64_t kPageSize = 10;
// A search's page: what a search box shows at once.
constexpr std::int64_t kSearchPageSize = 50;
// One tag in kMatchEvery, at positions kMatchAt, kMatchAt + kMatchEvery, ..., is named with the
// searched prefix (in one of several cases); the others are not.
constexpr std::int64_t kMatchEvery = 100;
constexpr std::int64_t kMatchAt = 37;
// The smallest organization measured: a page at N/2 must still have one after it, and a
// search a match in the middle (two matches at least).
constexpr long long kMinSize = 2 * kMatchEvery;
// The sparse organization: one tag in kSparseEvery is readable, so it needs at least that many.
constexpr std::int64_t kSparseEvery = 100;
constexpr std::int64_t kDefaultSparse = 10000;
// The bulk patch's organization: at least one match.
constexpr std::int64_t kDefaultBulk = 10000;
// The permission references of the sparse organization's unreadable tags, in turn.
constexpr std::size_t kSparseOtherRefs = 9;
// Documents per insert while seeding: large batches, a bounded amount of memory.
constexpr std::size_t kSeedBatch = 5000;

// How a listing is decided. Each path has an enforcer of its own (authtest::PolicyEnforcer,
// which counts its calls) holding the same grants for the account: per-object has planning
// switched off, so the listing asks EnforceBatch about every object it examines, as an
// enforcer without PlanDecisions does; plan-refs answers AllowPermissionRefs with the
// references granted, which needs the references present in the organization (one distinct);
// plan-all answers AllowAll, which needs nothing.
enum class Path { kPerObject, kPlanRefs, kPlanAll };
constexpr std::array<Path, 3> kPaths = {Path::kPerObject, Path::kPlanRefs, Path::kPlanAll};
constexpr std::array<Path, 2> kSparsePaths = {Path::kPerObject, Path::kPlanRefs};

const char* PathName(Path path) {
  switch (path) {
    case Path::kPerObject:
      return "per-object";
    case Path::kPlanRefs:
      return "plan-refs";
    case Path::kPlanAll:
      return "plan-all";
  }
  return "?";
}

// The searches measured: a prefix typed in capitals, in name order, and in lower case, newest
// first. Both match the same tags, whatever the case of their names.
const std::array<tagdb::TagSearch, 2> kSearches = {
    tagdb::TagSearch{.NamePrefix = "URG", .Order = tagdb::TagOrder::kByNameAscending},
    tagdb::TagSearch{.NamePrefix = "urg", .Order = tagdb::TagOrder::kByUpdateNewest},
};

// The name of an organization's i-th tag: "k" and its position, but for one in kMatchEvery,
// whose name starts with "urg" in one of four cases in turn. The position keeps names
// distinct, and the matches' folded names in identifier order.
std::string SeedName(std::int64_t i) {
  static constexpr std::array<const char*, 4> kCases = {"Urg", "URG", "urg", "uRg"};
  char position[24];
  std::snprintf(position, sizeof position, "%07lld", static_cast<long long>(i));
  if (i % kMatchEvery != kMatchAt) return std::string("k") + position;
  return kCases[static_cast<std::size_t>(i / kMatchEvery) % kCases.size()] + std::string(position);
}

// Whether `name` starts with the searched prefix, in any case.
bool Matches(std::string_view name) {
  constexpr std::string_view kPrefix = "urg";
  if (name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != kPrefix[i]) return false;
  }
  return true;
}

// The bulk patch's selections of the organization's matches. By identifier: the tags of `ids`,
// as a caller that holds a selection of tags names them. By prefix: the range of the folded
// name that a search by the prefix reads, {"nameFold": {"$gte": "urg", "$lt": "urh"}}, under
// one key (the store adds an "$and" of its own to the query, and a filter names no key twice).
builderimp::QueryImp ByID(const bson::ObjectID& org, const std::vector<bson::ObjectID>& ids) {
  auto query = repository::OrgFilter(org);
  query.In(repository::IDField(), std::vector<bson::Value>(ids.begin(), ids.end()));
  return query;
}

builderimp::QueryImp ByPrefix(const bson::ObjectID& org) {
  auto query = repository::OrgFilter(org);
  query.FilterByField(repository::Field(model::kNameFoldKey),
                      bson::MakeDocument({{"$gte", "urg"}, {"$lt", "urh"}}));
  return query;
}

// The stores that an insert is measured in: one with the indexes of the protected store
// alone, as the tag store had before searches, and the tag store as it is.
enum class Indexes { kProtected, kSearch };
constexpr std::array<Indexes, 2> kIndexSets = {Indexes::kProtected, Indexes::kSearch};

// The indexes a store of `set` requests.
std::int64_t Requested(Indexes set) {
  const auto protected_count = static_cast<std::int64_t>(auth::ProtectedIndexes().size());
  return set == Indexes::kProtected
             ? protected_count
             : protected_count + static_cast<std::int64_t>(tagdb::SearchIndexes().size());
}

// One server; per size a database "bench_scale_<N>" whose "tags" hold exactly the N tags of
// one organization, all readable (a server that scans for the organization filter then reads
// N documents, not every seeded one); a database "bench_scale_sparse_<N>" for the sparse
// organization, in which every kSparseEvery-th tag, evenly spread, is readable; one,
// "bench_scale_bulk_<N>", for the bulk patch, which changes its tags; and one per index set,
// "bench_scale_insert_<indexes>", for the inserts.
class ScaleEnv {
 public:
  struct Org {
    bson::ObjectID org;
    // The store's permission reference: the readable tags carry it.
    bson::ObjectID permissionRef;
    // One store per path over the same collection, each with that path's enforcer.
    std::array<std::optional<tagdb::TagsDB>, kPaths.size()> tags;
    // A cursor to the page that starts with the tag at position N/2, as a walk hands it out.
    std::string middle_cursor;
    // Per search of kSearches, the cursor a walk hands out before its middle match.
    std::array<std::string, kSearches.size()> search_middle;
    // How many tags the account may read, and how many the searches match.
    std::int64_t readable = 0;
    std::int64_t matches = 0;
    std::vector<bson::ObjectID> match_ids;  // in identifier order

    [[nodiscard]] const tagdb::TagsDB& Store(Path path) const {
      return *tags[static_cast<std::size_t>(path)];
    }
  };

  // A store to insert into, and what its collection holds.
  struct Inserts {
    std::optional<tagdb::TagsDB> tags;
    raw::CollectionPtr raw;
    std::int64_t listed_indexes = 0;  // as the server lists them, "_id" included
  };

  ScaleEnv(std::vector<std::int64_t> sizes, std::int64_t sparse, std::int64_t bulk)
      : sizes_(std::move(sizes)), sparse_(sparse), bulk_(bulk) {
    for (const Path path : kPaths) {
      auto enforcer = std::make_shared<authtest::PolicyEnforcer>();
      if (path == Path::kPerObject) {
        enforcer->SetPlanning(authtest::PolicyEnforcer::Planning::kOff);
      }
      enforcers_[static_cast<std::size_t>(path)] = std::move(enforcer);
    }
  }
  ScaleEnv(const ScaleEnv&) = delete;
  ScaleEnv& operator=(const ScaleEnv&) = delete;
  ~ScaleEnv() { (void)Terminate(); }

  // Starts, connects and seeds on the first call only; every call returns that outcome.
  [[nodiscard]] berrors::Error Start() {
    if (!started_) {
      started_ = true;
      start_err_ = start();
    }
    return start_err_;
  }
  [[nodiscard]] const berrors::Error& StartError() const { return start_err_; }

  berrors::Error Terminate() {
    orgs_.clear();
    sparse_org_.reset();
    bulk_org_.reset();
    for (Inserts& inserts : inserts_) {
      inserts.raw.reset();
      inserts.tags.reset();
    }
    std::vector<std::string> databases;
    databases.reserve(sizes_.size() + 2 + kIndexSets.size());
    for (const std::int64_t n : sizes_) databases.push_back(DBName(n));
    if (sparse_ > 0) databases.push_back(SparseDBName(sparse_));
    if (bulk_ > 0) databases.push_back(BulkDBName(bulk_));
    for (const Indexes set : kIndexSets) databases.push_back(InsertDBName(set));
    return conn_.Terminate(databases);
  }

  [[nodiscard]] const std::string& Description() const { return conn_.description; }
  [[nodiscard]] const Connections& Conn() const { return conn_; }
  [[nodiscard]] const std::vector<std::int64_t>& Sizes() const { return sizes_; }
  [[nodiscard]] std::int64_t SparseSize() const { return sparse_; }
  [[nodiscard]] std::int64_t BulkSize() const { return bulk_; }
  [[nodiscard]] const Org& Of(std::int64_t n) const { return orgs_.at(n); }
  [[nodiscard]] const Org& Sparse() const { return *sparse_org_; }
  [[nodiscard]] const Org& Bulk() const { return *bulk_org_; }
  [[nodiscard]] const Inserts& InsertsOf(Indexes set) const {
    return inserts_[static_cast<std::size_t>(set)];
  }
  [[nodiscard]] const bson::ObjectID& InsertOrg() const { return insert_org_; }
  [[nodiscard]] mongo::ClientStats Stats() const { return conn_.client.Stats(); }
  [[nodiscard]] const bson::ObjectID& Account() const { return account_; }
  [[nodiscard]] const authtest::PolicyEnforcer& Enforcer(Path path) const {
    return *enforcers_[static_cast<std::size_t>(path)];
  }
  // The enforcer of the inserts: it allows the account to create tags in InsertOrg.
  [[nodiscard]] const authtest::PolicyEnforcer& InsertEnforcer() const { return *insert_enforcer_; }

  // Empties the insert collection of `set`, so that each insert run starts from the same state.
  [[nodiscard]] berrors::Error ClearInserts(Indexes set) const {
    bson_t filter = BSON_INITIALIZER;
    bson_error_t error;
    const bool ok =
        mongoc_collection_delete_many(InsertsOf(set).raw.get(), &filter, nullptr, nullptr, &error);
    bson_destroy(&filter);
    return ok ? berrors::Error()
              : berrors::Error::New(std::string("clearing inserts: ") + error.message);
  }

 private:
  enum class Kind { kDense, kSparse };

  static std::string DBName(std::int64_t n) { return "bench_scale_" + std::to_string(n); }
  static std::string SparseDBName(std::int64_t n) {
    return "bench_scale_sparse_" + std::to_string(n);
  }
  static std::string BulkDBName(std::int64_t n) { return "bench_scale_bulk_" + std::to_string(n); }
  static std::string InsertDBName(Indexes set) {
    return "bench_scale_insert_" + std::to_string(Requested(set));
  }

  berrors::Error start() {
    if (berrors::Error err = conn_.Start()) return err;
    for (const std::int64_t n : sizes_) {
      Org& org = orgs_[n];
      if (berrors::Error err = setUp(DBName(n), n, Kind::kDense, org)) return err;
      for (std::size_t i = 0; i < kSearches.size(); ++i) {
        if (berrors::Error err = searchMiddle(org, kSearches[i], org.search_middle[i])) {
          return err;
        }
      }
    }
    if (sparse_ > 0) {
      sparse_org_ = std::make_unique<Org>();
      if (berrors::Error err = setUp(SparseDBName(sparse_), sparse_, Kind::kSparse, *sparse_org_)) {
        return err;
      }
    }
    if (bulk_ > 0) {
      bulk_org_ = std::make_unique<Org>();
      if (berrors::Error err = setUp(BulkDBName(bulk_), bulk_, Kind::kDense, *bulk_org_)) {
        return err;
      }
    }
    for (const Indexes set : kIndexSets) {
      if (berrors::Error err = setUpInserts(set)) return err;
    }
    return {};
  }

  // Creates the stores of one organization over `db_name`, grants the account its readable
  // tags on every path (to read and to update), and seeds its `n` tags.
  berrors::Error setUp(const std::string& db_name, std::int64_t n, Kind kind, Org& org) {
    const bctx::Context ctx = bctx::Background();
    const mongo::Database db = conn_.client.Database(db_name);
    if (conn_.External()) {
      if (berrors::Error err = db.Drop(ctx)) return err;
    }
    org.org = bson::ObjectID::New();
    org.permissionRef = bson::ObjectID::New();
    // The stores first, so that their indexes are kept up while seeding.
    for (const Path path : kPaths) {
      const auto& enforcer = enforcers_[static_cast<std::size_t>(path)];
      auto [tags, create_err] =
          tagdb::Create(ctx, blog::Nop(), enforcer, authtest::FakePolicyDB(org.permissionRef), db);
      if (create_err) return create_err;
      org.tags[static_cast<std::size_t>(path)].emplace(std::move(tags));
      // The same grant on every path; plan-all is granted the whole organization, which
      // allows the same tags where all of them are readable.
      for (const model::Action& action : {auth::ActionRead, auth::ActionUpdate}) {
        if (path == Path::kPlanAll && kind == Kind::kDense) {
          enforcer->GrantOrganization(account_, org.org, action);
        } else {
          enforcer->Grant(account_, org.org, org.permissionRef, action);
        }
      }
    }
    return seed(db_name, n, kind == Kind::kSparse, org);
  }

  // Stores the N tags in large batches through the driver. The documents are the record
  // codec's own encoding, stamped as the repository stamps an insert, named by SeedName. In a
  // sparse organization only every kSparseEvery-th tag carries the store's permission
  // reference; the others carry one of kSparseOtherRefs others in turn.
  berrors::Error seed(const std::string& db_name, std::int64_t n, bool sparse, Org& org) {
    const raw::CollectionPtr coll = conn_.raw.Collection(db_name, "tags");
    std::vector<bson::ObjectID> others(kSparseOtherRefs);
    for (bson::ObjectID& ref : others) ref = bson::ObjectID::New();
    bson::ObjectID middle_prev;
    for (std::int64_t from = 0; from < n;) {
      const auto count = static_cast<std::size_t>(std::min<std::int64_t>(kSeedBatch, n - from));
      std::vector<bson::Document> docs(count);
      std::vector<const bson_t*> ptrs;
      ptrs.reserve(count);
      for (std::size_t i = 0; i < count; ++i, ++from) {
        model::Tag tag = SampleTag(org.org, static_cast<int>(from));
        tag.Name = SeedName(from);
        const bool readable = !sparse || from % kSparseEvery == kSparseEvery / 2;
        tag.PermissionRef =
            readable ? org.permissionRef : others[static_cast<std::size_t>(from) % others.size()];
        if (readable) ++org.readable;
        tag.SetID(bson::ObjectID::New());  // ascending: insertion order is identifier order
        tag.Update();
        if (Matches(tag.Name)) {
          ++org.matches;
          org.match_ids.push_back(tag.ID);
        }
        if (from == n / 2 - 1) middle_prev = tag.ID;
        if (berrors::Error err = tag.MarshalBSON(docs[i])) return err;
        ptrs.push_back(docs[i].get());
      }
      bson_error_t error;
      if (!mongoc_collection_insert_many(coll.get(), ptrs.data(), ptrs.size(), nullptr, nullptr,
                                         &error)) {
        return berrors::Error::New("seeding " + std::to_string(n) + " tags: " + error.message);
      }
    }
    // The cursor a walk hands out after the tag before the middle one: the organization's
    // filter, action "read", no archived selection. The same on every path.
    auto filter = repository::OrgFilter(org.org);
    org.middle_cursor = butil::db::auth::EncodePageCursor(
        middle_prev, butil::db::auth::PageFingerprint(org.org, auth::ActionRead, std::nullopt,
                                                      filter.BuildQuery()));
    return {};
  }

  // The cursor that a walk of `search` hands out before its middle match (the matches / 2-th
  // one), taken by searching that many matches through the plan-all store. A cursor names the
  // search, not the path, so every path continues from it.
  berrors::Error searchMiddle(const Org& org, const tagdb::TagSearch& search,
                              std::string& cursor) const {
    const std::int64_t middle = org.matches / 2;
    for (std::int64_t passed = 0; passed < middle;) {
      const std::int64_t size = std::min(butil::db::auth::kMaxPageSize, middle - passed);
      auto [page, err] = org.Store(Path::kPlanAll)
                             .Search(bctx::Background(), account_, org.org, search, size, cursor);
      if (err) return err;
      if (page.Items.empty() || !page.HasMore) {
        return berrors::Error::New("the search ended before its middle match");
      }
      passed += static_cast<std::int64_t>(page.Items.size());
      cursor = std::move(page.NextCursor);
    }
    return {};
  }

  // A store over the insert database of `set`, an organization in which the account may
  // create tags, and the count of the indexes its collection has. The protected set is the
  // tag store as it was built before searches: the protected part alone, the archivable part
  // beside it.
  berrors::Error setUpInserts(Indexes set) {
    const bctx::Context ctx = bctx::Background();
    const std::string db_name = InsertDBName(set);
    const mongo::Database db = conn_.client.Database(db_name);
    if (conn_.External()) {
      if (berrors::Error err = db.Drop(ctx)) return err;
    }
    insert_enforcer_->GrantOrganization(account_, insert_org_, auth::ActionCreate);
    Inserts& inserts = inserts_[static_cast<std::size_t>(set)];
    const authtest::FakePolicyDB policies;
    if (set == Indexes::kSearch) {
      auto [tags, err] = tagdb::Create(ctx, blog::Nop(), insert_enforcer_, policies, db);
      if (err) return err;
      inserts.tags.emplace(std::move(tags));
    } else {
      auto [protectedPart, err] =
          auth::CreateDBImp<model::Tag>(ctx, blog::Nop(), policies, insert_enforcer_, "tags", db);
      if (err) return err;
      auto archivablePart = auth::NewArchivableDB<model::Tag>(
          protectedPart.DBImp, blog::Nop(), protectedPart.Enforcer, [] { return model::Tag(); },
          [](model::Tag& tag) -> model::Archivable& {
            return static_cast<model::ArchivableBase&>(tag);
          });
      inserts.tags.emplace(std::move(protectedPart), std::move(archivablePart));
    }
    inserts.raw = conn_.raw.Collection(db_name, "tags");
    mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(inserts.raw.get(), nullptr);
    const bson_t* index = nullptr;
    while (mongoc_cursor_next(cursor, &index)) ++inserts.listed_indexes;
    bson_error_t error;
    const bool failed = mongoc_cursor_error(cursor, &error);
    mongoc_cursor_destroy(cursor);
    if (failed) return berrors::Error::New(std::string("listing indexes: ") + error.message);
    return {};
  }

  std::vector<std::int64_t> sizes_;
  std::int64_t sparse_ = 0;
  std::int64_t bulk_ = 0;
  bool started_ = false;
  berrors::Error start_err_;
  Connections conn_;
  std::map<std::int64_t, Org> orgs_;
  std::unique_ptr<Org> sparse_org_;
  std::unique_ptr<Org> bulk_org_;
  std::array<Inserts, kIndexSets.size()> inserts_;
  std::array<std::shared_ptr<authtest::PolicyEnforcer>, kPaths.size()> enforcers_;
  std::shared_ptr<authtest::PolicyEnforcer> insert_enforcer_ =
      std::make_shared<authtest::PolicyEnforcer>();
  bson::ObjectID insert_org_ = bson::ObjectID::New();
  bson::ObjectID account_ = bson::ObjectID::New();
};

// The calls measured, each one page of kPageSize tags of the organization of N tags through
// the store of `path`; an empty text on success.
std::string ListAt(const ScaleEnv& env, Path path, std::int64_t n, std::int64_t offset) {
  const ScaleEnv::Org& org = env.Of(n);
  auto [tags, err] = org.Store(path).List(bctx::Background(), env.Account(), org.org,
                                          bson::NilObjectID, kPageSize, offset, std::nullopt);
  if (err) return err.Text();
  return tags.size() == static_cast<std::size_t>(kPageSize)
             ? std::string()
             : "List gave " + std::to_string(tags.size()) + " tags";
}

std::string PageFrom(const ScaleEnv& env, Path path, std::int64_t n, const std::string& cursor) {
  const ScaleEnv::Org& org = env.Of(n);
  auto [page, err] = org.Store(path).ListPage(bctx::Background(), env.Account(), org.org, kPageSize,
                                              std::nullopt, cursor);
  if (err) return err.Text();
  if (page.Items.size() != static_cast<std::size_t>(kPageSize) || !page.HasMore) {
    return "ListPage gave " + std::to_string(page.Items.size()) + " tags";
  }
  return {};
}

// A page of kSearchPageSize of the search kSearches[which], first or from its middle match: as
// many matches as remain, up to the page size, all of them matching.
std::string SearchFrom(const ScaleEnv& env, Path path, std::int64_t n, std::size_t which,
                       bool middle) {
  const ScaleEnv::Org& org = env.Of(n);
  const std::string_view cursor = middle ? std::string_view(org.search_middle[which]) : "";
  auto [page, err] = org.Store(path).Search(bctx::Background(), env.Account(), org.org,
                                            kSearches[which], kSearchPageSize, cursor);
  if (err) return err.Text();
  const std::int64_t left = middle ? org.matches - org.matches / 2 : org.matches;
  const std::int64_t want = std::min(kSearchPageSize, left);
  if (static_cast<std::int64_t>(page.Items.size()) != want || page.HasMore != (left > want)) {
    return "Search gave " + std::to_string(page.Items.size()) + " tags of " + std::to_string(want);
  }
  for (const model::Tag& tag : page.Items) {
    if (!Matches(tag.Name)) return "Search gave a tag named " + tag.Name;
  }
  return {};
}

// No enforcer: the path plays no part.
std::string AllFirst(const ScaleEnv& env, Path /*path*/, std::int64_t n) {
  const ScaleEnv::Org& org = env.Of(n);
  auto [tags, err] = org.Store(Path::kPerObject).All(bctx::Background(), org.org, kPageSize, 0);
  if (err) return err.Text();
  return tags.size() == static_cast<std::size_t>(kPageSize)
             ? std::string()
             : "All gave " + std::to_string(tags.size()) + " tags";
}

// Sets the colour of the bulk organization's matches (1 % of its tags) in one PatchMany over a
// query that pins the organization and selects them by identifier or by prefix; a new colour on
// every call, so that every call modifies every match.
std::string PatchMatches(const ScaleEnv& env, Path path, bool by_id) {
  static std::int64_t calls = 0;
  const ScaleEnv::Org& org = env.Bulk();
  auto query = by_id ? ByID(org.org, org.match_ids) : ByPrefix(org.org);
  const std::string color = "#" + std::to_string(100000 + (++calls % 900000));
  auto [modified, err] =
      org.Store(path).PatchMany(bctx::Background(), env.Account(), query,
                                repository::Patch().Set(repository::Field("color"), color));
  if (err) return err.Text();
  return modified == org.matches ? std::string()
                                 : "PatchMany modified " + std::to_string(modified) + " tags of " +
                                       std::to_string(org.matches);
}

// What an operation measures its calls on.
enum class Scope {
  kSizes,  // the organization of each size N
  kBulk,   // the bulk patch's organization
};

struct Op {
  const char* name;
  std::string (*run)(const ScaleEnv&, Path, std::int64_t);
  bool decided;  // asks the enforcer: measured on every path
  Scope scope = Scope::kSizes;
};

template <std::size_t Which, bool Middle>
std::string SearchOp(const ScaleEnv& env, Path path, std::int64_t n) {
  return SearchFrom(env, path, n, Which, Middle);
}

const Op kOps[] = {
    {"List/offset0",
     [](const ScaleEnv& env, Path path, std::int64_t n) { return ListAt(env, path, n, 0); }, true},
    {"List/offsetHalf",
     [](const ScaleEnv& env, Path path, std::int64_t n) { return ListAt(env, path, n, n / 2); },
     true},
    {"ListPage/first",
     [](const ScaleEnv& env, Path path, std::int64_t n) { return PageFrom(env, path, n, ""); },
     true},
    {"ListPage/middle",
     [](const ScaleEnv& env, Path path, std::int64_t n) {
       return PageFrom(env, path, n, env.Of(n).middle_cursor);
     },
     true},
    {"All/offset0", AllFirst, false},
    {"Search/byName/first", SearchOp<0, false>, true},
    {"Search/byName/middle", SearchOp<0, true>, true},
    {"Search/byUpdate/first", SearchOp<1, false>, true},
    {"Search/byUpdate/middle", SearchOp<1, true>, true},
    {"PatchMany/byID",
     [](const ScaleEnv& env, Path path, std::int64_t) { return PatchMatches(env, path, true); },
     true, Scope::kBulk},
    {"PatchMany/byPrefix",
     [](const ScaleEnv& env, Path path, std::int64_t) { return PatchMatches(env, path, false); },
     true, Scope::kBulk},
};

// Walks the sparse organization with ListPage from its start to its end; adds its calls to
// `calls`. An empty text when the walk listed exactly the readable tags, in order.
std::string SparseWalk(const ScaleEnv& env, Path path, std::int64_t& calls) {
  const ScaleEnv::Org& org = env.Sparse();
  const tagdb::TagsDB& store = org.Store(path);
  std::string cursor;
  std::int64_t listed = 0;
  std::optional<bson::ObjectID> last;
  // Far more calls than any walk needs: a walk that does not end is a fault, not a figure.
  const std::int64_t max_calls = env.SparseSize() + 2;
  std::int64_t made = 0;
  for (bool more = true; more;) {
    if (++made > max_calls) return "the walk did not end";
    ++calls;
    auto [page, err] =
        store.ListPage(bctx::Background(), env.Account(), org.org, kPageSize, std::nullopt, cursor);
    if (err) return err.Text();
    for (const model::Tag& tag : page.Items) {
      if (tag.PermissionRef != org.permissionRef) return "the walk listed an unreadable tag";
      if (last && !(*last < tag.ID)) return "the walk went back";
      last = tag.ID;
    }
    listed += static_cast<std::int64_t>(page.Items.size());
    more = page.HasMore;
    cursor = std::move(page.NextCursor);
  }
  if (listed != org.readable) {
    return "the walk listed " + std::to_string(listed) + " tags of " +
           std::to_string(org.readable) + " readable";
  }
  return {};
}

// What a run of calls cost beside its time: the client's counters and the enforcer's.
class CallCounter {
 public:
  // Counts the calls of `enforcer` too, unless it is null.
  CallCounter(const ScaleEnv& env, const authtest::PolicyEnforcer* enforcer)
      : env_(env), enforcer_(enforcer), stats_(env.Stats()) {
    if (enforcer_ != nullptr) calls_ = enforcer_->Calls();
  }

  // Sets the counters of `state`, each an average per iteration.
  void Report(benchmark::State& state) const {
    const mongo::ClientStats after = env_.Stats();
    Set(state, "round_trips", static_cast<double>(after.round_trips - stats_.round_trips));
    Set(state, "bytes_received", static_cast<double>(after.bytes_received - stats_.bytes_received));
    if (enforcer_ == nullptr) return;
    const authtest::PolicyEnforcer::Counts now = enforcer_->Calls();
    Set(state, "enforce", now.enforce - calls_.enforce);
    Set(state, "batches", now.batches - calls_.batches);
    Set(state, "batched_objects", now.batched_objects - calls_.batched_objects);
    Set(state, "plans", now.plans - calls_.plans);
    Set(state, "present_reads", now.present_reads - calls_.present_reads);
  }

  static void Set(benchmark::State& state, const char* name, double total) {
    state.counters[name] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
  }

 private:
  const ScaleEnv& env_;
  const authtest::PolicyEnforcer* enforcer_;
  mongo::ClientStats stats_;
  authtest::PolicyEnforcer::Counts calls_;
};

void Measure(benchmark::State& state, ScaleEnv& env, const Op& op, std::optional<Path> path) {
  if (berrors::Error err = env.Start()) {
    state.SkipWithError(("server setup failed: " + err.Text()).c_str());
    return;
  }
  const std::int64_t n = state.range(0);
  const CallCounter counter(env, path ? &env.Enforcer(*path) : nullptr);
  for ([[maybe_unused]] auto _ : state) {
    if (std::string err = op.run(env, path.value_or(Path::kPerObject), n); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  if (!state.error_occurred()) counter.Report(state);
}

void MeasureWalk(benchmark::State& state, ScaleEnv& env, Path path) {
  if (berrors::Error err = env.Start()) {
    state.SkipWithError(("server setup failed: " + err.Text()).c_str());
    return;
  }
  const CallCounter counter(env, &env.Enforcer(path));
  std::int64_t calls = 0;
  for ([[maybe_unused]] auto _ : state) {
    if (std::string err = SparseWalk(env, path, calls); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  if (state.error_occurred()) return;
  counter.Report(state);
  CallCounter::Set(state, "calls", static_cast<double>(calls));
  state.counters["readable"] = static_cast<double>(env.Sparse().readable);
}

// One Create of a tag per iteration, in the insert store of `set`, emptied first.
void MeasureCreate(benchmark::State& state, ScaleEnv& env, Indexes set) {
  if (berrors::Error err = env.Start()) {
    state.SkipWithError(("server setup failed: " + err.Text()).c_str());
    return;
  }
  if (berrors::Error err = env.ClearInserts(set)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  const ScaleEnv::Inserts& inserts = env.InsertsOf(set);
  model::Tag tag = SampleTag(env.InsertOrg(), 1);
  tag.Name = SeedName(kMatchAt);
  const CallCounter counter(env, &env.InsertEnforcer());
  for ([[maybe_unused]] auto _ : state) {
    tag.ID = bson::NilObjectID;  // a new identity per insert
    if (berrors::Error err =
            inserts.tags->Create(bctx::Background(), env.Account(), env.InsertOrg(), tag)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  if (state.error_occurred()) return;
  counter.Report(state);
  state.counters["indexes"] = static_cast<double>(inserts.listed_indexes);
}

// The tables of ScaleReporter: calls on the organizations of each size, the bulk patch, the
// sparse walks, and the inserts (whose N is the number of indexes the store requested).
enum class Table { kPages, kBulk, kWalks, kInserts };

// Google Benchmark's console output, then Markdown tables: every page call of every size and
// path side by side, the bulk patches, the sparse walks and the inserts.
class ScaleReporter : public benchmark::ConsoleReporter {
 public:
  explicit ScaleReporter(OutputOptions options) : ConsoleReporter(options) {}

  // What the benchmark `name` measures: its operation, its path (empty for none), and the
  // table it is a row of.
  void Describe(const std::string& name, std::string op, std::string path, Table table) {
    if (std::find(ops_.begin(), ops_.end(), op) == ops_.end()) ops_.push_back(op);
    series_[name] = Series{std::move(op), std::move(path), table};
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        ++errors_;
        continue;
      }
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      // "List/offset0/per-object/1000": the benchmark, then the size.
      const auto series = series_.find(run.run_name.function_name);
      if (series == series_.end()) continue;
      const std::int64_t n = std::stoll(run.run_name.args);
      const Key key{series->first, n};
      Row& row = rows_[key];
      if (row.median && !median) continue;  // the median wins over single runs
      const double to_ns = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      row = Row{median, run.GetAdjustedRealTime() * to_ns, run.GetAdjustedCPUTime() * to_ns, {}};
      for (const auto& [name, counter] : run.counters) row.counters[name] = counter.value;
      if (std::find(order_.begin(), order_.end(), key) == order_.end()) order_.push_back(key);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    std::map<Table, std::vector<Key>> tables;
    for (const Key& key : order_) tables[series_.at(key.first).table].push_back(key);
    std::vector<Key>& pages = tables[Table::kPages];
    // By operation as registered, then by size; the paths of one size in the order they ran.
    std::stable_sort(pages.begin(), pages.end(), [this](const Key& a, const Key& b) {
      return std::pair(opIndex(a), a.second) < std::pair(opIndex(b), b.second);
    });
    if (!pages.empty()) {
      out << "\n| operation | path | N | wall | wall / per-object | client CPU | round trips "
             "| bytes received | Enforce | EnforceBatch | objects in batches | plans "
             "| present reads |\n"
          << "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
      for (const Key& key : pages) out << line(key, false);
      sizeRatios(out, pages);
    }
    if (const std::vector<Key>& bulk = tables[Table::kBulk]; !bulk.empty()) {
      out << "\n| bulk | path | N | wall | wall / per-object | client CPU | round trips "
             "| bytes received | Enforce | EnforceBatch | objects in batches | plans "
             "| present reads |\n"
          << "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
      for (const Key& key : bulk) out << line(key, false);
    }
    if (const std::vector<Key>& walks = tables[Table::kWalks]; !walks.empty()) {
      out << "\n| walk | path | N | readable | calls | wall | wall / per-object | client CPU "
             "| round trips | bytes received | Enforce | EnforceBatch | objects in batches "
             "| plans | present reads |\n"
          << "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
      for (const Key& key : walks) out << line(key, true);
    }
    if (std::vector<Key>& inserts = tables[Table::kInserts]; !inserts.empty()) {
      std::sort(inserts.begin(), inserts.end(),
                [](const Key& a, const Key& b) { return a.second < b.second; });
      out << "\n| insert | indexes requested | indexes listed | wall | wall / fewest indexes "
             "| client CPU | round trips | bytes received | Enforce |\n"
          << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
      for (const Key& key : inserts) out << insertLine(key, inserts);
    }
  }

  [[nodiscard]] int Errors() const { return errors_; }

 private:
  struct Series {
    std::string op;
    std::string path;
    Table table = Table::kPages;
  };
  // The benchmark's name without the size, and the size.
  using Key = std::pair<std::string, std::int64_t>;
  struct Row {
    bool median = false;
    double wall = 0, cpu = 0;
    std::map<std::string, double> counters;

    [[nodiscard]] double Counter(const std::string& name) const {
      const auto it = counters.find(name);
      return it == counters.end() ? 0 : it->second;
    }
  };

  [[nodiscard]] std::size_t opIndex(const Key& key) const {
    return static_cast<std::size_t>(std::find(ops_.begin(), ops_.end(), series_.at(key.first).op) -
                                    ops_.begin());
  }

  // The row of the same operation and size on the per-object path, if it ran.
  [[nodiscard]] const Row* perObject(const Key& key) const {
    const Series& series = series_.at(key.first);
    for (const auto& [name, other] : series_) {
      if (other.op != series.op || other.path != PathName(Path::kPerObject)) continue;
      const auto it = rows_.find({name, key.second});
      return it == rows_.end() ? nullptr : &it->second;
    }
    return nullptr;
  }

  [[nodiscard]] std::string line(const Key& key, bool walk) const {
    const Series& series = series_.at(key.first);
    const Row& r = rows_.at(key);
    std::string text = "| " + series.op + " | " + (series.path.empty() ? "-" : series.path) +
                       " | " + std::to_string(key.second) + " | ";
    if (walk) {
      text += Count(r.Counter("readable")) + " | " + Count(r.Counter("calls")) + " | ";
    }
    text += Time(r.wall) + " | ";
    const Row* base = series.path.empty() ? nullptr : perObject(key);
    text += (base != nullptr && base->wall > 0) ? Ratio(r.wall / base->wall) : std::string("-");
    text += " | " + Time(r.cpu) + " | " + Count(r.Counter("round_trips")) + " | " +
            Bytes(r.Counter("bytes_received")) + " | ";
    if (series.path.empty()) {
      text += "- | - | - | - | - |\n";
    } else {
      text += Count(r.Counter("enforce")) + " | " + Count(r.Counter("batches")) + " | " +
              Count(r.Counter("batched_objects")) + " | " + Count(r.Counter("plans")) + " | " +
              Count(r.Counter("present_reads")) + " |\n";
    }
    return text;
  }

  // A row of the insert table, its wall time against the row of the fewest indexes in `rows`.
  [[nodiscard]] std::string insertLine(const Key& key, const std::vector<Key>& rows) const {
    const Row& r = rows_.at(key);
    const Key fewest = *std::min_element(
        rows.begin(), rows.end(), [](const Key& a, const Key& b) { return a.second < b.second; });
    const Row& base = rows_.at(fewest);
    return "| " + series_.at(key.first).op + " | " + std::to_string(key.second) + " | " +
           Count(r.Counter("indexes")) + " | " + Time(r.wall) + " | " +
           (base.wall > 0 ? Ratio(r.wall / base.wall) : std::string("-")) + " | " + Time(r.cpu) +
           " | " + Count(r.Counter("round_trips")) + " | " + Bytes(r.Counter("bytes_received")) +
           " | " + Count(r.Counter("enforce")) + " |\n";
  }

  // Per benchmark, the largest size against the smallest: wall and client CPU.
  void sizeRatios(std::ostream& out, const std::vector<Key>& pages) const {
    std::vector<std::string> names;
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    for (const Key& key : pages) {
      if (std::find(names.begin(), names.end(), key.first) == names.end()) {
        names.push_back(key.first);
      }
      lo = lo == 0 ? key.second : std::min(lo, key.second);
      hi = std::max(hi, key.second);
    }
    if (lo == hi) return;
    out << "\n| operation | path | " << hi << " / " << lo << ": wall | client CPU |\n"
        << "|---|---|---:|---:|\n";
    for (const std::string& name : names) {
      const auto a = rows_.find({name, lo});
      const auto b = rows_.find({name, hi});
      if (a == rows_.end() || b == rows_.end() || a->second.wall <= 0 || a->second.cpu <= 0) {
        continue;
      }
      const Series& series = series_.at(name);
      out << "| " << series.op << " | " << (series.path.empty() ? "-" : series.path) << " | "
          << Ratio(b->second.wall / a->second.wall) << " | " << Ratio(b->second.cpu / a->second.cpu)
          << " |\n";
    }
  }

  static std::string Ratio(double r) {
    char buf[32];
    std::snprintf(buf, sizeof buf, r < 10 ? "%.2fx" : "%.1fx", r);
    return buf;
  }
  // Whole numbers as such, averages with one decimal.
  static std::string Count(double v) {
    char buf[32];
    if (v == static_cast<double>(static_cast<long long>(v))) {
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    } else {
      std::snprintf(buf, sizeof buf, "%.1f", v);
    }
    return buf;
  }
  static std::string Time(double ns) {
    char buf[32];
    if (ns < 1e6) {
      std::snprintf(buf, sizeof buf, "%.1f us", ns / 1e3);
    } else if (ns < 1e9) {
      std::snprintf(buf, sizeof buf, "%.1f ms", ns / 1e6);
    } else {
      std::snprintf(buf, sizeof buf, "%.2f s", ns / 1e9);
    }
    return buf;
  }
  static std::string Bytes(double b) {
    char buf[32];
    if (b < 1e4) {
      std::snprintf(buf, sizeof buf, "%.0f B", b);
    } else if (b < 1e7) {
      std::snprintf(buf, sizeof buf, "%.1f kB", b / 1e3);
    } else {
      std::snprintf(buf, sizeof buf, "%.2f MB", b / 1e6);
    }
    return buf;
  }

  std::map<std::string, Series> series_;
  std::vector<std::string> ops_;  // in the order described
  std::map<Key, Row> rows_;
  std::vector<Key> order_;
  int errors_ = 0;
};

// Takes "--name=N,N,..." out of the arguments into `values`, left as they are when it is
// absent; false when it does not parse or a value is below `min` (0 is allowed with
// `zero_ok`).
bool TakeSizes(int& argc, char** argv, std::string_view flag, long long min, bool zero_ok,
               std::vector<std::int64_t>& values) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (!arg.starts_with(flag)) continue;
    values.clear();
    std::string_view list = arg.substr(flag.size());
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string item(list.substr(0, comma));
      char* end = nullptr;
      const long long n = std::strtoll(item.c_str(), &end, 10);
      if (item.empty() || *end != '\0' || (n < min && !(zero_ok && n == 0))) return false;
      values.push_back(n);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    if (values.empty()) return false;
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
  }
  return true;
}

int Run(int argc, char** argv) {
  std::vector<std::int64_t> sizes = {1000, 10000, 50000};
  if (!TakeSizes(argc, argv, "--sizes=", kMinSize, false, sizes)) {
    std::fprintf(stderr, "--sizes takes a list of sizes of at least %lld, such as 1000,50000\n",
                 kMinSize);
    return 1;
  }
  std::vector<std::int64_t> sparse = {kDefaultSparse};
  if (!TakeSizes(argc, argv, "--sparse=", kSparseEvery, true, sparse) || sparse.size() != 1) {
    std::fprintf(stderr, "--sparse takes one size of at least %lld, or 0 for none\n",
                 static_cast<long long>(kSparseEvery));
    return 1;
  }
  std::vector<std::int64_t> bulk = {kDefaultBulk};
  if (!TakeSizes(argc, argv, "--bulk=", kMatchEvery, true, bulk) || bulk.size() != 1) {
    std::fprintf(stderr, "--bulk takes one size of at least %lld, or 0 for none\n",
                 static_cast<long long>(kMatchEvery));
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Colour only on a terminal, so that a redirected run gives plain text.
  const char* term = std::getenv("TERM");
  const bool tty = isatty(STDOUT_FILENO) != 0 && term != nullptr && std::strcmp(term, "dumb") != 0;
  ScaleReporter reporter(tty ? benchmark::ConsoleReporter::OO_Color
                             : benchmark::ConsoleReporter::OO_None);

  // Terminated below, or by its destructor on any other way out.
  ScaleEnv env(sizes, sparse.front(), bulk.front());
  for (const Op& op : kOps) {
    if (op.scope == Scope::kBulk && env.BulkSize() == 0) continue;
    std::vector<std::optional<Path>> paths;
    if (op.decided) {
      paths.assign(kPaths.begin(), kPaths.end());
    } else {
      paths.emplace_back();
    }
    for (const std::optional<Path> path : paths) {
      const std::string name =
          std::string(op.name) + (path ? std::string("/") + PathName(*path) : "");
      const bool bulk_scope = op.scope == Scope::kBulk;
      reporter.Describe(name, op.name, path ? PathName(*path) : "",
                        bulk_scope ? Table::kBulk : Table::kPages);
      auto* b = benchmark::RegisterBenchmark(
          name.c_str(),
          [&env, &op, path](benchmark::State& state) { Measure(state, env, op, path); });
      b->UseRealTime()->Unit(benchmark::kMillisecond);
      if (bulk_scope) {
        b->Arg(env.BulkSize());
      } else {
        for (const std::int64_t n : env.Sizes()) b->Arg(n);
      }
    }
  }
  if (env.SparseSize() > 0) {
    for (const Path path : kSparsePaths) {
      const std::string name = std::string("SparseWalk/") + PathName(path);
      reporter.Describe(name, "SparseWalk", PathName(path), Table::kWalks);
      auto* b = benchmark::RegisterBenchmark(
          name.c_str(), [&env, path](benchmark::State& state) { MeasureWalk(state, env, path); });
      b->UseRealTime()->Unit(benchmark::kMillisecond)->Arg(env.SparseSize());
    }
  }
  // One family, its argument the number of indexes the store requests.
  reporter.Describe("Create", "Create", "", Table::kInserts);
  auto* create = benchmark::RegisterBenchmark("Create", [&env](benchmark::State& state) {
    const Indexes set =
        state.range(0) == Requested(Indexes::kProtected) ? Indexes::kProtected : Indexes::kSearch;
    MeasureCreate(state, env, set);
  });
  // Warmed up first, so that the first store measured does not pay for a cold server alone.
  create->UseRealTime()->Unit(benchmark::kMicrosecond)->MinWarmUpTime(0.1);
  for (const Indexes set : kIndexSets) create->Arg(Requested(set));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  return EndRun(env, reporter.Errors());
}

}  // namespace
}  // namespace tagstore::bench

int main(int argc, char** argv) {
  return tagstore::bench::GuardedMain(tagstore::bench::Run, argc, argv);
}
