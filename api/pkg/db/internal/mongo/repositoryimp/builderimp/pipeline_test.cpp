#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/pipeline.h"

#include <gtest/gtest.h>

#include <string>

#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/field.h"
#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/query.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace builderimp {
namespace {

TEST(PipelineImpTest, EmptyPipelineIsAnEmptyArray) {
  EXPECT_EQ(NewPipelineImp().Build(), bson::Document());
}

TEST(PipelineImpTest, StagesInCallOrder) {
  const FieldImp org = NewFieldImp("organizationRef");
  const FieldImp color = NewFieldImp("color");
  const FieldImp tags = NewFieldImp("tags");

  QueryImp match = NewQueryImp();
  match.Filter(NewFieldImp("isArchived"), false).Limit(9);  // paging is not part of $match
  const AliasImp byOrg = NewAliasImp("org", org);
  const AccumulatorImp count = NewAccumulatorImp("count", builder::kSum, 1);
  const AccumulatorImp last = NewAccumulatorImp("lastColor", builder::kLast, color);
  const ProjectionImp keepName = NewIncludeProjection(NewFieldImp("name"));
  const ProjectionImp dropId = NewExcludeProjection(NewFieldImp("_id"));
  const ProjectionImp orgAlias = NewAliasProjection(byOrg);

  PipelineImp inner = NewPipelineImp();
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
  EXPECT_EQ(byOrg.Field()->Build(), "org");
}

}  // namespace
}  // namespace builderimp
