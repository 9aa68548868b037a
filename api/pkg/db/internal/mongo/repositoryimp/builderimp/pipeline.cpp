/*
 * Turns typed fields, aliases, accumulators and projections into the BSON stages of a MongoDB
 * aggregation pipeline. A piece builds to a small document, and an empty one signals that it could
 * not be built, with the reason in its Err. The stage methods check their arguments, assemble a
 * body and mostly hand it to AddStage, which appends it to stages_; a failed check goes to Refuse
 * instead. Later stages are still appended after a refusal, so Err has to be consulted before the
 * result of Build is used.
 */
#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/pipeline.h"

#include <bson/bson.h>

#include <utility>

#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/field.h"

namespace tagstore::builderimp {
namespace {

// A field path as an aggregation expression: "$path".
std::string FieldRef(const builder::Field& field) { return "$" + field.Build(); }

// {key: value}, or an empty document when BSON cannot hold the key or the value.
bson::Document OneElement(std::string_view key, const bson::Value& value) {
  bson::Document doc;
  if (!value.AppendTo(doc.get(), key)) return {};
  return doc;
}

// The first error among the paths: BSON cannot hold any of them as a key.
berrors::Error ValidPaths(std::initializer_list<std::string_view> paths) {
  // The order of the list decides which error is reported when several paths are bad.
  for (const std::string_view path : paths) {
    if (berrors::Error err = bson::ValidKey(path)) return err;
  }
  return {};
}

// The error of a piece that builds to an empty document: its own, else one naming the piece.
berrors::Error EmptyPiece(const berrors::Error& why, std::string_view stage,
                          std::string_view piece) {
  // The fallback matters: refusing with an empty error would drop the stage while the pipeline's
  // Err still reported nothing.
  if (why) return why;
  return berrors::InvalidArgument(std::string(stage) + ": " + std::string(piece) +
                                  " builds to an empty document");
}

// {path: direction} for a projection, or an empty one with the reason.
ProjectionImp Projected(const builder::Field& field, int direction) {
  // The path stays one dotted key: "a.b" with direction 1 gives {"a.b": 1}, not a nested document.
  std::string path = field.Build();
  if (berrors::Error refused = bson::ValidKey(path)) return ProjectionImp({}, std::move(refused));
  return ProjectionImp(OneElement(path, direction));
}

}  // namespace

// The path is rendered here and the field itself is not kept, so a temporary field will do.
AliasImp::AliasImp(std::string name, const builder::Field& field)
    : name_(std::move(name)), path_(FieldRef(field)) {}

bson::Document AliasImp::Build() const {
  // The path is written as a string value, and a BSON string may contain a NUL where a field path
  // may not; it is therefore checked as a key.
  if (bson::ValidKey(path_)) return {};
  return OneElement(name_, path_);
}

// Refers to the new name, not to the source path, for use in stages that follow the renaming. The
// caller owns the result.
std::unique_ptr<builder::Field> AliasImp::Field() const {
  return std::make_unique<FieldImp>(name_);
}

berrors::Error AliasImp::Err() const {
  if (berrors::Error refused = bson::ValidKey(name_)) return refused;
  return bson::ValidKey(path_);
}

AliasImp NewAliasImp(std::string name, const builder::Field& field) {
  return AliasImp(std::move(name), field);
}

AccumulatorImp::AccumulatorImp(std::string name, builder::MongoOperation op, bson::Value expression)
    : name_(std::move(name)), op_(std::move(op)), expression_(std::move(expression)) {}

// Builds from the inside out: "count", "$sum" and 1 give {"$sum": 1}, then {"count": {"$sum": 1}}.
// An inner failure stops here, or the result would be {name: {}}, which is not empty and would
// pass for a valid piece.
bson::Document AccumulatorImp::Build() const {
  if (refused_) return {};
  bson::Document operation = OneElement(op_, expression_);
  if (operation.empty()) return {};
  return OneElement(name_, std::move(operation));
}

berrors::Error AccumulatorImp::Err() const {
  if (refused_) return refused_;
  if (berrors::Error refused = bson::ValidKey(name_)) return refused;
  if (berrors::Error refused = bson::ValidKey(op_)) return refused;
  return bson::ValidValue(expression_, name_);
}

AccumulatorImp NewAccumulatorImp(std::string name, builder::MongoOperation op,
                                 const builder::Field& field) {
  std::string path = FieldRef(field);
  // The check has to come before the path is moved into the accumulator. Its result is kept in
  // refused_, because once stored the path is an ordinary expression, and ValidValue alone would
  // judge it as a value.
  berrors::Error refused = bson::ValidKey(path);
  AccumulatorImp acc(std::move(name), std::move(op), std::move(path));
  acc.refused_ = std::move(refused);
  return acc;
}

AccumulatorImp NewAccumulatorImp(std::string name, builder::MongoOperation op,
                                 bson::Value expression) {
  return AccumulatorImp(std::move(name), std::move(op), std::move(expression));
}

ProjectionImp NewIncludeProjection(const builder::Field& field) { return Projected(field, 1); }

ProjectionImp NewExcludeProjection(const builder::Field& field) { return Projected(field, 0); }

ProjectionImp NewAliasProjection(const builder::Alias& alias) {
  bson::Document elements = alias.Build();
  // If the alias is empty without an error, so is this projection, and Project then supplies the
  // error through EmptyPiece.
  if (elements.empty()) return ProjectionImp({}, alias.Err());
  return ProjectionImp(std::move(elements));
}

PipelineImp& PipelineImp::AddStage(std::string_view name, bson::Document body) {
  // The pieces of a stage may come from other implementations of their contracts (a group
  // key, a projection, an inner pipeline): their text is checked here, once for all.
  if (berrors::Error refused = bson::ValidValue(body, name)) return Refuse(std::move(refused));
  stages_.push_back(bson::MakeDocument({{std::string(name), std::move(body)}}));
  return *this;
}

PipelineImp& PipelineImp::Refuse(berrors::Error err) {
  if (!err_) err_ = std::move(err);
  return *this;
}

bson::Document PipelineImp::Build() const { return bson::MakeArray(stages_); }

PipelineImp& PipelineImp::Count(const builder::Field& field) {
  std::string path = field.Build();
  // The key check is stricter than the value check in AddStage, and the body is a string rather
  // than a document, so this stage is appended directly.
  if (berrors::Error refused = bson::ValidKey(path)) return Refuse(std::move(refused));
  stages_.push_back(bson::MakeDocument({{"$count", std::move(path)}}));
  return *this;
}

PipelineImp& PipelineImp::Group(
    const builder::Alias& groupBy,
    std::initializer_list<std::reference_wrapper<const builder::GroupAccumulator>> accumulators) {
  // The key is itself a document: an alias "owner" of the field "user" gives {"_id": {"owner":
  // "$user"}}, so later stages find the value under "_id.owner".
  bson::Document key = groupBy.Build();
  if (key.empty()) return Refuse(EmptyPiece(groupBy.Err(), "$group", "the group key"));
  if (berrors::Error refused = bson::ValidValue(key, "$group._id")) {
    return Refuse(std::move(refused));
  }
  bson::Document body = bson::MakeDocument({{"_id", std::move(key)}});
  for (const builder::GroupAccumulator& acc : accumulators) {
    const bson::Document computed = acc.Build();
    if (computed.empty()) return Refuse(EmptyPiece(acc.Err(), "$group", "an accumulator"));
    // Accumulators become siblings of "_id", in argument order. The body is local until AddStage,
    // so a refusal midway drops the whole stage.
    bson::CheckWritten(bson_concat(body.get(), computed.get()), "$group");
  }
  return AddStage("$group", std::move(body));
}

PipelineImp& PipelineImp::Lookup(std::string_view from, const builder::Field& localField,
                                 const builder::Field& foreignField, const builder::Field& as) {
  std::string local = localField.Build();
  std::string foreign = foreignField.Build();
  std::string into = as.Build();
  // ValidPaths looks at views of these strings, so they are moved into the body only afterwards.
  if (berrors::Error refused = ValidPaths({local, foreign, into})) {
    return Refuse(std::move(refused));
  }
  if (berrors::Error refused = bson::ValidValue(from, "$lookup.from")) {
    return Refuse(std::move(refused));
  }
  return AddStage("$lookup", bson::MakeDocument({{"from", from},
                                                 {"localField", std::move(local)},
                                                 {"foreignField", std::move(foreign)},
                                                 {"as", std::move(into)}}));
}

PipelineImp& PipelineImp::LookupWithPipeline(std::string_view from, const LookupVariables& let,
                                             const builder::Pipeline& pipeline,
                                             const builder::Field& as) {
  // A refused inner pipeline lacks a stage, and joining through it would run a different query;
  // its error therefore refuses the outer stage.
  if (berrors::Error inner = pipeline.Err()) return Refuse(std::move(inner));
  std::string into = as.Build();
  if (berrors::Error refused = bson::ValidKey(into)) return Refuse(std::move(refused));
  if (berrors::Error refused = bson::ValidValue(from, "$lookup.from")) {
    return Refuse(std::move(refused));
  }
  bson::Document vars;
  for (const auto& [name, field] : let) {
    const std::string path = FieldRef(field.get());
    // The variable name becomes a key and the path a string value, but both must be valid as keys.
    // With no variables, "let" is still written, as an empty document.
    if (berrors::Error refused = ValidPaths({name, path})) return Refuse(std::move(refused));
    bson::CheckWritten(bson::Value(path).AppendTo(vars.get(), name), "$lookup");
  }
  bson::Document body = bson::MakeDocument({{"from", from}, {"let", std::move(vars)}});
  const bson::Document stages = pipeline.Build();
  // The -1 lets libbson measure the key. The stages go in as an array, so the inner Build has to
  // return an array-shaped document, as MakeArray gives here.
  bson::CheckWritten(bson_append_array(body.get(), "pipeline", -1, stages.get()), "$lookup");
  bson::CheckWritten(bson::Value(std::move(into)).AppendTo(body.get(), "as"), "$lookup");
  return AddStage("$lookup", std::move(body));
}

PipelineImp& PipelineImp::Match(const builder::Query& query) {
  // A query is judged by its error and not by emptiness: an empty query is legitimate and gives
  // {"$match": {}}, which matches every document.
  if (berrors::Error refused = query.Err()) return Refuse(std::move(refused));
  return AddStage("$match", query.BuildQuery());
}

PipelineImp& PipelineImp::Project(
    std::initializer_list<std::reference_wrapper<const builder::Projection>> projections) {
  bson::Document body;
  for (const builder::Projection& p : projections) {
    const bson::Document elements = p.Build();
    if (elements.empty()) return Refuse(EmptyPiece(p.Err(), "$project", "a projection"));
    // Elements are appended in argument order without merging, so two projections of the same path
    // leave that key in the body twice.
    bson::CheckWritten(bson_concat(body.get(), elements.get()), "$project");
  }
  return AddStage("$project", std::move(body));
}

PipelineImp& PipelineImp::Unwind(const builder::Field& field,
                                 std::initializer_list<builder::UnwindOption> options) {
  builder::UnwindOpts opts;
  for (const builder::UnwindOption& apply : options) {
    // Options apply in order, so a later one wins where two set the same member; an empty option
    // is skipped.
    if (apply) apply(opts);
  }
  std::string path = FieldRef(field);
  // An empty index name means the option is unset; it passes this check and its key is left out
  // below. With both options set, "tags" gives {"path": "$tags", "includeArrayIndex": "i",
  // "preserveNullAndEmptyArrays": true} for the index name "i".
  if (berrors::Error refused = ValidPaths({path, opts.IncludeArrayIndex})) {
    return Refuse(std::move(refused));
  }
  bson::Document body = bson::MakeDocument({{"path", std::move(path)}});
  if (!opts.IncludeArrayIndex.empty()) {
    bson::CheckWritten(
        bson::Value(opts.IncludeArrayIndex).AppendTo(body.get(), "includeArrayIndex"), "$unwind");
  }
  if (opts.PreserveNullAndEmptyArrays) {
    bson::CheckWritten(bson::Value(true).AppendTo(body.get(), "preserveNullAndEmptyArrays"),
                       "$unwind");
  }
  return AddStage("$unwind", std::move(body));
}

PipelineImp NewPipelineImp() { return PipelineImp(); }

}  // namespace tagstore::builderimp
