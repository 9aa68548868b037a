// Client instructions per operation, ours against raw: each pair of bench/ops.h runs a fixed
// number of times between callgrind client requests, so that `bench/instructions.sh` (which
// runs this under callgrind) can read one count per pair and side. Counted are the
// instructions of this process only; the server runs outside valgrind. Without valgrind the
// requests do nothing and the program just runs the operations.
//
//   tagstore_instructions [ITERATIONS]     (default 200)
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/env.h"
#include "bench/ops.h"

namespace tagstore::bench {
namespace {

struct Pair {
  std::string name;
  std::function<std::string()> ours;
  std::function<std::string()> raw;
};

// Runs `op` a few times untimed (connections, caches), then `iterations` times between a
// zeroing and a dump of callgrind's counters named `label`.
bool Count(const std::string& label, const std::function<std::string()>& op, int iterations) {
  for (int i = 0; i < 5; ++i) {
    if (std::string err = op(); !err.empty()) {
      std::fprintf(stderr, "%s: %s\n", label.c_str(), err.c_str());
      return false;
    }
  }
  CALLGRIND_ZERO_STATS;
  for (int i = 0; i < iterations; ++i) {
    if (std::string err = op(); !err.empty()) {
      std::fprintf(stderr, "%s: %s\n", label.c_str(), err.c_str());
      return false;
    }
  }
  CALLGRIND_DUMP_STATS_AT(label.c_str());
  return true;
}

int Run(int iterations) {
  bench::Env env;
  if (berrors::Error err = env.Start()) {
    std::fprintf(stderr, "server setup failed: %s\n", err.Text().c_str());
    return 1;
  }
  model::Tag tag = bench::SampleTag(bson::ObjectID::New(), 1);
  bench::raw::Tag raw_tag = bench::ToRaw(tag);
  model::Tag created = tag;
  bench::raw::Tag raw_created = raw_tag;
  model::Tag stored = tag;  // as read back: identifier and timestamps set
  stored.SetID(bson::ObjectID::New());
  stored.Update();
  const bench::raw::Tag raw_stored = bench::ToRaw(stored);
  const bson::ObjectID org = bson::ObjectID::New();
  const bson_oid_t raw_org = bench::raw::ToOid(org);
  const std::vector<Pair> pairs = {
      {"Get", [&] { return bench::ops::GetOurs(env); }, [&] { return bench::ops::GetRaw(env); }},
      {"Insert", [&] { return bench::ops::InsertOurs(env, tag); },
       [&] { return bench::ops::InsertRaw(env, raw_tag); }},
      {"Create", [&] { return bench::ops::CreateOurs(env, created); },
       [&] { return bench::ops::CreateRaw(env, raw_created); }},
      {"List/100", [&] { return bench::ops::ListOurs(env, 100); },
       [&] { return bench::ops::ListRaw(env, 100); }},
      {"TagsList/100", [&] { return bench::ops::TagsListOurs(env, 100); },
       [&] { return bench::ops::TagsListRaw(env, 100); }},
      {"Encode", [&] { return bench::ops::EncodeOurs(stored); },
       [&] {
         bench::ops::EncodeRaw(raw_stored);
         return std::string();
       }},
      {"Query",
       [&] {
         bench::ops::QueryOurs(org);
         return std::string();
       },
       [&] {
         bench::ops::QueryRaw(raw_org);
         return std::string();
       }},
      {"Patch",
       [] {
         bench::ops::PatchOurs();
         return std::string();
       },
       [] {
         bench::ops::PatchRaw();
         return std::string();
       }},
  };
  for (const Pair& pair : pairs) {
    if (!Count(pair.name + "/ours", pair.ours, iterations) ||
        !Count(pair.name + "/raw", pair.raw, iterations)) {
      return 1;
    }
  }
  std::printf("iterations %d\n", iterations);
  if (berrors::Error err = env.Terminate()) {
    std::fprintf(stderr, "server teardown failed: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tagstore::bench

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 200;
  if (iterations <= 0) {
    std::fprintf(stderr, "usage: %s [ITERATIONS > 0]\n", argv[0]);
    return 2;
  }
  return tagstore::bench::Run(iterations);
}
