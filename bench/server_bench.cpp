// Server round trips: the library's calls against raw C driver calls that send the same
// commands to the same server. Times are wall-clock: the server runs on this machine and its
// work is part of every round trip.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/benchmarks.h"
#include "bench/ops.h"

#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace tagstore::bench {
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

// Runs `op` once per iteration; the first failure ends the benchmark with its text.
template <class Op>
void Loop(benchmark::State& state, Env& env, std::int64_t items, Op op) {
  if (!Ready(state, env)) return;
  for ([[maybe_unused]] auto _ : state) {
    if (std::string err = op(); !err.empty()) {
      Fail(state, err);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * items);
}

void InsertOurs(benchmark::State& state, Env& env) {
  if (!Ready(state, env)) return;
  if (berrors::Error err = env.ClearInserts()) return Fail(state, err.Text());
  model::Tag tag = SampleTag(bson::ObjectID::New(), 1);
  Loop(state, env, 1, [&] { return ops::InsertOurs(env, tag); });
}

void InsertRaw(benchmark::State& state, Env& env) {
  if (!Ready(state, env)) return;
  if (berrors::Error err = env.ClearInserts()) return Fail(state, err.Text());
  raw::Tag tag = ToRaw(SampleTag(bson::ObjectID::New(), 1));
  Loop(state, env, 1, [&] { return ops::InsertRaw(env, tag); });
}

void CreateOurs(benchmark::State& state, Env& env) {
  if (!Ready(state, env)) return;
  if (berrors::Error err = env.ClearInserts()) return Fail(state, err.Text());
  model::Tag tag = SampleTag(bson::ObjectID::New(), 1);
  Loop(state, env, 1, [&] { return ops::CreateOurs(env, tag); });
}

void CreateRaw(benchmark::State& state, Env& env) {
  if (!Ready(state, env)) return;
  if (berrors::Error err = env.ClearInserts()) return Fail(state, err.Text());
  raw::Tag tag = ToRaw(SampleTag(bson::ObjectID::New(), 1));
  Loop(state, env, 1, [&] { return ops::CreateRaw(env, tag); });
}

void GetOurs(benchmark::State& state, Env& env) {
  Loop(state, env, 1, [&] { return ops::GetOurs(env); });
}

void GetRaw(benchmark::State& state, Env& env) {
  Loop(state, env, 1, [&] { return ops::GetRaw(env); });
}

void ListOurs(benchmark::State& state, Env& env) {
  const std::int64_t n = state.range(0);
  Loop(state, env, n, [&] { return ops::ListOurs(env, n); });
}

void ListRaw(benchmark::State& state, Env& env) {
  const std::int64_t n = state.range(0);
  Loop(state, env, n, [&] { return ops::ListRaw(env, n); });
}

void TagsListOurs(benchmark::State& state, Env& env) {
  const std::int64_t n = state.range(0);
  Loop(state, env, n, [&] { return ops::TagsListOurs(env, n); });
}

void TagsAllOurs(benchmark::State& state, Env& env) {
  const std::int64_t n = state.range(0);
  Loop(state, env, n, [&] { return ops::TagsAllOurs(env, n); });
}

void TagsListRaw(benchmark::State& state, Env& env) {
  const std::int64_t n = state.range(0);
  Loop(state, env, n, [&] { return ops::TagsListRaw(env, n); });
}

// A PATCH with If-Match answered with the new ETag, one way or the other, on one tag of the
// created tags' collection; each iteration takes the version the one before left. Counts the
// round trips and bytes of the library's client per iteration.
template <class Op>
void PatchETag(benchmark::State& state, Env& env, Op op) {
  if (!Ready(state, env)) return;
  model::Tag current = SampleTag(bson::ObjectID::New(), 1);
  if (berrors::Error err = env.CreateTags().Create(bctx::Background(), env.Account(),
                                                   current.OrganizationRef, current)) {
    return Fail(state, err.Text());
  }
  const mongo::ClientStats before = env.Conn().client.Stats();
  Loop(state, env, 1, [&] { return op(env, current); });
  const mongo::ClientStats after = env.Conn().client.Stats();
  const auto per = [&](std::uint64_t total) {
    return benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgIterations);
  };
  state.counters["round_trips"] = per(after.round_trips - before.round_trips);
  state.counters["bytes_sent"] = per(after.bytes_sent - before.bytes_sent);
  state.counters["bytes_received"] = per(after.bytes_received - before.bytes_received);
}

void PatchETagReturned(benchmark::State& state, Env& env) {
  PatchETag(state, env, ops::PatchReturnedOurs);
}

void PatchETagReadAgain(benchmark::State& state, Env& env) {
  PatchETag(state, env, ops::PatchReadAgainOurs);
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
  Register("Create/ours", CreateOurs, env, false);
  Register("Create/raw", CreateRaw, env, false);
  Register("Get/ours", GetOurs, env, false);
  Register("Get/raw", GetRaw, env, false);
  Register("List/ours", ListOurs, env, true);
  Register("List/raw", ListRaw, env, true);
  Register("TagsList/ours", TagsListOurs, env, true);
  Register("TagsList/raw", TagsListRaw, env, true);
  Register("TagsAll/ours", TagsAllOurs, env, true);
  Register("PatchETag/returned", PatchETagReturned, env, false);
  Register("PatchETag/read_again", PatchETagReadAgain, env, false);
}

}  // namespace tagstore::bench
