// Pure CPU work, no server: a full tag through the record codec against hand-written
// bson_append_* / bson_iter code, and the query and patch builders against the same documents
// appended by hand.
#include <benchmark/benchmark.h>

#include "bench/benchmarks.h"
#include "bench/ops.h"

#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace tagstore::bench {
namespace {

// A stored tag: every field set, identifier and timestamps included.
model::Tag StoredTag() {
  model::Tag tag = SampleTag(bson::ObjectID::New(), 7);
  tag.SetID(bson::ObjectID::New());
  return tag;
}

void EncodeOurs(benchmark::State& state) {
  // The tag is built before the loop, so only the encoding is timed.
  const model::Tag tag = StoredTag();
  std::size_t bytes = 0;
  for ([[maybe_unused]] auto _ : state) {
    bson::Document doc;
    if (berrors::Error err = tag.MarshalBSON(doc)) {
      state.SkipWithError(err.Text().c_str());
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
    bytes = doc.get()->len;
    // Keeps the compiler from discarding a document that nothing else reads.
    benchmark::DoNotOptimize(doc.get());
  }
  // Throughput is the size of one document times the iterations: 1000 iterations over 200 bytes
  // would report 200000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void EncodeRaw(benchmark::State& state) {
  // The conversion to the plain struct also stays outside the timed loop.
  const raw::Tag tag = ToRaw(StoredTag());
  std::size_t bytes = 0;
  for ([[maybe_unused]] auto _ : state) {
    // A new document is allocated and destroyed in each iteration, to match the fresh
    // bson::Document on the other side of the pair.
    bson_t* doc = bson_new();
    raw::AppendTag(tag, doc);
    bytes = doc->len;
    benchmark::DoNotOptimize(doc);
    bson_destroy(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void DecodeOurs(benchmark::State& state) {
  bson::Document doc;
  // Encodes one document up front as the input of every iteration; if that fails, the benchmark is
  // skipped before its loop starts.
  if (berrors::Error err = StoredTag().MarshalBSON(doc)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  for ([[maybe_unused]] auto _ : state) {
    // A fresh tag per iteration means that no decode can reuse strings or fields filled by the one
    // before, so construction and destruction are part of the measured time.
    model::Tag tag;
    if (berrors::Error err = tag.UnmarshalBSON(doc.view())) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(tag.Name.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.get()->len));
}

void DecodeRaw(benchmark::State& state) {
  bson::Document doc;
  // The input comes from the library's own encoder here too, so both decoders read the same
  // document layout and the pair differs only in the decoding.
  if (berrors::Error err = StoredTag().MarshalBSON(doc)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  for ([[maybe_unused]] auto _ : state) {
    raw::Tag tag;
    if (!raw::DecodeTag(doc.get(), tag)) {
      state.SkipWithError("document does not decode");
      break;
    }
    benchmark::DoNotOptimize(tag.name.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.get()->len));
}

void QueryOurs(benchmark::State& state) {
  const bson::ObjectID org = bson::ObjectID::New();
  // The measured work lives in ops; the identifier is made once, so generating it is not timed.
  for ([[maybe_unused]] auto _ : state) ops::QueryOurs(org);
}

void QueryRaw(benchmark::State& state) {
  // Converted to the driver's type before the loop, so the raw side does not pay for the
  // conversion.
  const bson_oid_t org = raw::ToOid(bson::ObjectID::New());
  for ([[maybe_unused]] auto _ : state) ops::QueryRaw(org);
}

void PatchOurs(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) ops::PatchOurs();
}

void PatchRaw(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) ops::PatchRaw();
}

}  // namespace

// Must run before the benchmarks are started, because only registered ones are run. The part
// before the slash pairs the two sides, so a name filter such as "Decode" selects both.
void RegisterCodecBenchmarks() {
  benchmark::RegisterBenchmark("Encode/ours", EncodeOurs);
  benchmark::RegisterBenchmark("Encode/raw", EncodeRaw);
  benchmark::RegisterBenchmark("Decode/ours", DecodeOurs);
  benchmark::RegisterBenchmark("Decode/raw", DecodeRaw);
  benchmark::RegisterBenchmark("Query/ours", QueryOurs);
  benchmark::RegisterBenchmark("Query/raw", QueryRaw);
  benchmark::RegisterBenchmark("Patch/ours", PatchOurs);
  benchmark::RegisterBenchmark("Patch/raw", PatchRaw);
}

}  // namespace tagstore::bench
