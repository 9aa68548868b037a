// The timeout benchmark: what a call that its deadline ends costs the calls after it. Each
// round makes one read that ends at its deadline (1 ms, over a query the server needs longer
// for), then times one quick read with a generous deadline (10 s): that next call's latency is
// what a service answering within a few milliseconds feels. The same quick read without the
// timed-out one before it is the undisturbed figure; a neighbour thread reading while another
// thread times out a read every few milliseconds shows what the timeouts cost the rest of the
// service. The machine's own load shows in the tails: the client, the server and the slow
// query that the server goes on with past the deadline share its cores.
//
// Each benchmark reports the latency of the quick reads in milliseconds (p50, p90, max, over
// every round) and what the driver did per round: connections opened, servers lost (marked
// unknown, so that calls wait for the next check of the server), and calls that waited for a
// server to select.
//
// Flags besides Google Benchmark's: --rounds=N rounds per benchmark (200 by default);
// --slow-docs=N the documents the slow query sorts (3,000 by default).
// Exit status: 0 when every benchmark ran; 1 when the server could not be set up, a benchmark
// failed, or an argument was not understood.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/errors.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/client.h"
#include "bench/env.h"

// bson_t is over-aligned; a vector of pointers to it needs no alignment of its own.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace tagstore::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::int64_t g_rounds = 200;
std::int64_t g_slow_docs = 3000;
std::int64_t g_settle_ms = 0;

constexpr milliseconds kShort(1);
constexpr std::chrono::seconds kLong(10);

// The server of the run: a collection of g_slow_docs documents that the slow read sorts on an
// unindexed key, and one document that the quick read finds by its identifier.
class TimeoutEnv {
 public:
  TimeoutEnv() = default;
  TimeoutEnv(const TimeoutEnv&) = delete;
  TimeoutEnv& operator=(const TimeoutEnv&) = delete;
  ~TimeoutEnv() { (void)Terminate(); }

  [[nodiscard]] berrors::Error Start() {
    if (started_) return start_err_;
    started_ = true;
    start_err_ = start();
    return start_err_;
  }

  berrors::Error Terminate() {
    if (!started_) return {};
    started_ = false;
    return conn_.Terminate({kDatabase});
  }

  [[nodiscard]] const std::string& Description() const noexcept { return conn_.description; }
  [[nodiscard]] const berrors::Error& StartError() const noexcept { return start_err_; }
  [[nodiscard]] const Connections& Conn() const noexcept { return conn_; }

  // A read that the server needs longer than kShort for: every document, sorted by a key
  // without an index.
  [[nodiscard]] berrors::Error SlowRead(const bctx::Context& ctx) const {
    mongo::FindOptions opts;
    opts.sort = bson::MakeDocument({{"r", -1}});
    opts.limit = 1;
    auto [cursor, err] = slow_.Find(ctx, bson::Document(), opts);
    if (err) return err;
    while (cursor.Next(ctx)) {
    }
    berrors::Error iter_err = cursor.Err();
    (void)cursor.Close(ctx);
    return iter_err;
  }

  // A read the server answers at once: one document by its identifier.
  [[nodiscard]] berrors::Error QuickRead(const bctx::Context& ctx) const {
    bson::Document out;
    return quick_.FindOne(ctx, bson::MakeDocument({{"_id", 1}}), out);
  }

  [[nodiscard]] mongo::ClientStats Stats() const { return conn_.client.Stats(); }

 private:
  static constexpr const char* kDatabase = "bench_timeouts";

  [[nodiscard]] berrors::Error start() {
    if (berrors::Error err = conn_.Start()) return err;
    const mongo::Database db = conn_.client.Database(kDatabase);
    slow_ = db.Collection("slow");
    quick_ = db.Collection("quick");
    const bctx::Context ctx = bctx::Background();
    if (berrors::Error err = db.Drop(ctx)) return err;
    if (berrors::Error err = quick_.InsertOne(ctx, bson::MakeDocument({{"_id", 1}}))) return err;
    // Seeded in batches through the baseline's client: a bulk insert is not the library's.
    raw::CollectionPtr raw = conn_.raw.Collection(kDatabase, "slow");
    std::vector<bson_t*> batch;
    const auto flush = [&]() -> berrors::Error {
      bson_error_t error{};
      const bool ok = batch.empty() || mongoc_collection_insert_many(
                                           raw.get(), const_cast<const bson_t**>(batch.data()),
                                           batch.size(), nullptr, nullptr, &error);
      for (bson_t* doc : batch) bson_destroy(doc);
      batch.clear();
      return ok ? berrors::Error() : berrors::Error::New(std::string("seeding: ") + error.message);
    };
    for (std::int64_t i = 0; i < g_slow_docs; ++i) {
      batch.push_back(BCON_NEW("n", BCON_INT64(i), "r", BCON_INT64((i * 7919) % g_slow_docs), "pad",
                               BCON_UTF8("0123456789abcdef0123456789abcdef")));
      if (batch.size() == 500) {
        if (berrors::Error err = flush()) return err;
      }
    }
    if (berrors::Error err = flush()) return err;
    // The slow read must end at its deadline, or the benchmark measures nothing.
    if (berrors::Error err = SlowRead(bctx::WithTimeout(ctx, kShort));
        !berrors::Is(err, bctx::DeadlineExceeded)) {
      return berrors::Error::New("the slow read did not end at its 1 ms deadline (" +
                                 (err ? err.Text() : std::string("it succeeded")) +
                                 "): raise --slow-docs");
    }
    return {};
  }

  bool started_ = false;
  berrors::Error start_err_;
  Connections conn_;
  mongo::Collection slow_;
  mongo::Collection quick_;
};

TimeoutEnv& Env() {
  static TimeoutEnv env;
  return env;
}

// The latencies of a benchmark's quick reads and the driver's work over its rounds, reported
// as the benchmark's counters.
class Recorder {
 public:
  explicit Recorder(const TimeoutEnv& env) : env_(env), before_(env.Stats()) {}

  // Runs the quick read and records how long it took; false (and the benchmark skips with
  // the error) when it failed.
  [[nodiscard]] bool TimeQuickRead(benchmark::State& state) {
    const auto start = Clock::now();
    const berrors::Error err = env_.QuickRead(bctx::WithTimeout(bctx::Background(), kLong));
    latencies_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (err) state.SkipWithError(("quick read: " + err.Text()).c_str());
    return !err;
  }

  void Report(benchmark::State& state) {
    if (latencies_.empty()) return;
    std::sort(latencies_.begin(), latencies_.end());
    const auto at = [&](double q) {
      return latencies_[std::min(
          latencies_.size() - 1,
          static_cast<std::size_t>(q * static_cast<double>(latencies_.size())))];
    };
    state.counters["p50_ms"] = at(0.5);
    state.counters["p90_ms"] = at(0.9);
    state.counters["max_ms"] = latencies_.back();
    const mongo::ClientStats after = env_.Stats();
    const auto per_round = [&](std::uint64_t delta) {
      return benchmark::Counter(static_cast<double>(delta), benchmark::Counter::kAvgIterations);
    };
    state.counters["opened"] = per_round(after.connections_opened - before_.connections_opened);
    state.counters["lost"] = per_round(after.servers_lost - before_.servers_lost);
    state.counters["waits"] = per_round(after.selection_waits - before_.selection_waits);
  }

 private:
  const TimeoutEnv& env_;
  mongo::ClientStats before_;
  std::vector<double> latencies_;
};

bool Started(benchmark::State& state) {
  if (berrors::Error err = Env().Start()) {
    state.SkipWithError(("server setup failed: " + err.Text()).c_str());
    return false;
  }
  return true;
}

// The quick read alone.
void Undisturbed(benchmark::State& state) {
  if (!Started(state)) return;
  Recorder recorder(Env());
  for ([[maybe_unused]] auto _ : state) {
    if (!recorder.TimeQuickRead(state)) break;
  }
  recorder.Report(state);
}

// The quick read right after a read that its deadline ended, on the same thread.
void NextAfterTimeout(benchmark::State& state) {
  if (!Started(state)) return;
  Recorder recorder(Env());
  for ([[maybe_unused]] auto _ : state) {
    const berrors::Error slow = Env().SlowRead(bctx::WithTimeout(bctx::Background(), kShort));
    if (!berrors::Is(slow, bctx::DeadlineExceeded)) {
      state.SkipWithError(("the slow read did not time out: " + slow.Text()).c_str());
      break;
    }
    if (g_settle_ms > 0) std::this_thread::sleep_for(milliseconds(g_settle_ms));
    if (!recorder.TimeQuickRead(state)) break;
  }
  recorder.Report(state);
}

// The quick read on this thread while a neighbour thread makes a read that its deadline ends
// every few milliseconds.
void NeighbourOfTimeouts(benchmark::State& state) {
  if (!Started(state)) return;
  std::atomic<bool> stop{false};
  std::thread neighbour([&stop] {
    while (!stop.load()) {
      (void)Env().SlowRead(bctx::WithTimeout(bctx::Background(), kShort));
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  Recorder recorder(Env());
  for ([[maybe_unused]] auto _ : state) {
    if (!recorder.TimeQuickRead(state)) break;
    std::this_thread::sleep_for(milliseconds(2));  // a request every few milliseconds
  }
  stop.store(true);
  neighbour.join();
  recorder.Report(state);
}

bool ParseFlag(std::string_view arg, std::string_view name, std::int64_t& out) {
  if (arg.substr(0, name.size()) != name) return false;
  out = std::strtoll(std::string(arg.substr(name.size())).c_str(), nullptr, 10);
  return true;
}

int Run(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (!ParseFlag(arg, "--rounds=", g_rounds) && !ParseFlag(arg, "--slow-docs=", g_slow_docs) &&
        !ParseFlag(arg, "--settle-ms=", g_settle_ms)) {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 1;
    }
  }
  if (g_rounds <= 0 || g_slow_docs <= 0) {
    std::fprintf(stderr, "--rounds and --slow-docs take a positive number\n");
    return 1;
  }
  for (const auto& [name, fn] :
       {std::pair{"Undisturbed", &Undisturbed}, std::pair{"NextAfterTimeout", &NextAfterTimeout},
        std::pair{"NeighbourOfTimeouts", &NeighbourOfTimeouts}}) {
    benchmark::RegisterBenchmark(name, [fn](benchmark::State& state) { fn(state); })
        ->Iterations(g_rounds)
        ->Unit(benchmark::kMillisecond);
  }
  struct Failures : benchmark::ConsoleReporter {
    int failed = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const Run& run : runs) failed += run.error_occurred ? 1 : 0;
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return EndRun(Env(), reporter.failed);
}

}  // namespace
}  // namespace tagstore::bench

int main(int argc, char** argv) {
  return tagstore::bench::GuardedMain(tagstore::bench::Run, argc, argv);
}
