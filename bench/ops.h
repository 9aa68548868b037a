// One iteration of each benchmarked operation, for the library ("ours") and for plain C driver
// and BSON calls doing the same work ("raw"). The timed benchmarks and the instruction counts
// run exactly these.
#ifndef BENCH_OPS_H_
#define BENCH_OPS_H_

#include <cstdint>
#include <string>

#include "bench/env.h"
#include "bench/raw.h"

namespace tagstore::bench::ops {

// Server round trips. Each returns what went wrong, or an empty text on success.

// Inserts `tag` under a new identity.
[[nodiscard]] std::string InsertOurs(const Env& env, model::Tag& tag);
[[nodiscard]] std::string InsertRaw(const Env& env, raw::Tag& tag);

// Creates `tag` under a new identity through the tag store (the access check, the stamps and
// the insert), and inserts it by hand into the same collection.
[[nodiscard]] std::string CreateOurs(const Env& env, model::Tag& tag);
[[nodiscard]] std::string CreateRaw(const Env& env, raw::Tag& tag);

// Reads the stored tag by identifier and decodes it.
[[nodiscard]] std::string GetOurs(const Env& env);
[[nodiscard]] std::string GetRaw(const Env& env);

// Lists the `n` tags of one organization (the plain listing) and decodes them.
[[nodiscard]] std::string ListOurs(const Env& env, std::int64_t n);
[[nodiscard]] std::string ListRaw(const Env& env, std::int64_t n);

// The tag store's protected listing of an organization's `n` tags, and its round trips by
// hand (the projected permission listing, then the tags by identifier); TagsAllOurs is the
// tag store's plain listing of the same tags.
[[nodiscard]] std::string TagsListOurs(const Env& env, std::int64_t n);
[[nodiscard]] std::string TagsListRaw(const Env& env, std::int64_t n);
[[nodiscard]] std::string TagsAllOurs(const Env& env, std::int64_t n);

// A PATCH that answers with the tag's new ETag, through the tag store and conditioned on the
// version `current` holds, which becomes the version the write made: the patch returning the
// tag (a check and a find-and-modify), or the patch followed by a read of the tag, as a
// service had to before writes returned what they stored.
[[nodiscard]] std::string PatchReturnedOurs(const Env& env, model::Tag& current);
[[nodiscard]] std::string PatchReadAgainOurs(const Env& env, model::Tag& current);

// Pure CPU work: a tag's document (the record codec's, folded name included, against the
// same fields appended by hand), an organization filter, and an update document of two "$set"s and
// the modification time.
[[nodiscard]] std::string EncodeOurs(const model::Tag& tag);
void EncodeRaw(const raw::Tag& tag);
void QueryOurs(const bson::ObjectID& org);
void QueryRaw(const bson_oid_t& org);
void PatchOurs();
void PatchRaw();

}  // namespace tagstore::bench::ops

#endif  // BENCH_OPS_H_
