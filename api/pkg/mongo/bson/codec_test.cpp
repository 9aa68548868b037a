/*
 * Checks that records described by a static field schema turn into BSON documents and back. Small
 * structs nest or inline one another, and each hands out a schema built once on first use; the
 * tests pass them through Marshal and Unmarshal and compare canonical JSON, decoded fields or
 * error texts. They pin down which field wins when inlined keys collide, which integers a 32-bit
 * field takes, and how an error names a field by its dotted path.
 */
#include "api/pkg/mongo/bson/codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::bson {
namespace {

struct Inner {
  std::string A;
  std::optional<std::string> B;
  static const Schema<Inner>& BsonSchema() {
    static const auto s = Schema<Inner>().Field("a", &Inner::A).Field("b", &Inner::B, kOmitEmpty);
    return s;
  }
};

// Inline puts the keys of In beside "c" instead of under a key of their own, so a Middle is stored
// flat.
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
  // Deep brings a, b and c; its "a" gives way to Outer's own, which leaves b and c, then a and
  // sub.
  EXPECT_EQ(Outer::BsonSchema().Keys(), (std::vector<std::string>{"b", "c", "a", "sub"}));
  Outer o;
  o.Deep.In.A = "deep";
  o.Deep.In.B = "x";
  o.Deep.C = 7;
  o.A = "outer";
  o.Sub.A = "nested";
  // Sub.B was never set, so kOmitEmpty keeps "b" out of the nested "sub" document.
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
  // 4294967296 is 2^32, which a plain narrowing to 32 bits would turn into 0. The target still
  // holds 12 from the first decode, so a partial write would show.
  auto [big, err2] = Document::FromJSON(R"({"c": {"$numberLong": "4294967296"}})");
  ASSERT_OK(err2);
  EXPECT_TRUE(Unmarshal(big, m));
  EXPECT_EQ(m.C, 12) << "a failed decode leaves the field";
}

struct Listed {
  std::vector<std::string> Items;
  Inner Sub;
  static const Schema<Listed>& BsonSchema() {
    static const auto s =
        Schema<Listed>().Field("items", &Listed::Items).Field("sub", &Listed::Sub);
    return s;
  }
};

// Text that is not well-formed UTF-8 is refused, naming the field by its full path; NUL is
// an ordinary character of a text.
TEST(CodecTest, EncodingRefusesMalformedText) {
  struct Case {
    const char* name;
    std::function<void(Listed&)> fill;
    std::string text;
  };
  const Case cases[] = {
      {"an element of a list",
       [](Listed& r) {
         // The second element is a three-byte sequence cut after two bytes; its index 1 becomes
         // the last part of the path "items.1".
         r.Items = {"ok", "\xe2\x82"};
       },
       R"(invalidArgError: field "items.1": string "\xe2\x82" is not valid UTF-8)"},
      {"a field of a nested record", [](Listed& r) { r.Sub.B = "\xf8"; },
       R"(invalidArgError: field "sub.b": string "\xf8" is not valid UTF-8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listed record;
    c.fill(record);
    auto [doc, err] = Marshal(record);
    EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_TRUE(doc.empty());
  }
  Listed nul;
  // The explicit length keeps the text after the NUL, where a plain literal would end.
  nul.Items = {std::string("a\0b", 3)};
  nul.Sub.A = std::string("\0", 1);
  auto [doc, err] = Marshal(nul);
  ASSERT_OK(err);
  Listed read;
  ASSERT_OK(Unmarshal(doc, read));
  EXPECT_EQ(read.Items, nul.Items);
  EXPECT_EQ(read.Sub.A, nul.Sub.A);
}

TEST(CodecTest, NestedErrorsNameTheFullPath) {
  Outer o;
  auto [doc, err] = Document::FromJSON(R"({"sub": {"a": true}})");
  ASSERT_OK(err);
  const berrors::Error e = Unmarshal(doc, o);
  EXPECT_EQ(e.Text(), R"(bson: key "sub.a": expected string, got boolean)");
}

}  // namespace
}  // namespace tagstore::bson
