// The scaling benchmark: how the tag store's listings cost as one organization grows. For each
// size N (1,000, 10,000 and 50,000 readable tags by default) it measures a page of 10 tags
// through List at offset 0 and at N/2, ListPage's first page and a page from the middle, and
// All at offset 0, each with its wall time, the client's CPU time, and the round trips and
// bytes received per call (counted by the client layer, mongo::Client::Stats).
//
// Flags besides Google Benchmark's: --sizes=N,N,... replaces the default sizes.
// Exit status: 0 when every benchmark ran; 1 when the server could not be set up, seeding or
// a benchmark failed, or an argument was not understood.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/pkg/blog/logger.h"
#include "api/pkg/butil/db/auth/page.h"
#include "api/pkg/db/internal/mongo/tagdb/db.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/testing/mongotest/mongotest.h"
#include "bench/doubles.h"
#include "bench/env.h"
#include "bench/raw.h"

#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace tagstore::bench {
namespace {

constexpr std::int64_t kPageSize = 10;
// The smallest organization measured: a page at N/2 must still have one after it.
constexpr long long kMinSize = 2 * kPageSize;
// Documents per insert while seeding: large batches, a bounded amount of memory.
constexpr std::size_t kSeedBatch = 5000;

// One server; per size a database "bench_scale_<N>" whose "tags" hold exactly the N tags of
// one organization, all readable (a server that scans for the organization filter then reads
// N documents, not every seeded one).
class ScaleEnv {
 public:
  struct Org {
    bson::ObjectID org;
    std::optional<tagdb::TagsDB> tags;  // set once seeding starts
    // A cursor to the page that starts with the tag at position N/2, as a walk hands it out.
    std::string middle_cursor;
  };

  explicit ScaleEnv(std::vector<std::int64_t> sizes) : sizes_(std::move(sizes)) {}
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
    std::vector<std::string> databases;
    databases.reserve(sizes_.size());
    for (const std::int64_t n : sizes_) databases.push_back(DBName(n));
    return conn_.Terminate(databases);
  }

  [[nodiscard]] const std::string& Description() const { return conn_.description; }
  [[nodiscard]] const Connections& Conn() const { return conn_; }
  [[nodiscard]] const std::vector<std::int64_t>& Sizes() const { return sizes_; }
  [[nodiscard]] const Org& Of(std::int64_t n) const { return orgs_.at(n); }
  [[nodiscard]] mongo::ClientStats Stats() const { return conn_.client.Stats(); }
  [[nodiscard]] const bson::ObjectID& Account() const { return account_; }

 private:
  static std::string DBName(std::int64_t n) { return "bench_scale_" + std::to_string(n); }

  berrors::Error start() {
    const bctx::Context ctx = bctx::Background();
    if (berrors::Error err = conn_.Start()) return err;

    for (const std::int64_t n : sizes_) {
      const mongo::Database db = conn_.client.Database(DBName(n));
      if (conn_.External()) {
        if (berrors::Error err = db.Drop(ctx)) return err;
      }
      Org& org = orgs_[n];
      org.org = bson::ObjectID::New();
      // The store first, so that its index on "organizationRef" is kept up while seeding.
      auto [tags, create_err] =
          tagdb::Create(ctx, blog::Nop(), std::make_shared<AllowAllEnforcer>(), StubPolicyDB(), db);
      if (create_err) return create_err;
      org.tags.emplace(std::move(tags));
      if (berrors::Error err = seed(n, org)) return err;
    }
    return {};
  }

  // Stores the N tags in large batches through the driver. The documents are the record
  // codec's own encoding, stamped as the repository stamps an insert.
  berrors::Error seed(std::int64_t n, Org& org) {
    const raw::CollectionPtr coll = conn_.raw.Collection(DBName(n), "tags");
    const bson::ObjectID permissionRef = org.tags->auth::ProtectedDBImp<model::Tag>::PermissionRef;
    bson::ObjectID middle_prev;
    for (std::int64_t from = 0; from < n;) {
      const auto count = static_cast<std::size_t>(std::min<std::int64_t>(kSeedBatch, n - from));
      std::vector<bson::Document> docs(count);
      std::vector<const bson_t*> ptrs;
      ptrs.reserve(count);
      for (std::size_t i = 0; i < count; ++i, ++from) {
        model::Tag tag = SampleTag(org.org, static_cast<int>(from));
        tag.PermissionRef = permissionRef;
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
    // filter, action "read", no archived selection.
    auto filter = repository::OrgFilter(org.org);
    org.middle_cursor = butil::db::auth::EncodePageCursor(
        middle_prev, butil::db::auth::PageFingerprint(org.org, auth::ActionRead, std::nullopt,
                                                      filter.BuildQuery()));
    return {};
  }

  std::vector<std::int64_t> sizes_;
  bool started_ = false;
  berrors::Error start_err_;
  Connections conn_;
  std::map<std::int64_t, Org> orgs_;
  bson::ObjectID account_ = bson::ObjectID::New();
};

// The calls measured, each one page of kPageSize tags of the organization of N tags; an empty
// text on success.
std::string ListAt(const ScaleEnv& env, std::int64_t n, std::int64_t offset) {
  const ScaleEnv::Org& org = env.Of(n);
  auto [tags, err] = org.tags->List(bctx::Background(), env.Account(), org.org, bson::NilObjectID,
                                    kPageSize, offset, std::nullopt);
  if (err) return err.Text();
  return tags.size() == static_cast<std::size_t>(kPageSize)
             ? std::string()
             : "List gave " + std::to_string(tags.size()) + " tags";
}

std::string PageFrom(const ScaleEnv& env, std::int64_t n, const std::string& cursor) {
  const ScaleEnv::Org& org = env.Of(n);
  auto [page, err] = org.tags->ListPage(bctx::Background(), env.Account(), org.org, kPageSize,
                                        std::nullopt, cursor);
  if (err) return err.Text();
  if (page.Items.size() != static_cast<std::size_t>(kPageSize) || !page.HasMore) {
    return "ListPage gave " + std::to_string(page.Items.size()) + " tags";
  }
  return {};
}

std::string AllFirst(const ScaleEnv& env, std::int64_t n) {
  auto [tags, err] = env.Of(n).tags->All(bctx::Background(), env.Of(n).org, kPageSize, 0);
  if (err) return err.Text();
  return tags.size() == static_cast<std::size_t>(kPageSize)
             ? std::string()
             : "All gave " + std::to_string(tags.size()) + " tags";
}

struct Op {
  const char* name;
  std::string (*run)(const ScaleEnv&, std::int64_t);
};

const Op kOps[] = {
    {"List/offset0", [](const ScaleEnv& env, std::int64_t n) { return ListAt(env, n, 0); }},
    {"List/offsetHalf", [](const ScaleEnv& env, std::int64_t n) { return ListAt(env, n, n / 2); }},
    {"ListPage/first", [](const ScaleEnv& env, std::int64_t n) { return PageFrom(env, n, ""); }},
    {"ListPage/middle",
     [](const ScaleEnv& env, std::int64_t n) { return PageFrom(env, n, env.Of(n).middle_cursor); }},
    {"All/offset0", AllFirst},
};

void Measure(benchmark::State& state, ScaleEnv& env, const Op& op) {
  if (berrors::Error err = env.Start()) {
    state.SkipWithError(("server setup failed: " + err.Text()).c_str());
    return;
  }
  const std::int64_t n = state.range(0);
  const mongo::ClientStats before = env.Stats();
  for ([[maybe_unused]] auto _ : state) {
    if (std::string err = op.run(env, n); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  if (state.error_occurred()) return;
  const mongo::ClientStats after = env.Stats();
  const auto per_call = benchmark::Counter::kAvgIterations;
  state.counters["round_trips"] =
      benchmark::Counter(static_cast<double>(after.round_trips - before.round_trips), per_call);
  state.counters["bytes_received"] = benchmark::Counter(
      static_cast<double>(after.bytes_received - before.bytes_received), per_call);
}

// Google Benchmark's console output, then one Markdown table of every size side by side.
class ScaleReporter : public benchmark::ConsoleReporter {
 public:
  explicit ScaleReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        ++errors_;
        continue;
      }
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      // "List/offset0/1000": the operation, then the size.
      const std::string& fn = run.run_name.function_name;
      const std::int64_t n = std::stoll(run.run_name.args);
      Row& row = rows_[{fn, n}];
      if (row.median && !median) continue;  // the median wins over single runs
      const double to_ns = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      row = Row{median,
                run.GetAdjustedRealTime() * to_ns,
                run.GetAdjustedCPUTime() * to_ns,
                Value(run, "round_trips"),
                Value(run, "bytes_received"),
                run.iterations};
      if (std::find(order_.begin(), order_.end(), fn) == order_.end()) order_.push_back(fn);
      if (std::find(sizes_.begin(), sizes_.end(), n) == sizes_.end()) sizes_.push_back(n);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    std::sort(sizes_.begin(), sizes_.end());
    out << "\n| operation | N | wall | client CPU | round trips | bytes received |\n"
        << "|---|---:|---:|---:|---:|---:|\n";
    for (const std::string& fn : order_) {
      for (const std::int64_t n : sizes_) {
        const auto it = rows_.find({fn, n});
        if (it == rows_.end()) continue;
        const Row& r = it->second;
        char line[256];
        std::snprintf(line, sizeof line, "| %s | %lld | %s | %s | %.1f | %s |\n", fn.c_str(),
                      static_cast<long long>(n), Time(r.wall).c_str(), Time(r.cpu).c_str(),
                      r.round_trips, Bytes(r.bytes).c_str());
        out << line;
      }
      if (sizes_.size() >= 2) {
        const auto lo = rows_.find({fn, sizes_.front()});
        const auto hi = rows_.find({fn, sizes_.back()});
        if (lo != rows_.end() && hi != rows_.end() && lo->second.wall > 0) {
          char line[160];
          std::snprintf(line, sizeof line, "| %s | %lld / %lld | %.1fx | %.1fx | | |\n", fn.c_str(),
                        static_cast<long long>(sizes_.back()),
                        static_cast<long long>(sizes_.front()), hi->second.wall / lo->second.wall,
                        hi->second.cpu / lo->second.cpu);
          out << line;
        }
      }
    }
  }

  [[nodiscard]] int Errors() const { return errors_; }

 private:
  struct Row {
    bool median = false;
    double wall = 0, cpu = 0, round_trips = 0, bytes = 0;
    benchmark::IterationCount iterations = 0;
  };

  static double Value(const Run& run, const char* name) {
    const auto it = run.counters.find(name);
    return it == run.counters.end() ? 0 : it->second.value;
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

  std::map<std::pair<std::string, std::int64_t>, Row> rows_;
  std::vector<std::string> order_;
  std::vector<std::int64_t> sizes_;
  int errors_ = 0;
};

// Takes "--sizes=N,N,..." out of the arguments; the default sizes when it is absent, nothing
// when it does not parse.
std::optional<std::vector<std::int64_t>> TakeSizes(int& argc, char** argv) {
  std::vector<std::int64_t> sizes = {1000, 10000, 50000};
  constexpr std::string_view kFlag = "--sizes=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (!arg.starts_with(kFlag)) continue;
    sizes.clear();
    std::string_view list = arg.substr(kFlag.size());
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string item(list.substr(0, comma));
      char* end = nullptr;
      const long long n = std::strtoll(item.c_str(), &end, 10);
      if (item.empty() || *end != '\0' || n < kMinSize) return std::nullopt;
      sizes.push_back(n);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
  }
  if (sizes.empty()) return std::nullopt;
  return sizes;
}

int Run(int argc, char** argv) {
  const auto sizes = TakeSizes(argc, argv);
  if (!sizes) {
    std::fprintf(stderr, "--sizes takes a list of sizes of at least %lld, such as 1000,50000\n",
                 kMinSize);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  ScaleEnv env(*sizes);  // terminated below, or by its destructor on any other way out
  for (const Op& op : kOps) {
    auto* b = benchmark::RegisterBenchmark(
        op.name, [&env, &op](benchmark::State& state) { Measure(state, env, op); });
    b->UseRealTime()->Unit(benchmark::kMillisecond);
    for (const std::int64_t n : env.Sizes()) b->Arg(n);
  }
  // Colour only on a terminal, so that a redirected run gives plain text.
  const char* term = std::getenv("TERM");
  const bool tty = isatty(STDOUT_FILENO) != 0 && term != nullptr && std::strcmp(term, "dumb") != 0;
  ScaleReporter reporter(tty ? benchmark::ConsoleReporter::OO_Color
                             : benchmark::ConsoleReporter::OO_None);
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
