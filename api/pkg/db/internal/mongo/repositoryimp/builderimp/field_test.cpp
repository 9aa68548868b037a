/*
 * Checks that extending a field path gives a new field and leaves the receiver as it was, so one
 * base can start several paths, and that CopyWith and Dot build the same path.
 */
#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/field.h"

#include <gtest/gtest.h>

namespace tagstore::builderimp {
namespace {

TEST(FieldImpTest, DotAppendsSegmentAndLeavesReceiver) {
  const FieldImp a = NewFieldImp("a");
  const auto ab = a.Dot("b");
  EXPECT_EQ(ab->Build(), "a.b");
  EXPECT_EQ(a.Build(), "a");
  EXPECT_EQ(ab->Dot("c")->Build(), "a.b.c");
  EXPECT_EQ(ab->Build(), "a.b");
}

TEST(FieldImpTest, CopyWithMatchesDot) {
  const FieldImp base = NewFieldImp("owner");
  EXPECT_EQ(base.CopyWith("name")->Build(), base.Dot("name")->Build());
  EXPECT_EQ(base.CopyWith("name")->CopyWith("first")->Build(), "owner.name.first");
}

}  // namespace
}  // namespace tagstore::builderimp
