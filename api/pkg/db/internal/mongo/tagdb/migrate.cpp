#include "api/pkg/db/internal/mongo/tagdb/migrate.h"

#include <algorithm>
#include <string>

#include "api/pkg/db/internal/mongo/repositoryimp/repository.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/model/tag.h"

namespace tagstore::tagdb {

berrors::Result<MigrateResult> Migrate(const bctx::Context& ctx, const mongo::Database& db,
                                       const MigrateOptions& options) {
  MigrateResult result;
  if (options.BatchSize < 1 || options.BatchSize > repository::DeriveStep::kMaxLimit) {
    return {result, berrors::InvalidArgument("a migration's batch size must be in [1, " +
                                             std::to_string(repository::DeriveStep::kMaxLimit) +
                                             "], not " + std::to_string(options.BatchSize))};
  }
  const repositoryimp::MongoRepository repo(db.Collection("tags"), model::Tag::DerivedKeys());
  // Every organization, as a range (an identifier is never below the nil one): the tags this
  // store wrote, and a bound that the organization indexes serve for the count.
  auto scope = repository::Query();
  scope.Comparison(repository::OrgField(), builder::kGte, bson::NilObjectID);

  auto counted = repository::Query();
  counted.And({scope});
  if (options.StartAfter) {
    counted.Comparison(repository::IDField(), builder::kGt, *options.StartAfter);
  }
  auto [estimate, count_err] =
      options.Recheck ? repo.Count(ctx, counted) : repo.CountMissingDerivedKeys(ctx, counted, 0);
  if (count_err) return {result, count_err};
  result.EstimatedTotal = estimate;

  repository::DeriveStep step;
  step.After = options.StartAfter;
  step.Limit = options.BatchSize;
  step.Recheck = options.Recheck;
  step.DryRun = options.DryRun;
  result.ResumeAfter = options.StartAfter;
  for (;;) {
    if (berrors::Error ended = ctx.Err()) return {result, ended};
    auto [done, err] = repo.DeriveKeys(ctx, scope, step);
    result.Examined += done.Examined;
    result.Outdated += done.Outdated;
    result.Modified += done.Modified;
    result.Skipped += done.Skipped;
    // A batch whose write failed is not behind ResumeAfter: a run from there reads it again.
    if (err) return {result, err};
    ++result.Batches;
    if (done.Last) step.After = result.ResumeAfter = done.Last;
    if (options.OnProgress) {
      options.OnProgress(
          MigrateProgress{.Done = result.Examined,
                          .EstimatedTotal = std::max(result.EstimatedTotal, result.Examined)});
    }
    if (done.End) break;
  }
  result.Complete = true;
  return {result, {}};
}

}  // namespace tagstore::tagdb
