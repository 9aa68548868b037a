#include "api/pkg/mongo/bson/codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/pkg/testing/testutil/testutil.h"

namespace bson {
namespace {

struct Inner {
  std::string A;
  std::optional<std::string> B;
  static const Schema<Inner>& BsonSchema() {
    static const auto s = Schema<Inner>().Field("a", &Inner::A).Field("b", &Inner::B, kOmitEmpty);
    return s;
  }
};

struct Middle {
  Inner In;
  std::int32_t C = 0;
  static const Schema<Middle>& BsonSchema() {
    static const auto s = Schema<Middle>().Inline(&Middle::In).Field("c", &Middle::C);
    return s;
  }
};

// The deeper part comes first; the shallower "a" still wins, at its own position.
struct Outer {
  Middle Deep;
  std::string A;
  Inner Sub;
  static const Schema<Outer>& BsonSchema() {
    static const auto s =
        Schema<Outer>().Inline(&Outer::Deep).Field("a", &Outer::A).Field("sub", &Outer::Sub);
    return s;
  }
};

TEST(CodecTest, ShallowerKeyWinsWhateverTheOrder) {
  EXPECT_EQ(Outer::BsonSchema().Keys(), (std::vector<std::string>{"b", "c", "a", "sub"}));
  Outer o;
  o.Deep.In.A = "deep";
  o.Deep.In.B = "x";
  o.Deep.C = 7;
  o.A = "outer";
  o.Sub.A = "nested";
  auto [doc, err] = Marshal(o);
  ASSERT_OK(err);
  EXPECT_EQ(
      doc.CanonicalJSON(),
      R"({ "b" : "x", "c" : { "$numberInt" : "7" }, "a" : "outer", "sub" : { "a" : "nested" } })");

  Outer read;
  ASSERT_OK(Unmarshal(doc, read));
  EXPECT_EQ(read.A, "outer");
  EXPECT_EQ(read.Deep.In.A, "") << "the shadowed field is not read";
  EXPECT_EQ(read.Deep.In.B, "x");
  EXPECT_EQ(read.Sub.A, "nested");
}

TEST(CodecTest, IntegersAcceptBothWidthsWithinRange) {
  Middle m;
  auto [doc, err] = Document::FromJSON(R"({"c": {"$numberLong": "12"}})");
  ASSERT_OK(err);
  ASSERT_OK(Unmarshal(doc, m));
  EXPECT_EQ(m.C, 12);
  auto [big, err2] = Document::FromJSON(R"({"c": {"$numberLong": "4294967296"}})");
  ASSERT_OK(err2);
  EXPECT_TRUE(Unmarshal(big, m));
  EXPECT_EQ(m.C, 12) << "a failed decode leaves the field";
}

TEST(CodecTest, NestedErrorsNameTheFullPath) {
  Outer o;
  auto [doc, err] = Document::FromJSON(R"({"sub": {"a": true}})");
  ASSERT_OK(err);
  const berrors::Error e = Unmarshal(doc, o);
  EXPECT_EQ(e.Text(), R"(bson: key "sub.a": expected string, got boolean)");
}

}  // namespace
}  // namespace bson
