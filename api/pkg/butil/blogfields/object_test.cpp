/*
 * Checks that both field builders write an identifier as its hexadecimal digits.
 */
#include "api/pkg/butil/blogfields/object.h"

#include <gtest/gtest.h>

#include "api/pkg/model/tag.h"

namespace tagstore::blogfields {
namespace {

TEST(BlogFieldsTest, ObjRefAndStorableRef) {
  const blog::Field nil = ObjRef("object_ref", bson::NilObjectID);
  EXPECT_EQ(nil.key(), "object_ref");
  EXPECT_EQ(nil.string_value(), "000000000000000000000000");

  model::Tag tag;
  tag.ID = *bson::ObjectID::Parse("5f1b2c3d4e5f60718293a4b5");
  // The expected key is the tag's collection, "tags", followed by the "_ref" that StorableRef
  // appends.
  const blog::Field ref = StorableRef(tag);
  EXPECT_EQ(ref.key(), "tags_ref");
  EXPECT_EQ(ref.string_value(), "5f1b2c3d4e5f60718293a4b5");
}

}  // namespace
}  // namespace tagstore::blogfields
