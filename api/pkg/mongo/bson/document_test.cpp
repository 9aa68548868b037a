/*
 * Exercises documents and the values appended to them. MakeDocument builds most inputs, and
 * canonical JSON shows the exact BSON type of what was written. Refusals are tested on two paths:
 * the validators ValidKey and ValidValue, which return an error with a precise text, and AppendTo,
 * which returns false and must leave the document as it was. The last tests cover the document
 * itself: order, deep copies, and parsing from bytes and JSON.
 */
#include "api/pkg/mongo/bson/document.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::bson {
namespace {

TEST(ValueTest, EveryKindAppendsWithItsBsonType) {
  const ObjectID id = *ObjectID::Parse("5f1b2c3d4e5f60718293a4b5");
  // The C++ type of each literal picks the BSON type: 1 is stored as a 32-bit integer, 2LL as a
  // 64-bit one and 1.5 as a double.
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

// Input that BSON cannot hold as it is: AppendTo writes nothing and the document stays usable.
TEST(ValueTest, RefusedInputAppendsNothing) {
  const std::string nul("a\0b", 3);
  struct Case {
    const char* name;
    std::string key;
    Value value;
    std::string text;
  };
  // Each row breaks one rule only, in the key or in the value, so the expected text is
  // unambiguous. In the path "1.0", 1 is the index in the outer array and 0 the index in the inner
  // one. The bytes ed bf bf would decode to U+DFFF, a surrogate, which UTF-8 does not allow.
  const Case cases[] = {
      {"NUL in the key", nul, 1, R"(invalidArgError: key "a\x00b" contains a NUL byte)"},
      {"NUL in a pattern", "k", Regex{nul, "i"},
       R"(invalidArgError: regular expression "a\x00b" contains a NUL byte)"},
      {"unknown option", "k", Regex{"a", "gi"},
       R"(invalidArgError: regular expression options "gi" may hold only the letters "ilmsux")"},
      {"deep in an array", "k", Value::Array{1, Value::Array{2, Regex{"a", "\n"}}},
       R"(invalidArgError: regular expression options "\x0a" may hold only the letters "ilmsux")"},
      {"malformed key", "k\xff", 1, R"(invalidArgError: key "k\xff" is not valid UTF-8)"},
      {"malformed string", "k", "\xc3", R"(invalidArgError: string "\xc3" is not valid UTF-8)"},
      {"malformed string deep in an array", "k", Value::Array{"a", Value::Array{"\xed\xbf\xbf"}},
       R"(invalidArgError: value of "1.0": string "\xed\xbf\xbf" is not valid UTF-8)"},
      {"malformed pattern", "k", Regex{"\xff", "i"},
       R"(invalidArgError: regular expression "\xff" is not valid UTF-8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is checked first and the value only if the key passed, so `err` holds the one
    // refusal that the row expects.
    berrors::Error err = ValidKey(c.key);
    if (!err) err = ValidValue(c.value);
    EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
    EXPECT_EQ(err.Text(), c.text);

    Document doc;
    // AppendTo is called although validation failed, to show that it refuses the input by itself.
    EXPECT_FALSE(c.value.AppendTo(doc.get(), c.key));
    EXPECT_TRUE(doc.empty());
    EXPECT_TRUE(Value(1).AppendTo(doc.get(), "next"));
    // Equality is byte for byte, so this also proves that the refused append left nothing behind.
    EXPECT_EQ(doc, MakeDocument({{"next", 1}}));
  }
}

// A document handed in as a value was made elsewhere: its keys, strings and patterns are
// checked at any depth, and the refusal names where the bad text sits.
TEST(ValueTest, EmbeddedDocumentsAreCheckedThroughout) {
  // Appends through libbson directly, which lets malformed text into the document for ValidValue
  // to find. The key length -1 means NUL-terminated, while the string's size is passed so that it
  // may contain NUL.
  const auto withString = [](const char* key, std::string_view s) {
    Document doc;
    bson_append_utf8(doc.get(), key, -1, s.data(), static_cast<int>(s.size()));
    return doc;
  };
  const auto nested = [](const char* key, const Document& inner) {
    Document doc;
    bson_append_document(doc.get(), key, -1, inner.get());
    return doc;
  };
  Document badPattern;
  bson_append_regex(badPattern.get(), "re", -1, "\xff", "i");
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a table, read in order
    const char* name;
    Document doc;
    std::string text;
  };
  // The bytes c0 80 are an overlong form of NUL, which UTF-8 forbids. A bad string is located by
  // its full path, but a bad key by the path of the document that holds it, here "meta", since the
  // key itself is quoted in the message.
  const Case cases[] = {
      {"string", withString("s", "\xc0\x80"),
       R"(invalidArgError: value of "meta.s": string "\xc0\x80" is not valid UTF-8)"},
      {"string two levels down", nested("a", nested("b", withString("c", "\xff"))),
       R"(invalidArgError: value of "meta.a.b.c": string "\xff" is not valid UTF-8)"},
      {"key", withString("k\xe9y", "fine"),
       R"(invalidArgError: value of "meta": key "k\xe9y" is not valid UTF-8)"},
      {"regular expression", std::move(badPattern),
       R"(invalidArgError: value of "meta.re": regular expression "\xff" is not valid UTF-8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the root of the reported path: a string at a.b.c is named
    // "meta.a.b.c".
    const berrors::Error err = ValidValue(c.doc, "meta");
    EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
    EXPECT_EQ(err.Text(), c.text);
  }
  // Five bytes: "ok", a NUL and a two-byte letter. All of it is acceptable string content, even
  // one level down.
  EXPECT_OK(ValidValue(nested("a", withString("s", std::string("ok\0\xc3\xa9", 5))), "meta"));
}

TEST(ValueTest, StringsKeepNul) {
  const std::string nul("a\0b", 3);
  // BSON stores a string with its length, so NUL may occur in it; keys and patterns end at the
  // first NUL and therefore cannot hold one.
  EXPECT_OK(ValidValue(Value::Array{nul}));
  const Document doc = MakeDocument({{"s", nul}, {"re", Regex{"a", "ilmsux"}}, {"n", 1}});
  EXPECT_EQ(doc.StringAt("s"), nul);
  EXPECT_EQ(doc.StringAt("n"), std::nullopt);  // another type
  EXPECT_EQ(doc.StringAt("absent"), std::nullopt);
  EXPECT_EQ(DocumentView().StringAt("s"), std::nullopt);
}

TEST(ValueTest, ErrorTextsEscapeAndCutTheArgument) {
  // Quotes and backslashes gain a backslash, control bytes and 7f appear as \x escapes, and the
  // well-formed two-byte letter stays readable.
  EXPECT_EQ(ValidKey(std::string("\"\\\x01\x7f\xc3\xa9\0", 7)).Text(),
            R"(invalidArgError: key "\"\\\x01\x7fé\x00" contains a NUL byte)");
  // The key has 71 bytes but only the first 64 are echoed, followed by "...". The NUL lies in the
  // part cut off and is still reported.
  const std::string longKey = std::string(70, 'k') + '\0';
  EXPECT_EQ(ValidKey(longKey).Text(),
            "invalidArgError: key \"" + std::string(64, 'k') + "\"... contains a NUL byte");
}

// MakeDocument has no error result, so a bad element ends the process, with the validator's
// message in the output.
TEST(ValueDeathTest, MakeDocumentRefusesAnUnrepresentableElement) {
  EXPECT_DEATH((void)MakeDocument({{std::string("a\0b", 3), 1}}),
               "bson::MakeDocument: invalidArgError: key .* contains a NUL byte");
  EXPECT_DEATH((void)MakeDocument({{"k", Regex{"a", "g"}}}), "may hold only the letters");
  EXPECT_DEATH(CheckWritten(false, "query filter"), "query filter: the document outgrew");
}

TEST(DocumentTest, KeysRepeatAndOrderIsKept) {
  const Document doc = MakeDocument({{"a", 1}, {"a", 2}});
  EXPECT_EQ(doc.RelaxedJSON(), R"({ "a" : 1, "a" : 2 })");
  EXPECT_FALSE(doc == MakeDocument({{"a", 2}, {"a", 1}}));
}

TEST(DocumentTest, CopiesAreDeepAndEmptyIsEmpty) {
  Document a = MakeDocument({{"x", 1}});
  Document b = a;
  // `b` was copied before this append; if the two shared a buffer, they would still compare equal
  // below.
  bson_append_int32(a.get(), "y", 1, 2);
  EXPECT_NE(a, b);
  EXPECT_TRUE(Document().empty());
  EXPECT_FALSE(b.empty());
}

TEST(DocumentTest, FromBytesAndJsonRejectGarbage) {
  // The length prefix says 5 and matches the size, but the last byte is not the zero that must
  // close a document.
  const std::uint8_t junk[] = {0x05, 0x00, 0x00, 0x00, 0x01};
  EXPECT_TRUE(Document::FromBytes(junk).err);
  // An empty span is stopped by the size check, before libbson sees its null pointer.
  EXPECT_TRUE(Document::FromBytes({}).err);
  EXPECT_TRUE(Document::FromJSON("{not json").err);
  const Document ok = MakeDocument({{"k", "v"}});
  auto [copy, err] = Document::FromBytes(ok.Bytes());
  ASSERT_OK(err);
  EXPECT_EQ(copy, ok);
}

}  // namespace
}  // namespace tagstore::bson
