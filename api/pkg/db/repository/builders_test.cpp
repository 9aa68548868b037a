/*
 * Checks the entry points by what they build: field paths as text, filters as whole BSON
 * documents, and chains that start on a temporary.
 */
#include "api/pkg/db/repository/builders.h"

#include <gtest/gtest.h>

#include <string>

#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::repository {
namespace {

const bson::ObjectID kRef = *bson::ObjectID::Parse("65a1b2c3d4e5f60718293a4b");

TEST(BuildersTest, Fields) {
  EXPECT_EQ(IDField().Build(), "_id");
  EXPECT_EQ(OrgField().Build(), "organizationRef");
  EXPECT_EQ(IsArchivedField().Build(), "isArchived");
  EXPECT_EQ(Field("owner").Dot("name")->Build(), "owner.name");
}

TEST(BuildersTest, Filters) {
  EXPECT_EQ(IDFilter(kRef).BuildQuery(),
            testutil::Doc(R"({"_id": {"$oid": "65a1b2c3d4e5f60718293a4b"}})"));
  EXPECT_EQ(OrgFilter(kRef).BuildQuery(),
            testutil::Doc(R"({"organizationRef": {"$oid": "65a1b2c3d4e5f60718293a4b"}})"));
  // Equal to default options: the identifier filter brings no limit, sort or skip of its own.
  EXPECT_EQ(IDFilter(kRef).BuildOptions(), mongo::FindOptions{});
}

TEST(BuildersTest, ChainsOnTemporaries) {
  // Held by value, so q outlives the temporary that Query() returns, which dies at the end of this
  // statement.
  const builderimp::QueryImp q = Query().Filter(IDField(), kRef).Limit(3);
  EXPECT_EQ(q.BuildQuery(),
            testutil::Doc(R"({"_id": {"$eq": {"$oid": "65a1b2c3d4e5f60718293a4b"}}})"));
  EXPECT_EQ(q.BuildOptions().limit, 3);

  const builderimp::patchBuilder p = Patch().Set(IsArchivedField(), true);
  const bson::Document update = p.Build();
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, update.get(), "$set"));
  // Counts top-level operators, not the fields inside "$set", so a patch that only sets values has
  // exactly one.
  EXPECT_EQ(bson_count_keys(update.get()), 1u);
}

}  // namespace
}  // namespace tagstore::repository
