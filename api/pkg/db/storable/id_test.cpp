/*
 * Checks the base record's fresh state, its clock stamping and its stored form; times are compared
 * by order, since successive clock readings may be equal.
 */
#include "api/pkg/db/storable/id.h"

#include <gtest/gtest.h>

#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::storable {
namespace {

TEST(BaseTest, FreshRecordIsNilWithZeroTimesAndCollectionBase) {
  Base b;
  EXPECT_TRUE(b.GetID()->IsZero());
  EXPECT_TRUE(b.CreatedAt.IsZero());
  EXPECT_TRUE(b.UpdatedAt.IsZero());
  EXPECT_EQ(b.Collection(), "base");
  EXPECT_EQ(b.GetID(), &b.ID) << "GetID is the field itself";
}

TEST(BaseTest, SetIDReplacesIdentityAndResetsBothTimes) {
  Base b;
  b.SetID(bson::ObjectID::New());
  const bson::Time first_created = b.CreatedAt;
  EXPECT_LE(b.CreatedAt, b.UpdatedAt);
  const bson::ObjectID other = bson::ObjectID::New();
  b.SetID(other);
  EXPECT_EQ(b.ID, other);
  EXPECT_GE(b.CreatedAt, first_created);
  EXPECT_LE(b.CreatedAt, b.UpdatedAt);
}

TEST(BaseTest, UpdateTouchesOnlyUpdatedAt) {
  Base b;
  b.SetID(bson::ObjectID::New());
  const Base before = b;
  b.Update();
  EXPECT_EQ(b.ID, before.ID);
  EXPECT_EQ(b.CreatedAt, before.CreatedAt);
  EXPECT_GE(b.UpdatedAt, before.UpdatedAt);
}

TEST(BaseTest, StoredFormKeepsMillisecondsAndTheZeroInstant) {
  Base b;
  // Assigning the field directly bypasses SetID, which would have stamped CreatedAt.
  b.ID = bson::ObjectID::New();  // preset identifier, never given a creation time
  b.Update();
  bson::Document doc;
  ASSERT_OK(b.MarshalBSON(doc));
  // The zero instant is the start of year 1, not the Unix epoch: 719162 days before 1970, times
  // 86400000 milliseconds a day, gives -62135596800000.
  auto [want, err] = bson::Document::FromJSON(
      R"({"_id": {"$oid": ")" + b.ID.Hex() +
      R"("}, "createdAt": {"$date": {"$numberLong": "-62135596800000"}}, "updatedAt": {"$date": {"$numberLong": ")" +
      std::to_string(b.UpdatedAt.UnixMillis()) + R"("}}})");
  ASSERT_OK(err);
  EXPECT_EQ(doc, want);

  Base read;
  ASSERT_OK(read.UnmarshalBSON(doc));
  EXPECT_EQ(read.ID, b.ID);
  EXPECT_TRUE(read.CreatedAt.IsZero());
  // The stored form holds whole milliseconds, so the in-memory time must lose its finer part
  // before the two can be equal.
  EXPECT_EQ(read.UpdatedAt, b.UpdatedAt.TruncateToMillis());
}

}  // namespace
}  // namespace tagstore::storable
