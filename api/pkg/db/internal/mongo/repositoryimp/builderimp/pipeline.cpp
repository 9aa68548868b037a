#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/pipeline.h"

#include <bson/bson.h>

#include <utility>

#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/field.h"

namespace builderimp {
namespace {

// A field path as an aggregation expression: "$path".
std::string FieldRef(const builder::Field& field) { return "$" + field.Build(); }

}  // namespace

AliasImp::AliasImp(std::string name, const builder::Field& field)
    : name_(std::move(name)), path_(FieldRef(field)) {}

bson::Document AliasImp::Build() const { return bson::MakeDocument({{name_, path_}}); }

std::unique_ptr<builder::Field> AliasImp::Field() const {
  return std::make_unique<FieldImp>(name_);
}

AliasImp NewAliasImp(std::string name, const builder::Field& field) {
  return AliasImp(std::move(name), field);
}

AccumulatorImp::AccumulatorImp(std::string name, builder::MongoOperation op, bson::Value expression)
    : name_(std::move(name)), op_(std::move(op)), expression_(std::move(expression)) {}

bson::Document AccumulatorImp::Build() const {
  return bson::MakeDocument({{name_, bson::MakeDocument({{op_, expression_}})}});
}

AccumulatorImp NewAccumulatorImp(std::string name, builder::MongoOperation op,
                                 const builder::Field& field) {
  return AccumulatorImp(std::move(name), std::move(op), FieldRef(field));
}

AccumulatorImp NewAccumulatorImp(std::string name, builder::MongoOperation op,
                                 bson::Value expression) {
  return AccumulatorImp(std::move(name), std::move(op), std::move(expression));
}

ProjectionImp NewIncludeProjection(const builder::Field& field) {
  return ProjectionImp(bson::MakeDocument({{field.Build(), 1}}));
}

ProjectionImp NewExcludeProjection(const builder::Field& field) {
  return ProjectionImp(bson::MakeDocument({{field.Build(), 0}}));
}

ProjectionImp NewAliasProjection(const builder::Alias& alias) {
  return ProjectionImp(alias.Build());
}

PipelineImp& PipelineImp::AddStage(std::string_view name, bson::Document body) {
  stages_.push_back(bson::MakeDocument({{std::string(name), std::move(body)}}));
  return *this;
}

bson::Document PipelineImp::Build() const { return bson::MakeArray(stages_); }

PipelineImp& PipelineImp::Count(const builder::Field& field) {
  stages_.push_back(bson::MakeDocument({{"$count", field.Build()}}));
  return *this;
}

PipelineImp& PipelineImp::Group(
    const builder::Alias& groupBy,
    std::initializer_list<std::reference_wrapper<const builder::GroupAccumulator>> accumulators) {
  bson::Document body = bson::MakeDocument({{"_id", groupBy.Build()}});
  for (const builder::GroupAccumulator& acc : accumulators) {
    bson_concat(body.get(), acc.Build().get());
  }
  return AddStage("$group", std::move(body));
}

PipelineImp& PipelineImp::Lookup(std::string_view from, const builder::Field& localField,
                                 const builder::Field& foreignField, const builder::Field& as) {
  return AddStage("$lookup", bson::MakeDocument({{"from", from},
                                                 {"localField", localField.Build()},
                                                 {"foreignField", foreignField.Build()},
                                                 {"as", as.Build()}}));
}

PipelineImp& PipelineImp::LookupWithPipeline(std::string_view from, const LookupVariables& let,
                                             const builder::Pipeline& pipeline,
                                             const builder::Field& as) {
  bson::Document vars;
  for (const auto& [name, field] : let) {
    bson::Value(FieldRef(field.get())).AppendTo(vars.get(), name);
  }
  bson::Document body = bson::MakeDocument({{"from", from}, {"let", std::move(vars)}});
  const bson::Document stages = pipeline.Build();
  bson_append_array(body.get(), "pipeline", -1, stages.get());
  bson::Value(as.Build()).AppendTo(body.get(), "as");
  return AddStage("$lookup", std::move(body));
}

PipelineImp& PipelineImp::Match(const builder::Query& query) {
  return AddStage("$match", query.BuildQuery());
}

PipelineImp& PipelineImp::Project(
    std::initializer_list<std::reference_wrapper<const builder::Projection>> projections) {
  bson::Document body;
  for (const builder::Projection& p : projections) bson_concat(body.get(), p.Build().get());
  return AddStage("$project", std::move(body));
}

PipelineImp& PipelineImp::Unwind(const builder::Field& field,
                                 std::initializer_list<builder::UnwindOption> options) {
  builder::UnwindOpts opts;
  for (const builder::UnwindOption& apply : options) {
    if (apply) apply(opts);
  }
  bson::Document body = bson::MakeDocument({{"path", FieldRef(field)}});
  if (!opts.IncludeArrayIndex.empty()) {
    bson::Value(opts.IncludeArrayIndex).AppendTo(body.get(), "includeArrayIndex");
  }
  if (opts.PreserveNullAndEmptyArrays) {
    bson::Value(true).AppendTo(body.get(), "preserveNullAndEmptyArrays");
  }
  return AddStage("$unwind", std::move(body));
}

PipelineImp NewPipelineImp() { return PipelineImp(); }

}  // namespace builderimp
