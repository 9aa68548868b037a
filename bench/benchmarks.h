// The benchmark pairs: each measures one operation of the library ("ours") and the same work
// done with plain C driver and BSON calls ("raw"), under names "<Operation>/ours[/N]" and
// "<Operation>/raw[/N]".
#ifndef BENCH_BENCHMARKS_H_
#define BENCH_BENCHMARKS_H_

#include "bench/env.h"

namespace tagstore::bench {

// Server round trips against the run's one server: Insert, Get, List/N, TagsList/N and
// TagsAll/N (the protected and the plain listing of the tag store), and PatchETag/returned
// against PatchETag/read_again (a PATCH with If-Match answered with the new ETag: the write
// returns the tag, or the tag is read again), with their round trips and bytes as counters. The
// first of them to run starts the server through `env`; `env` must outlive the run.
void RegisterServerBenchmarks(Env& env);

// Pure CPU work, no server: Encode, Decode (a full tag through the record codec), Query and
// Patch (building a filter and an update document).
void RegisterCodecBenchmarks();

}  // namespace tagstore::bench

#endif  // BENCH_BENCHMARKS_H_
