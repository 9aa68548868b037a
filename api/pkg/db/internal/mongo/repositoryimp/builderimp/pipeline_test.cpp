/*
 * Checks that the calls made on a PipelineImp come out as aggregation stages in call order, and
 * that a stage with an unusable argument is dropped while its error stays on the pipeline. Fields,
 * aliases, accumulators and projections are made first and then handed to the stage methods, so a
 * bad name travels inside a piece and surfaces only when a stage takes it. Build returns the
 * stages as a BSON array, which the expected JSON spells as a document with the keys "0", "1" and
 * so on. The last test passes in an Alias written by hand, to cover pieces that did not come from
 * this package's own constructors.
 */
#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/pipeline.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/field.h"
#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/query.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::builderimp {
namespace {

// An empty BSON array has the same content as an empty document, hence the comparison with a
// default Document.
TEST(PipelineImpTest, EmptyPipelineIsAnEmptyArray) {
  EXPECT_EQ(NewPipelineImp().Build(), bson::Document());
}

// One chain covers the stage kinds, with some pieces used twice: byOrg serves both as the group
// key and as a projection, and tags is both the target of a lookup and the path of an unwind.
TEST(PipelineImpTest, StagesInCallOrder) {
  const FieldImp org = NewFieldImp("organizationRef");
  const FieldImp color = NewFieldImp("color");
  const FieldImp tags = NewFieldImp("tags");

  QueryImp match = NewQueryImp();
  match.Filter(NewFieldImp("isArchived"), false).Limit(9);  // paging is not part of $match
  const AliasImp byOrg = NewAliasImp("org", org);
  // Summing the constant 1 counts the documents of a group. The accumulator below takes a field
  // instead, which is written as the reference "$color".
  const AccumulatorImp count = NewAccumulatorImp("count", builder::kSum, 1);
  const AccumulatorImp last = NewAccumulatorImp("lastColor", builder::kLast, color);
  const ProjectionImp keepName = NewIncludeProjection(NewFieldImp("name"));
  const ProjectionImp dropId = NewExcludeProjection(NewFieldImp("_id"));
  const ProjectionImp orgAlias = NewAliasProjection(byOrg);

  PipelineImp inner = NewPipelineImp();
  // FilterByField leaves the value bare, so this match reads {"kind": "tag"}, while Filter above
  // gives {"$eq": false}.
  inner.Match(NewQueryImp().FilterByField(NewFieldImp("kind"), "tag"));

  PipelineImp p = NewPipelineImp();
  p.Match(match)
      .Lookup("tags", NewFieldImp("tagRefs"), NewFieldImp("_id"), tags)
      .LookupWithPipeline("policies", {{"org", org}}, inner, NewFieldImp("policies"))
      .Unwind(tags, {builder::WithPreserveNullAndEmptyArrays(true),
                     builder::WithIncludeArrayIndex("tagIndex")})
      .Unwind(NewFieldImp("policies"), {})
      .Group(byOrg, {count, last})
      .Project({keepName, dropId, orgAlias})
      .Count(NewFieldImp("total"));

  // Eight calls give the keys "0" to "7". The first unwind carries both of its options, and the
  // second, called with none, holds the path alone.
  EXPECT_EQ(p.Build(), testutil::Doc(R"({
    "0": {"$match": {"isArchived": {"$eq": false}}},
    "1": {"$lookup": {"from": "tags", "localField": "tagRefs", "foreignField": "_id",
                      "as": "tags"}},
    "2": {"$lookup": {"from": "policies", "let": {"org": "$organizationRef"},
                      "pipeline": [{"$match": {"kind": "tag"}}], "as": "policies"}},
    "3": {"$unwind": {"path": "$tags", "includeArrayIndex": "tagIndex",
                      "preserveNullAndEmptyArrays": true}},
    "4": {"$unwind": {"path": "$policies"}},
    "5": {"$group": {"_id": {"org": "$organizationRef"}, "count": {"$sum": 1},
                     "lastColor": {"$last": "$color"}}},
    "6": {"$project": {"name": 1, "_id": 0, "org": "$organizationRef"}},
    "7": {"$count": "total"}})"));
  // The field of an alias is its output name, "org", and not the path "organizationRef" that it
  // reads from.
  EXPECT_EQ(byOrg.Field()->Build(), "org");
  EXPECT_OK(p.Err());
}

// A stage with an argument that BSON cannot hold is an error of the pipeline and is left out;
// pieces made of such an argument build to nothing, and the stage that takes one is refused
// with the piece's own error, which names the argument.
TEST(PipelineImpTest, RefusedStages) {
  const FieldImp a = NewFieldImp("a");
  // The length must be given: built from the bare literal, the string would end before the NUL and
  // be the valid name "n".
  const std::string nulName("n\0", 2);
  const FieldImp nul = NewFieldImp(nulName);
  QueryImp refusedQuery = NewQueryImp();
  refusedQuery.RegEx(a, "x", "g");
  PipelineImp refusedPipeline = NewPipelineImp();
  refusedPipeline.Count(nul);
  // These two aliases fail on different sides: the first has a bad name, the second a good name
  // "g" over a bad path. The cases below expect a different text for each.
  const AliasImp nulAlias = NewAliasImp(nulName, a);
  const AliasImp nulAliasPath = NewAliasImp("g", nul);
  const AccumulatorImp nulAccumulator = NewAccumulatorImp("sum", builder::kSum, nul);
  const AccumulatorImp nulExpression =
      NewAccumulatorImp("sum", builder::kSum, bson::Regex{nulName, ""});
  const ProjectionImp nulProjection = NewIncludeProjection(nul);
  const ProjectionImp keepA = NewIncludeProjection(a);
  const ProjectionImp badAlias = NewAliasProjection(NewAliasImp("\xfe", a));
  EXPECT_EQ(nulAlias.Build(), bson::Document());
  EXPECT_EQ(nulAccumulator.Build(), bson::Document());
  EXPECT_EQ(nulProjection.Build(), bson::Document());

  // The same field is reported as "n\x00" where it is used as a name and as "$n\x00" where it is
  // used as a reference to a value. In these raw strings \x00 is four printed characters of the
  // error text, not a NUL byte.
  const std::string nulKey = R"(invalidArgError: key "n\x00" contains a NUL byte)";
  const std::string nulPath = R"(invalidArgError: key "$n\x00" contains a NUL byte)";
  struct Case {
    std::string name;
    std::function<void(PipelineImp&)> refuse;
    std::string text;
  };
  // The lambdas capture the pieces above by reference, which works because they run before this
  // test returns.
  const std::vector<Case> cases = {
      {"Count of a NUL path", [&](PipelineImp& p) { p.Count(nul); }, nulKey},
      {"Lookup into a NUL path", [&](PipelineImp& p) { p.Lookup("t", a, a, nul); }, nulKey},
      {"Lookup variable with a NUL name",
       [&](PipelineImp& p) {
         p.LookupWithPipeline("t", {{nulName, a}}, NewPipelineImp(), a);
       },
       nulKey},
      {"Lookup variable of a NUL path",
       [&](PipelineImp& p) {
         // The variable name "v" is fine here, so the error comes from the path and has the dollar
         // sign.
         p.LookupWithPipeline("t", {{"v", nul}}, NewPipelineImp(), a);
       },
       nulPath},
      {"Lookup from a malformed collection name",
       [&](PipelineImp& p) { p.Lookup("t\xff", a, a, a); },
       R"(invalidArgError: value of "$lookup.from": string "t\xff" is not valid UTF-8)"},
      {"Lookup with a pipeline from a malformed collection name",
       [&](PipelineImp& p) { p.LookupWithPipeline("\xc3", {}, NewPipelineImp(), a); },
       R"(invalidArgError: value of "$lookup.from": string "\xc3" is not valid UTF-8)"},
      {"Unwind of a malformed path", [&](PipelineImp& p) { p.Unwind(NewFieldImp("\xe0\x80"), {}); },
       R"(invalidArgError: key "$\xe0\x80" is not valid UTF-8)"},
      {"Group by a malformed name", [&](PipelineImp& p) { p.Group(NewAliasImp("g\xff", a), {}); },
       R"(invalidArgError: key "g\xff" is not valid UTF-8)"},
      {"Lookup with a refused pipeline",
       [&](PipelineImp& p) { p.LookupWithPipeline("t", {}, refusedPipeline, a); }, nulKey},
      {"Match of a refused query", [&](PipelineImp& p) { p.Match(refusedQuery); },
       R"(invalidArgError: regular expression options "g" may hold only the letters "ilmsux")"},
      {"Unwind of a NUL path", [&](PipelineImp& p) { p.Unwind(nul, {}); }, nulPath},
      {"Unwind with a NUL index field",
       [&](PipelineImp& p) { p.Unwind(a, {builder::WithIncludeArrayIndex(nulName)}); }, nulKey},
      {"Group by a NUL name", [&](PipelineImp& p) { p.Group(nulAlias, {}); }, nulKey},
      {"Group by a NUL path", [&](PipelineImp& p) { p.Group(nulAliasPath, {}); }, nulPath},
      {"Group with an accumulator of a NUL path",
       [&](PipelineImp& p) { p.Group(NewAliasImp("g", a), {nulAccumulator}); }, nulPath},
      {"Group with a refused expression",
       [&](PipelineImp& p) { p.Group(NewAliasImp("g", a), {nulExpression}); },
       R"(invalidArgError: regular expression "n\x00" contains a NUL byte)"},
      {"Project a NUL path",
       [&](PipelineImp& p) {
         // One bad projection refuses the whole stage: the good keepA beside it does not leave a
         // smaller $project behind.
         p.Project({keepA, nulProjection});
       },
       nulKey},
      {"Project an alias of a malformed name",
       [&](PipelineImp& p) {
         p.Project({keepA, badAlias});
       },
       R"(invalidArgError: key "\xfe" is not valid UTF-8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineImp p = NewPipelineImp();
    // A good stage stands on each side of the refused one. The second must land at index "1",
    // which shows that a refusal leaves no gap and does not stop later stages from being recorded,
    // and the error must outlast that later success.
    p.Count(a);
    c.refuse(p);
    p.Count(NewFieldImp("b"));
    EXPECT_ERROR_IS(p.Err(), berrors::ErrInvalidArg);
    EXPECT_EQ(p.Err().Text(), c.text);
    EXPECT_EQ(p.Build(), testutil::Doc(R"({"0": {"$count": "a"}, "1": {"$count": "b"}})"));
  }
}

// A group key from another implementation of the contract, built by hand.
class RawAlias final : public builder::Alias {
 public:
  // Takes any document unchecked, so a test can supply a key that the package's own alias would
  // refuse.
  explicit RawAlias(bson::Document doc) : doc_(std::move(doc)) {}
  [[nodiscard]] bson::Document Build() const override { return doc_; }
  // The name is fixed and does not depend on the document held.
  [[nodiscard]] std::unique_ptr<builder::Field> Field() const override {
    return std::make_unique<FieldImp>("g");
  }

 private:
  bson::Document doc_;
};

// Pieces made elsewhere are checked too: malformed text in them refuses the stage (naming
// where it sits) rather than reach the server, or end the process.
TEST(PipelineImpTest, ForeignPiecesWithMalformedTextAreRefused) {
  bson::Document key;
  // The lengths are explicit: one byte of key and two of value. The append does not validate the
  // text, so the byte \xff, which cannot occur in UTF-8, gets into the document.
  bson_append_utf8(key.get(), "g", 1, "$\xff", 2);
  PipelineImp p = NewPipelineImp();
  p.Group(RawAlias(std::move(key)), {});
  EXPECT_ERROR_IS(p.Err(), berrors::ErrInvalidArg);
  EXPECT_EQ(p.Err().Text(),
            R"(invalidArgError: value of "$group._id.g": string "$\xff" is not valid UTF-8)");
  // The refused group was the only stage, so nothing is left to build.
  EXPECT_EQ(p.Build(), bson::Document());

  // A piece that builds to nothing and says nothing of why is named by its role.
  PipelineImp q = NewPipelineImp();
  // An empty group key with no error of its own must still be refused, so the pipeline has to
  // supply the text itself.
  q.Group(RawAlias(bson::Document()), {});
  EXPECT_EQ(q.Err().Text(), "invalidArgError: $group: the group key builds to an empty document");
}

}  // namespace
}  // namespace tagstore::builderimp
