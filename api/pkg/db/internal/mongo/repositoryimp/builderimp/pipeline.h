// PipelineImp and the pieces of its stages: aliases, group accumulators and projections.
// A piece whose name, path or value BSON cannot hold builds to an empty document, and its
// Err() says why; a pipeline refuses it with that error (see builder::Pipeline::Err).
#ifndef API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_BUILDERIMP_PIPELINE_H_
#define API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_BUILDERIMP_PIPELINE_H_

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/db/repository/builder/accumulator.h"
#include "api/pkg/db/repository/builder/alias.h"
#include "api/pkg/db/repository/builder/field.h"
#include "api/pkg/db/repository/builder/operators.h"
#include "api/pkg/db/repository/builder/pipeline.h"
#include "api/pkg/db/repository/builder/projection.h"
#include "api/pkg/db/repository/builder/query.h"
#include "api/pkg/db/repository/builder/unwind.h"
#include "api/pkg/mongo/bson/document.h"
#include "api/pkg/mongo/bson/value.h"

namespace tagstore::builderimp {

// A field under a new name: builds to {name: "$path"}.
class AliasImp final : public builder::Alias {
 public:
  AliasImp(std::string name, const builder::Field& field);

  [[nodiscard]] bson::Document Build() const override;
  [[nodiscard]] std::unique_ptr<builder::Field> Field() const override;
  [[nodiscard]] berrors::Error Err() const override;

 private:
  std::string name_;
  std::string path_;
};

[[nodiscard]] AliasImp NewAliasImp(std::string name, const builder::Field& field);

// A computed group field: builds to {name: {op: expression}}.
class AccumulatorImp final : public builder::GroupAccumulator {
 public:
  AccumulatorImp(std::string name, builder::MongoOperation op, bson::Value expression);

  [[nodiscard]] bson::Document Build() const override;
  [[nodiscard]] berrors::Error Err() const override;

 private:
  std::string name_;
  builder::MongoOperation op_;
  bson::Value expression_;
  berrors::Error refused_;  // made from a path that BSON cannot hold

  friend AccumulatorImp NewAccumulatorImp(std::string name, builder::MongoOperation op,
                                          const builder::Field& field);
};

// {name: {op: "$path"}}, e.g. the sum of a field.
[[nodiscard]] AccumulatorImp NewAccumulatorImp(std::string name, builder::MongoOperation op,
                                               const builder::Field& field);
// {name: {op: expression}}, e.g. {"count": {"$sum": 1}}.
[[nodiscard]] AccumulatorImp NewAccumulatorImp(std::string name, builder::MongoOperation op,
                                               bson::Value expression);

// The elements a projection contributes to a $project stage.
class ProjectionImp final : public builder::Projection {
 public:
  // `refused`: why `elements` is empty, when it is.
  explicit ProjectionImp(bson::Document elements, berrors::Error refused = {})
      : elements_(std::move(elements)), refused_(std::move(refused)) {}

  [[nodiscard]] bson::Document Build() const override { return elements_; }
  [[nodiscard]] berrors::Error Err() const override { return refused_; }

 private:
  bson::Document elements_;
  berrors::Error refused_;
};

// {path: 1}
[[nodiscard]] ProjectionImp NewIncludeProjection(const builder::Field& field);
// {path: 0}
[[nodiscard]] ProjectionImp NewExcludeProjection(const builder::Field& field);
// {name: "$path"}: the aliased field under its new name.
[[nodiscard]] ProjectionImp NewAliasProjection(const builder::Alias& alias);

// A value type holding the stages built so far. Stage arguments are checked when the stage is
// added; a refused stage is left out and its error kept as Err.
class PipelineImp final : public builder::Pipeline {
 public:
  PipelineImp() = default;

  [[nodiscard]] bson::Document Build() const override;
  [[nodiscard]] berrors::Error Err() const override { return err_; }
  PipelineImp& Count(const builder::Field& field) override;
  PipelineImp& Group(const builder::Alias& groupBy,
                     std::initializer_list<std::reference_wrapper<const builder::GroupAccumulator>>
                         accumulators) override;
  PipelineImp& Lookup(std::string_view from, const builder::Field& localField,
                      const builder::Field& foreignField, const builder::Field& as) override;
  PipelineImp& LookupWithPipeline(std::string_view from, const LookupVariables& let,
                                  const builder::Pipeline& pipeline,
                                  const builder::Field& as) override;
  PipelineImp& Match(const builder::Query& query) override;
  PipelineImp& Project(std::initializer_list<std::reference_wrapper<const builder::Projection>>
                           projections) override;
  PipelineImp& Unwind(const builder::Field& field,
                      std::initializer_list<builder::UnwindOption> options) override;

 private:
  // Appends {name: body}, or refuses a body with text that is not well-formed UTF-8.
  PipelineImp& AddStage(std::string_view name, bson::Document body);
  // Keeps `err` unless an earlier error is kept already.
  PipelineImp& Refuse(berrors::Error err);

  std::vector<bson::Document> stages_;  // single-key stage documents, in order
  berrors::Error err_;                  // the first refused argument
};

[[nodiscard]] PipelineImp NewPipelineImp();

}  // namespace tagstore::builderimp

#endif  // API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_BUILDERIMP_PIPELINE_H_
