#include "api/pkg/mongo/bson/document.h"

#include <gtest/gtest.h>

#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace bson {
namespace {

TEST(ValueTest, EveryKindAppendsWithItsBsonType) {
  const ObjectID id = *ObjectID::Parse("5f1b2c3d4e5f60718293a4b5");
  const Document doc = MakeDocument({
      {"null", Null{}},
      {"bool", true},
      {"i32", 1},
      {"i64", 2LL},
      {"dbl", 1.5},
      {"str", "s"},
      {"oid", id},
      {"date", Time::FromUnixMillis(1000)},
      {"re", Regex{"^a.*", "i"}},
      {"doc", MakeDocument({{"x", 1}})},
      {"ids", std::vector<ObjectID>{id}},
      {"mixed", Value::Array{1, "two"}},
  });
  EXPECT_EQ(doc.CanonicalJSON(),
            R"({ "null" : null, "bool" : true, "i32" : { "$numberInt" : "1" }, )"
            R"("i64" : { "$numberLong" : "2" }, "dbl" : { "$numberDouble" : "1.5" }, )"
            R"("str" : "s", "oid" : { "$oid" : "5f1b2c3d4e5f60718293a4b5" }, )"
            R"("date" : { "$date" : { "$numberLong" : "1000" } }, )"
            R"("re" : { "$regularExpression" : { "pattern" : "^a.*", "options" : "i" } }, )"
            R"("doc" : { "x" : { "$numberInt" : "1" } }, )"
            R"("ids" : [ { "$oid" : "5f1b2c3d4e5f60718293a4b5" } ], )"
            R"("mixed" : [ { "$numberInt" : "1" }, "two" ] })");
}

TEST(DocumentTest, KeysRepeatAndOrderIsKept) {
  const Document doc = MakeDocument({{"a", 1}, {"a", 2}});
  EXPECT_EQ(doc.RelaxedJSON(), R"({ "a" : 1, "a" : 2 })");
  EXPECT_FALSE(doc == MakeDocument({{"a", 2}, {"a", 1}}));
}

TEST(DocumentTest, CopiesAreDeepAndEmptyIsEmpty) {
  Document a = MakeDocument({{"x", 1}});
  Document b = a;
  bson_append_int32(a.get(), "y", 1, 2);
  EXPECT_NE(a, b);
  EXPECT_TRUE(Document().empty());
  EXPECT_FALSE(b.empty());
}

TEST(DocumentTest, FromBytesAndJsonRejectGarbage) {
  const std::uint8_t junk[] = {0x05, 0x00, 0x00, 0x00, 0x01};
  EXPECT_TRUE(Document::FromBytes(junk).err);
  EXPECT_TRUE(Document::FromBytes({}).err);
  EXPECT_TRUE(Document::FromJSON("{not json").err);
  const Document ok = MakeDocument({{"k", "v"}});
  auto [copy, err] = Document::FromBytes(ok.Bytes());
  ASSERT_OK(err);
  EXPECT_EQ(copy, ok);
}

}  // namespace
}  // namespace bson
