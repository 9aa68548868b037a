/*
 * Checks the UTF-8 scanner against a table of byte strings, then the quoting used in error texts.
 * Each table row runs through both InvalidUTF8Offset and ValidUTF8, so the offset and the
 * yes-or-no answer cannot drift apart.
 */
#include "api/pkg/mongo/bson/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tagstore::bson {
namespace {

struct Utf8Case {
  std::string name;
  std::string text;
  // The offset of the sequence's first byte, not of the byte that breaks it: E2 82 followed by "("
  // gives 0, not 2.
  std::size_t invalid_at;  // npos when well-formed
};

// The boundaries of every sequence length, and each way a sequence can be malformed.
TEST(UTF8Test, WellFormedAndMalformedSequences) {
  constexpr std::size_t kOk = std::string_view::npos;
  const std::vector<Utf8Case> cases = {
      {"empty", "", kOk},
      {"ASCII longer than a word", "plain ASCII text, several words long", kOk},
      {"NUL", std::string("a\0b", 3), kOk},
      {"two bytes, lowest and highest", "\xc2\x80\xdf\xbf", kOk},
      {"three bytes, lowest and highest", "\xe0\xa0\x80\xef\xbf\xbf", kOk},
      {"around the surrogates", "\xed\x9f\xbf\xee\x80\x80", kOk},
      {"four bytes, lowest and highest", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", kOk},
      {"mixed", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", kOk},
      {"lone continuation", "abc\x80", 3},
      {"overlong two-byte lead", "\xc0\xaf", 0},
      {"overlong three bytes", "\xe0\x80\xaf", 0},
      {"overlong four bytes", "\xf0\x80\x80\xaf", 0},
      {"surrogate half", "ok\xed\xa0\x80", 2},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"F5 and above", "\xf5\x80\x80\x80", 0},
      {"FF", "\xff", 0},
      {"truncated at the end", "abcdefgh\xe2\x82", 8},
      {"bad second continuation", "\xe2\x82(", 0},
      {"bad byte after an ASCII word", "12345678\xfe", 8},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InvalidUTF8Offset(c.text), c.invalid_at);
    EXPECT_EQ(ValidUTF8(c.text), c.invalid_at == kOk);
  }
}

TEST(UTF8Test, QuotedEscapesWhatIsNotWellFormed) {
  EXPECT_EQ(Quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // The explicit length 6 keeps the NUL and the byte after it, which a plain literal would lose.
  EXPECT_EQ(Quoted(std::string("a\xff\"\\\0\x01", 6)), R"("a\xff\"\\\x00\x01")");
  // Once the lead byte is refused, scanning resumes one byte later, so all three bytes are escaped
  // separately.
  EXPECT_EQ(Quoted("\xed\xa0\x80"), R"("\xed\xa0\x80")");
  // Cut after 64 bytes: a sequence cut in two is escaped, so the text stays well-formed.
  const std::string cut = std::string(63, 'a') + "\xc3\xa9" + "tail";
  // The 63 letters and C3 fill the 64 bytes; A9 and "tail" are dropped.
  EXPECT_EQ(Quoted(cut), "\"" + std::string(63, 'a') + "\\xc3\"...");
  EXPECT_TRUE(ValidUTF8(Quoted(cut)));
}

}  // namespace
}  // namespace tagstore::bson
