// The migration benchmark: tagdb::Migrate over N tags stored as an earlier version stored them
// (without the folded name), against the way set-up used to do it, one update per tag after
// reading every tag to change into memory; and a store's set-up over N such tags. For each it
// reports the wall time (and, for the two migrations, their ratio in the same run), the round
// trips and bytes (mongo::Client::Stats), and the peak memory: the most C++ heap held at once
// above the level before the call (counted by this program's operator new), and the growth of
// the process's resident-set high-water mark (VmHWM, reset before each run), which also sees
// the C driver's own allocations.
//
// Flags besides Google Benchmark's: --sizes=N,N,... (default 10000,100000); --baseline=N runs
// the one-update-per-tag baseline only up to N tags (default: every size; 0: never). Each run
// seeds its tags afresh (not timed) and is measured once; use --benchmark_repetitions for more.
// Exit status: 0 when every benchmark ran; 1 when the server could not be set up, seeding or a
// benchmark failed, or an argument was not understood.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/pkg/auth/testing/doubles.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/db/internal/mongo/tagdb/db.h"
#include "api/pkg/db/internal/mongo/tagdb/migrate.h"
#include "api/pkg/model/fold.h"
#include "api/pkg/model/tag.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/client.h"
#include "bench/env.h"
#include "bench/raw.h"

#pragma GCC diagnostic ignored "-Wignored-attributes"

// ---- Heap accounting -----------------------------------------------------------------------
// Every C++ allocation of this program goes through these, so that a run's peak heap can be
// read as the most bytes held at once; the C driver's allocations (malloc) are not counted
// here, and show in the resident-set high-water mark instead.

namespace {

std::atomic<std::int64_t> heap_live{0};  // NOLINT: the allocator's own counters
std::atomic<std::int64_t> heap_peak{0};  // NOLINT

void Counted(void* p) {
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = heap_live.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t peak = heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* Allocate(std::size_t size, std::size_t align) {
  void* p =
      align <= alignof(std::max_align_t)
          ? std::malloc(size == 0 ? 1 : size)
          : std::aligned_alloc(align, (std::max<std::size_t>(size, 1) + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  Counted(p);
  return p;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  heap_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);  // NOLINT(cppcoreguidelines-owning-memory): the allocator itself
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size, 0); }
void* operator new[](std::size_t size) { return Allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t align) {
  return Allocate(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return Allocate(size, static_cast<std::size_t>(align));
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }

namespace tagstore::bench {
namespace {

constexpr std::string_view kCollection = "tags";
// Documents per insert while seeding: large batches, a bounded amount of memory.
constexpr std::size_t kSeedBatch = 10000;

std::string DBName(std::int64_t n) { return "bench_migrate_" + std::to_string(n); }

// A /proc/self/status field in kB ("VmHWM", "VmRSS"); -1 when it cannot be read.
std::int64_t StatusKB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atoll(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

// Resets the resident-set high-water mark to the current resident set.
void ResetHighWaterMark() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
}

// One server, and per size a database whose collection "tags" has the store's indexes and is
// seeded afresh before each run.
class MigrateEnv {
 public:
  explicit MigrateEnv(std::vector<std::int64_t> sizes) : sizes_(std::move(sizes)) {}
  MigrateEnv(const MigrateEnv&) = delete;
  MigrateEnv& operator=(const MigrateEnv&) = delete;
  ~MigrateEnv() { (void)Terminate(); }

  [[nodiscard]] berrors::Error Start() {
    if (!started_) {
      started_ = true;
      start_err_ = start();
    }
    return start_err_;
  }
  [[nodiscard]] const berrors::Error& StartError() const { return start_err_; }
  [[nodiscard]] const std::string& Description() const { return conn_.description; }
  [[nodiscard]] const Connections& Conn() const { return conn_; }

  berrors::Error Terminate() {
    std::vector<std::string> databases;
    for (const std::int64_t n : sizes_) databases.push_back(DBName(n));
    return conn_.Terminate(databases);
  }

  [[nodiscard]] mongo::Database Database(std::int64_t n) const {
    return conn_.client.Database(DBName(n));
  }
  [[nodiscard]] mongo::ClientStats Stats() const { return conn_.client.Stats(); }

  // Empties the collection of size `n` and stores `n` tags in it as the earlier version did:
  // the record codec's encoding without "nameFold", in one organization.
  [[nodiscard]] berrors::Error Seed(std::int64_t n) const {
    const raw::CollectionPtr coll = conn_.raw.Collection(DBName(n), kCollection);
    bson_t all = BSON_INITIALIZER;
    bson_error_t error;
    const bool cleared = mongoc_collection_delete_many(coll.get(), &all, nullptr, nullptr, &error);
    bson_destroy(&all);
    if (!cleared) return berrors::Error::New(std::string("clearing: ") + error.message);
    const bson::ObjectID org = bson::ObjectID::New();
    for (std::int64_t from = 0; from < n;) {
      const auto count = static_cast<std::size_t>(std::min<std::int64_t>(kSeedBatch, n - from));
      std::vector<bson::Document> docs(count);
      std::vector<const bson_t*> ptrs;
      ptrs.reserve(count);
      for (std::size_t i = 0; i < count; ++i, ++from) {
        model::Tag tag = SampleTag(org, static_cast<int>(from));
        tag.SetID(bson::ObjectID::New());
        bson::Document full;
        if (berrors::Error err = tag.MarshalBSON(full)) return err;
        bson_copy_to_excluding_noinit(full.get(), docs[i].get(), model::kNameFoldKey.data(),
                                      nullptr);
        ptrs.push_back(docs[i].get());
      }
      if (!mongoc_collection_insert_many(coll.get(), ptrs.data(), ptrs.size(), nullptr, nullptr,
                                         &error)) {
        return berrors::Error::New("seeding " + std::to_string(n) + " tags: " + error.message);
      }
    }
    return {};
  }

 private:
  berrors::Error start() {
    if (berrors::Error err = conn_.Start()) return err;
    // The store's indexes, as a deployment has them: the reads of both ways are served by them.
    for (const std::int64_t n : sizes_) {
      const mongo::Database db = Database(n);
      if (conn_.External()) {
        if (berrors::Error err = db.Drop(bctx::Background())) return err;
      }
      auto [tags, err] =
          tagdb::Create(bctx::Background(), blog::Nop(),
                        std::make_shared<authtest::PolicyEnforcer>(), authtest::FakePolicyDB(), db);
      if (err) return err;
    }
    return {};
  }

  std::vector<std::int64_t> sizes_;
  bool started_ = false;
  berrors::Error start_err_;
  Connections conn_;
};

// The way set-up used to set the folded name: every tag lacking it read into memory (its
// identifier and name), then one conditional update per tag.
berrors::Result<std::int64_t> OneUpdatePerTag(const mongo::Database& db) {
  const bctx::Context ctx = bctx::Background();
  const mongo::Collection coll = db.Collection(kCollection);
  mongo::FindOptions opts;
  opts.projection = bson::MakeDocument({{"_id", 1}, {"name", 1}});
  opts.batch_size = 10000;
  auto [cursor, err] = coll.Find(
      ctx,
      bson::MakeDocument({{"organizationRef", bson::MakeDocument({{"$gte", bson::NilObjectID}})},
                          {"nameFold", bson::MakeDocument({{"$exists", false}})}}),
      opts);
  if (err) return {0, err};
  std::vector<std::pair<bson::ObjectID, std::string>> found;
  while (cursor.Next(ctx)) {
    model::Tag tag;
    if (berrors::Error decode = tag.UnmarshalBSON(cursor.Current())) return {0, decode};
    found.emplace_back(tag.ID, tag.Name);
  }
  berrors::Error iter_err = cursor.Err();
  (void)cursor.Close(ctx);
  if (iter_err) return {0, iter_err};
  std::int64_t changed = 0;
  for (const auto& [id, name] : found) {
    auto [matched, update_err] = coll.UpdateOne(
        ctx,
        bson::MakeDocument(
            {{"_id", id}, {"name", name}, {"nameFold", bson::MakeDocument({{"$exists", false}})}}),
        bson::MakeDocument({{"$set", bson::MakeDocument({{"nameFold", model::FoldName(name)}})}}));
    if (update_err) return {changed, update_err};
    changed += matched;
  }
  return {changed, {}};
}

enum class Way { kBatched, kPerTag, kSetUp };

const char* WayName(Way way) {
  switch (way) {
    case Way::kBatched:
      return "Migrate/batched";
    case Way::kPerTag:
      return "Migrate/per-tag";
    case Way::kSetUp:
      return "SetUp";
  }
  return "?";
}

void Measure(benchmark::State& state, MigrateEnv& env, Way way) {
  if (berrors::Error err = env.Start()) {
    state.SkipWithError(("server setup failed: " + err.Text()).c_str());
    return;
  }
  const std::int64_t n = state.range(0);
  for ([[maybe_unused]] auto _ : state) {
    state.PauseTiming();
    if (berrors::Error err = env.Seed(n)) {
      state.SkipWithError(("seeding failed: " + err.Text()).c_str());
      break;
    }
    const mongo::Database db = env.Database(n);
    const mongo::ClientStats before = env.Stats();
    const std::int64_t rss_before = StatusKB("VmRSS");
    ResetHighWaterMark();
    const std::int64_t heap_before = heap_live.load();
    heap_peak.store(heap_before);
    std::int64_t changed = 0;
    std::int64_t batches = 0;
    berrors::Error err;
    state.ResumeTiming();
    switch (way) {
      case Way::kBatched: {
        auto [result, migrate_err] = tagdb::Migrate(bctx::Background(), db);
        changed = result.Modified;
        batches = result.Batches;
        err = migrate_err;
        break;
      }
      case Way::kPerTag: {
        auto [modified, update_err] = OneUpdatePerTag(db);
        changed = modified;
        err = update_err;
        break;
      }
      case Way::kSetUp: {
        auto [tags, create_err] = tagdb::Create(bctx::Background(), blog::Nop(),
                                                std::make_shared<authtest::PolicyEnforcer>(),
                                                authtest::FakePolicyDB(), db);
        err = create_err;
        break;
      }
    }
    state.PauseTiming();
    const std::int64_t heap = heap_peak.load() - heap_before;
    const std::int64_t rss = StatusKB("VmHWM") - rss_before;
    const mongo::ClientStats after = env.Stats();
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    if (way != Way::kSetUp && changed != n) {
      state.SkipWithError(
          ("changed " + std::to_string(changed) + " of " + std::to_string(n) + " tags").c_str());
      break;
    }
    state.counters["round_trips"] = static_cast<double>(after.round_trips - before.round_trips);
    state.counters["bytes_sent"] = static_cast<double>(after.bytes_sent - before.bytes_sent);
    state.counters["bytes_received"] =
        static_cast<double>(after.bytes_received - before.bytes_received);
    state.counters["heap_peak_kB"] = static_cast<double>(heap) / 1024.0;
    state.counters["rss_growth_kB"] = static_cast<double>(rss);
    if (way == Way::kBatched) state.counters["batches"] = static_cast<double>(batches);
    state.ResumeTiming();
  }
}

// Google Benchmark's console output, then one Markdown table: per size, both ways side by
// side with their wall-time ratio, and set-up.
class MigrateReporter : public benchmark::ConsoleReporter {
 public:
  explicit MigrateReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        ++errors_;
        continue;
      }
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const std::int64_t n = std::stoll(run.run_name.args);
      Row& row = rows_[{run.run_name.function_name, n}];
      if (row.median && !median) continue;
      row.median = median;
      row.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      for (const auto& [name, counter] : run.counters) row.counters[name] = counter.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    std::vector<std::int64_t> sizes;
    for (const auto& [key, row] : rows_) {
      if (std::find(sizes.begin(), sizes.end(), key.second) == sizes.end()) {
        sizes.push_back(key.second);
      }
    }
    std::sort(sizes.begin(), sizes.end());
    out << "\n| N | way | wall | wall / per-tag | round trips | bytes sent | bytes received "
           "| heap peak | RSS high-water growth |\n"
        << "|---:|---|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const std::int64_t n : sizes) {
      const Row* per_tag = find(WayName(Way::kPerTag), n);
      for (const Way way : {Way::kBatched, Way::kPerTag, Way::kSetUp}) {
        const Row* row = find(WayName(way), n);
        if (row == nullptr) continue;
        char line[512];
        const std::string ratio = way == Way::kBatched && per_tag != nullptr && per_tag->seconds > 0
                                      ? Format("%.3fx", row->seconds / per_tag->seconds)
                                      : std::string(way == Way::kPerTag ? "1" : "");
        std::snprintf(
            line, sizeof line, "| %lld | %s | %s | %s | %.0f | %s | %s | %s | %s |\n",
            static_cast<long long>(n), WayName(way), Seconds(row->seconds).c_str(), ratio.c_str(),
            row->counter("round_trips"), Bytes(row->counter("bytes_sent")).c_str(),
            Bytes(row->counter("bytes_received")).c_str(), KB(row->counter("heap_peak_kB")).c_str(),
            KB(row->counter("rss_growth_kB")).c_str());
        out << line;
      }
    }
  }

  [[nodiscard]] int Errors() const { return errors_; }

 private:
  struct Row {
    bool median = false;
    double seconds = 0;
    std::map<std::string, double> counters;
    [[nodiscard]] double counter(const std::string& name) const {
      const auto it = counters.find(name);
      return it == counters.end() ? 0 : it->second;
    }
  };

  [[nodiscard]] const Row* find(const std::string& name, std::int64_t n) const {
    const auto it = rows_.find({name, n});
    return it == rows_.end() ? nullptr : &it->second;
  }

  template <class... Args>
  static std::string Format(const char* format, Args... args) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
  }
  static std::string Seconds(double s) {
    return s < 1 ? Format("%.1f ms", s * 1e3) : Format("%.2f s", s);
  }
  static std::string Bytes(double b) {
    if (b < 1e4) return Format("%.0f B", b);
    return b < 1e7 ? Format("%.1f kB", b / 1e3) : Format("%.2f MB", b / 1e6);
  }
  static std::string KB(double kb) {
    return kb < 10240 ? Format("%.0f kB", kb) : Format("%.1f MB", kb / 1024);
  }

  std::map<std::pair<std::string, std::int64_t>, Row> rows_;
  int errors_ = 0;
};

// Takes "--name=..." out of the arguments; its value, or nothing when it is absent.
std::optional<std::string> TakeFlag(int& argc, char** argv, std::string_view flag) {
  std::optional<std::string> value;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (!arg.starts_with(flag)) continue;
    value = std::string(arg.substr(flag.size()));
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
  }
  return value;
}

// A comma-separated list of positive sizes, or nothing when it does not parse.
std::optional<std::vector<std::int64_t>> ParseSizes(const std::string& list) {
  std::vector<std::int64_t> sizes;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string item = list.substr(start, comma - start);
    char* end = nullptr;
    const long long n = std::strtoll(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || n < 1) return std::nullopt;
    sizes.push_back(n);
    start = comma + 1;
  }
  return sizes;
}

int Run(int argc, char** argv) {
  std::vector<std::int64_t> sizes = {10000, 100000};
  if (const auto list = TakeFlag(argc, argv, "--sizes=")) {
    const auto parsed = ParseSizes(*list);
    if (!parsed) {
      std::fprintf(stderr, "--sizes takes a list of positive sizes, such as 10000,100000\n");
      return 1;
    }
    sizes = *parsed;
  }
  std::int64_t baseline = *std::max_element(sizes.begin(), sizes.end());
  if (const auto value = TakeFlag(argc, argv, "--baseline=")) {
    char* end = nullptr;
    baseline = std::strtoll(value->c_str(), &end, 10);
    if (value->empty() || *end != '\0' || baseline < 0) {
      std::fprintf(stderr, "--baseline takes a size, or 0 for no baseline\n");
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const char* term = std::getenv("TERM");  // NOLINT(concurrency-mt-unsafe)
  const bool tty = isatty(STDOUT_FILENO) != 0 && term != nullptr && std::strcmp(term, "dumb") != 0;
  MigrateReporter reporter(tty ? benchmark::ConsoleReporter::OO_Color
                               : benchmark::ConsoleReporter::OO_None);
  MigrateEnv env(sizes);
  for (const Way way : {Way::kBatched, Way::kPerTag, Way::kSetUp}) {
    if (way == Way::kPerTag && baseline < *std::min_element(sizes.begin(), sizes.end())) continue;
    auto* b = benchmark::RegisterBenchmark(
        WayName(way), [&env, way](benchmark::State& state) { Measure(state, env, way); });
    b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
    for (const std::int64_t n : sizes) {
      if (way != Way::kPerTag || n <= baseline) b->Arg(n);
    }
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return EndRun(env, reporter.Errors());
}

}  // namespace
}  // namespace tagstore::bench

int main(int argc, char** argv) {
  return tagstore::bench::GuardedMain(tagstore::bench::Run, argc, argv);
}
