// Pipeline: the stages of an aggregation, built by chained calls.
#ifndef API_PKG_DB_REPOSITORY_BUILDER_PIPELINE_H_
#define API_PKG_DB_REPOSITORY_BUILDER_PIPELINE_H_

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/db/repository/builder/accumulator.h"
#include "api/pkg/db/repository/builder/alias.h"
#include "api/pkg/db/repository/builder/field.h"
#include "api/pkg/db/repository/builder/projection.h"
#include "api/pkg/db/repository/builder/query.h"
#include "api/pkg/db/repository/builder/unwind.h"
#include "api/pkg/mongo/bson/document.h"

namespace tagstore::builder {

// Each operation appends one stage and returns the pipeline. A stage takes what its
// arguments build at the time of the call; later changes to them do not reach the pipeline.
// A stage with an argument that BSON cannot hold is not recorded: see Err.
class Pipeline {
 public:
  // Variables of a $lookup with a pipeline: name -> field of the local document.
  using LookupVariables = std::map<std::string, std::reference_wrapper<const Field>, std::less<>>;

  virtual ~Pipeline() = default;

  // The stages, as an array document ("0", "1", ...) of single-key stage documents.
  [[nodiscard]] virtual bson::Document Build() const = 0;

  // The first stage argument this pipeline could not take (ErrInvalidArg): a path, name,
  // string or pattern that BSON cannot hold (NUL in a path, name or pattern, text that is
  // not well-formed UTF-8), a query or pipeline that has an error of its own, or a
  // group key, accumulator or projection that builds to an empty document; success when
  // there is none. It stays once set. Build leaves the refused stage out, so a repository
  // refuses to run a pipeline with an error.
  [[nodiscard]] virtual berrors::Error Err() const = 0;

  // {"$count": path}
  virtual Pipeline& Count(const Field& field) = 0;

  // {"$group": {"_id": groupBy, <accumulators>...}}
  virtual Pipeline& Group(
      const Alias& groupBy,
      std::initializer_list<std::reference_wrapper<const GroupAccumulator>> accumulators) = 0;

  // {"$lookup": {"from", "localField", "foreignField", "as"}}
  virtual Pipeline& Lookup(std::string_view from, const Field& localField,
                           const Field& foreignField, const Field& as) = 0;

  // {"$lookup": {"from", "let": {name: "$path"}, "pipeline": [...], "as"}}
  virtual Pipeline& LookupWithPipeline(std::string_view from, const LookupVariables& let,
                                       const Pipeline& pipeline, const Field& as) = 0;

  // {"$match": the query's filter document}
  virtual Pipeline& Match(const Query& query) = 0;

  // {"$project": <the elements of every projection, in order>}
  virtual Pipeline& Project(
      std::initializer_list<std::reference_wrapper<const Projection>> projections) = 0;

  // {"$unwind": {"path": "$path", ...options}}
  virtual Pipeline& Unwind(const Field& field, std::initializer_list<UnwindOption> options) = 0;

 protected:
  Pipeline() = default;
  Pipeline(const Pipeline&) = default;
  Pipeline(Pipeline&&) = default;
  Pipeline& operator=(const Pipeline&) = default;
  Pipeline& operator=(Pipeline&&) = default;
};

}  // namespace tagstore::builder

#endif  // API_PKG_DB_REPOSITORY_BUILDER_PIPELINE_H_
