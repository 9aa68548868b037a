// The scaling benchmark: how the tag store's listings cost as one organization grows, decided
// object by object and through a decision plan. For each size N (1,000, 10,000 and 50,000
// readable tags by default) and each enforcer path it measures a page of 10 tags through List
// at offset 0 and at N/2, ListPage's first page and a page from the middle, and All at offset
// 0 (no enforcer), each with its wall time, the client's CPU time, the round trips and bytes
// received per call (counted by the client layer, mongo::Client::Stats) and the enforcer's
// calls per call. Then a sparse reader: an organization where 1 % of the tags are readable,
// walked with ListPage to its end, per path.
//
// Flags besides Google Benchmark's: --sizes=N,N,... replaces the default sizes;
// --sparse=N sets the size of the sparse organization (10,000 by default, 0 leaves it out).
// Exit status: 0 when every benchmark ran; 1 when the server could not be set up, seeding or
// a benchmark failed, or an argument was not understood.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/pkg/auth/testing/doubles.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/butil/db/auth/page.h"
#include "api/pkg/db/internal/mongo/tagdb/db.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/testing/mongotest/mongotest.h"
#include "bench/env.h"
#include "bench/raw.h"

#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace tagstore::bench {
namespace {

constexpr std::int64_t kPageSize = 10;
// The smallest organization measured: a page at N/2 must still have one after it.
constexpr long long kMinSize = 2 * kPageSize;
// The sparse organization: one tag in kSparseEvery is readable, so it needs at least that many.
constexpr std::int64_t kSparseEvery = 100;
constexpr std::int64_t kDefaultSparse = 10000;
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

// One server; per size a database "bench_scale_<N>" whose "tags" hold exactly the N tags of
// one organization, all readable (a server that scans for the organization filter then reads
// N documents, not every seeded one); and a database "bench_scale_sparse_<N>" for the sparse
// organization, in which every kSparseEvery-th tag, evenly spread, is readable.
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
    // How many tags the account may read.
    std::int64_t readable = 0;

    [[nodiscard]] const tagdb::TagsDB& Store(Path path) const {
      return *tags[static_cast<std::size_t>(path)];
    }
  };

  ScaleEnv(std::vector<std::int64_t> sizes, std::int64_t sparse)
      : sizes_(std::move(sizes)), sparse_(sparse) {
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
    std::vector<std::string> databases;
    databases.reserve(sizes_.size() + 1);
    for (const std::int64_t n : sizes_) databases.push_back(DBName(n));
    if (sparse_ > 0) databases.push_back(SparseDBName(sparse_));
    return conn_.Terminate(databases);
  }

  [[nodiscard]] const std::string& Description() const { return conn_.description; }
  [[nodiscard]] const Connections& Conn() const { return conn_; }
  [[nodiscard]] const std::vector<std::int64_t>& Sizes() const { return sizes_; }
  [[nodiscard]] std::int64_t SparseSize() const { return sparse_; }
  [[nodiscard]] const Org& Of(std::int64_t n) const { return orgs_.at(n); }
  [[nodiscard]] const Org& Sparse() const { return *sparse_org_; }
  [[nodiscard]] mongo::ClientStats Stats() const { return conn_.client.Stats(); }
  [[nodiscard]] const bson::ObjectID& Account() const { return account_; }
  [[nodiscard]] const authtest::PolicyEnforcer& Enforcer(Path path) const {
    return *enforcers_[static_cast<std::size_t>(path)];
  }

 private:
  static std::string DBName(std::int64_t n) { return "bench_scale_" + std::to_string(n); }
  static std::string SparseDBName(std::int64_t n) {
    return "bench_scale_sparse_" + std::to_string(n);
  }

  berrors::Error start() {
    if (berrors::Error err = conn_.Start()) return err;
    for (const std::int64_t n : sizes_) {
      if (berrors::Error err = setUp(DBName(n), n, false, orgs_[n])) return err;
    }
    if (sparse_ > 0) {
      sparse_org_ = std::make_unique<Org>();
      if (berrors::Error err = setUp(SparseDBName(sparse_), sparse_, true, *sparse_org_)) {
        return err;
      }
    }
    return {};
  }

  // Creates the stores of one organization over `db_name`, grants the account its readable
  // tags on every path, and seeds its `n` tags.
  berrors::Error setUp(const std::string& db_name, std::int64_t n, bool sparse, Org& org) {
    const bctx::Context ctx = bctx::Background();
    const mongo::Database db = conn_.client.Database(db_name);
    if (conn_.External()) {
      if (berrors::Error err = db.Drop(ctx)) return err;
    }
    org.org = bson::ObjectID::New();
    org.permissionRef = bson::ObjectID::New();
    // The stores first, so that their index on "organizationRef" is kept up while seeding.
    for (const Path path : kPaths) {
      const auto& enforcer = enforcers_[static_cast<std::size_t>(path)];
      auto [tags, create_err] =
          tagdb::Create(ctx, blog::Nop(), enforcer, authtest::FakePolicyDB(org.permissionRef), db);
      if (create_err) return create_err;
      org.tags[static_cast<std::size_t>(path)].emplace(std::move(tags));
      // The same grant on every path; plan-all is granted the whole organization, which
      // allows the same tags where all of them are readable.
      if (path == Path::kPlanAll && !sparse) {
        enforcer->GrantOrganization(account_, org.org, auth::ActionRead);
      } else {
        enforcer->Grant(account_, org.org, org.permissionRef, auth::ActionRead);
      }
    }
    return seed(db_name, n, sparse, org);
  }

  // Stores the N tags in large batches through the driver. The documents are the record
  // codec's own encoding, stamped as the repository stamps an insert. In a sparse
  // organization only every kSparseEvery-th tag carries the store's permission reference; the
  // others carry one of kSparseOtherRefs others in turn.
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
        const bool readable = !sparse || from % kSparseEvery == kSparseEvery / 2;
        tag.PermissionRef =
            readable ? org.permissionRef : others[static_cast<std::size_t>(from) % others.size()];
        if (readable) ++org.readable;
        tag.SetID(bson::ObjectID::New());  // ascending: insertion order is identifier order
        tag.Update();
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

  std::vector<std::int64_t> sizes_;
  std::int64_t sparse_ = 0;
  bool started_ = false;
  berrors::Error start_err_;
  Connections conn_;
  std::map<std::int64_t, Org> orgs_;
  std::unique_ptr<Org> sparse_org_;
  std::array<std::shared_ptr<authtest::PolicyEnforcer>, kPaths.size()> enforcers_;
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

// No enforcer: the path plays no part.
std::string AllFirst(const ScaleEnv& env, Path /*path*/, std::int64_t n) {
  const ScaleEnv::Org& org = env.Of(n);
  auto [tags, err] = org.Store(Path::kPerObject).All(bctx::Background(), org.org, kPageSize, 0);
  if (err) return err.Text();
  return tags.size() == static_cast<std::size_t>(kPageSize)
             ? std::string()
             : "All gave " + std::to_string(tags.size()) + " tags";
}

struct Op {
  const char* name;
  std::string (*run)(const ScaleEnv&, Path, std::int64_t);
  bool decided;  // asks the enforcer: measured on every path
};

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
  CallCounter(const ScaleEnv& env, std::optional<Path> path)
      : env_(env), path_(path), stats_(env.Stats()) {
    if (path_) calls_ = env.Enforcer(*path_).Calls();
  }

  // Sets the counters of `state`, each an average per iteration.
  void Report(benchmark::State& state) const {
    const mongo::ClientStats after = env_.Stats();
    Set(state, "round_trips", static_cast<double>(after.round_trips - stats_.round_trips));
    Set(state, "bytes_received", static_cast<double>(after.bytes_received - stats_.bytes_received));
    if (!path_) return;
    const authtest::PolicyEnforcer::Counts now = env_.Enforcer(*path_).Calls();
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
  std::optional<Path> path_;
  mongo::ClientStats stats_;
  authtest::PolicyEnforcer::Counts calls_;
};

void Measure(benchmark::State& state, ScaleEnv& env, const Op& op, std::optional<Path> path) {
  if (berrors::Error err = env.Start()) {
    state.SkipWithError(("server setup failed: " + err.Text()).c_str());
    return;
  }
  const std::int64_t n = state.range(0);
  const CallCounter counter(env, path);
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
  const CallCounter counter(env, path);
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

// Google Benchmark's console output, then Markdown tables: every page call of every size and
// path side by side, and the sparse walks.
class ScaleReporter : public benchmark::ConsoleReporter {
 public:
  explicit ScaleReporter(OutputOptions options) : ConsoleReporter(options) {}

  // What the benchmark `name` measures: its operation, its path (empty for none), and whether
  // it is a walk (a row of the walk table).
  void Describe(const std::string& name, std::string op, std::string path, bool walk) {
    if (std::find(ops_.begin(), ops_.end(), op) == ops_.end()) ops_.push_back(op);
    series_[name] = Series{std::move(op), std::move(path), walk};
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
    std::vector<Key> pages;
    std::vector<Key> walks;
    for (const Key& key : order_) (series_.at(key.first).walk ? walks : pages).push_back(key);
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
    if (!walks.empty()) {
      out << "\n| walk | path | N | readable | calls | wall | wall / per-object | client CPU "
             "| round trips | bytes received | Enforce | EnforceBatch | objects in batches "
             "| plans | present reads |\n"
          << "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
      for (const Key& key : walks) out << line(key, true);
    }
  }

  [[nodiscard]] int Errors() const { return errors_; }

 private:
  struct Series {
    std::string op;
    std::string path;
    bool walk = false;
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Colour only on a terminal, so that a redirected run gives plain text.
  const char* term = std::getenv("TERM");
  const bool tty = isatty(STDOUT_FILENO) != 0 && term != nullptr && std::strcmp(term, "dumb") != 0;
  ScaleReporter reporter(tty ? benchmark::ConsoleReporter::OO_Color
                             : benchmark::ConsoleReporter::OO_None);

  ScaleEnv env(sizes,
               sparse.front());  // terminated below, or by its destructor on any other way out
  for (const Op& op : kOps) {
    std::vector<std::optional<Path>> paths;
    if (op.decided) {
      paths.assign(kPaths.begin(), kPaths.end());
    } else {
      paths.emplace_back();
    }
    for (const std::optional<Path> path : paths) {
      const std::string name =
          std::string(op.name) + (path ? std::string("/") + PathName(*path) : "");
      reporter.Describe(name, op.name, path ? PathName(*path) : "", false);
      auto* b = benchmark::RegisterBenchmark(
          name.c_str(),
          [&env, &op, path](benchmark::State& state) { Measure(state, env, op, path); });
      b->UseRealTime()->Unit(benchmark::kMillisecond);
      for (const std::int64_t n : env.Sizes()) b->Arg(n);
    }
  }
  if (env.SparseSize() > 0) {
    for (const Path path : kSparsePaths) {
      const std::string name = std::string("SparseWalk/") + PathName(path);
      reporter.Describe(name, "SparseWalk", PathName(path), true);
      auto* b = benchmark::RegisterBenchmark(
          name.c_str(), [&env, path](benchmark::State& state) { MeasureWalk(state, env, path); });
      b->UseRealTime()->Unit(benchmark::kMillisecond)->Arg(env.SparseSize());
    }
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  return EndRun(env, reporter.Errors());
}

}  // namespace
}  // namespace tagstore::bench

int main(int argc, char** argv) {
  try {
    return tagstore::bench::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmarks aborted: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "benchmarks aborted by an unknown exception\n");
  }
  return 1;
}
