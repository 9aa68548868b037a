// Migrate: brings the tags that an earlier version stored up to what this version stores with
// each tag (today: the folded name, "nameFold", that searches by name read). An operator's step,
// run from a shell with tagstore-migrate or from a program with Migrate, once the last writer of
// the earlier version is gone; a service's start (Create) only says whether it is needed.
#ifndef API_PKG_DB_INTERNAL_MONGO_TAGDB_MIGRATE_H_
#define API_PKG_DB_INTERNAL_MONGO_TAGDB_MIGRATE_H_

#include <cstdint>
#include <functional>
#include <optional>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/mongo/bson/objectid.h"
#include "api/pkg/mongo/client.h"

namespace tagstore::tagdb {

// How far a migration has come; reported after each batch.
struct MigrateProgress {
  // Tags examined so far.
  std::int64_t Done = 0;
  // Tags to examine, as counted when the migration started (never below Done: tags that
  // writers added since raise it).
  std::int64_t EstimatedTotal = 0;
};

struct MigrateOptions {
  // The most tags a batch reads: each batch is one read and at most one bulk write, so N tags
  // to change take about 2 * N / BatchSize round trips. In [1, 10000].
  std::int64_t BatchSize = 1000;
  // Examines and counts what a migration would change, and writes nothing.
  bool DryRun = false;
  // Also examines the tags that have a folded name, and sets it again on those whose name it
  // does not match: tags renamed by an earlier version after an earlier migration. Reads every
  // tag; without it, only the tags that lack the folded name are read.
  bool Recheck = false;
  // Starts after this identifier (a previous result's ResumeAfter): the tags up to it are not
  // read again. From the first tag when absent. Resuming without it is correct too, since a
  // migrated tag is not read again; it only costs the server a longer first read.
  std::optional<bson::ObjectID> StartAfter{};
  // Called after each batch, on the calling thread; may cancel the migration's context, which
  // then ends before the next batch.
  std::function<void(const MigrateProgress&)> OnProgress{};
};

// What a migration did, also when it ended early.
struct MigrateResult {
  // Tags to examine, counted at the start (see MigrateProgress).
  std::int64_t EstimatedTotal = 0;
  // Tags read.
  std::int64_t Examined = 0;
  // Of those, tags whose folded name was missing (or, rechecked, did not match the name): the
  // tags the migration changed, or would change in a dry run.
  std::int64_t Outdated = 0;
  // Tags changed; none in a dry run. An outdated tag that was not changed was written by
  // someone else between the read and the write: this version's writers set the folded name
  // themselves, and a tag that an earlier version changed is left for the next run.
  std::int64_t Modified = 0;
  // Tags left alone: a stored name that is not a text.
  std::int64_t Skipped = 0;
  // Batches done: each one read and at most one bulk write.
  std::int64_t Batches = 0;
  // The identifier up to which every tag has been examined and, unless in a dry run, changed
  // where needed: StartAfter for a run that resumes from here. Absent when nothing was read.
  std::optional<bson::ObjectID> ResumeAfter{};
  // Whether the migration reached the last tag (a tag that a writer of the earlier version
  // stores later is left for another run).
  bool Complete = false;
};

// Sets the folded name on every tag of `db`'s collection "tags" that lacks it (with
// options.Recheck: on every tag whose folded name does not match its name), from the name as
// stored, in batches in identifier order. Each tag is written only while its name and folded
// name are still as read, so a tag renamed meanwhile never gets a folded name of its old name;
// "updatedAt" and every other key are left alone. Idempotent: a second run finds nothing to do.
// Memory stays bounded by one batch. Runs in `ctx`: its deadline bounds every call, and a
// context that ends stops the migration before the next batch, with the context's error and
// the result so far (see ResumeAfter). Costs one count at the start, then about two round
// trips a batch. Bad options (a batch size outside [1, 10000]) are refused with ErrInvalidArg
// before any round trip. A database without tags has nothing to migrate.
[[nodiscard]] berrors::Result<MigrateResult> Migrate(const bctx::Context& ctx,
                                                     const mongo::Database& db,
                                                     const MigrateOptions& options = {});

}  // namespace tagstore::tagdb

#endif  // API_PKG_DB_INTERNAL_MONGO_TAGDB_MIGRATE_H_
