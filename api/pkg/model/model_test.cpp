/*
 * Pins down the stored form of the model records and the folding that name searches rely on. Most
 * record tests marshal a value, compare the document with Extended JSON written out by hand or
 * read it back into a fresh record, so key names, key order and omitted keys are all fixed here.
 * The folding tests check FoldName by examples and then over every Unicode scalar value, and
 * PrefixUpperBound at the points where the next code point is not simply one more. A failure in
 * either group means that data already stored would be read or found differently.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "api/pkg/model/auth.h"
#include "api/pkg/model/fold.h"
#include "api/pkg/model/permission.h"
#include "api/pkg/model/tag.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::model {
namespace {

// The canonical Extended JSON of an id, spliced into the expected documents because the ids are
// generated afresh on each run.
std::string Oid(const bson::ObjectID& id) { return R"({"$oid":")" + id.Hex() + R"("})"; }
// Milliseconds are all that a BSON date holds; the number is a string in this form, so a 64-bit
// value loses no digits.
std::string Date(const bson::Time& t) {
  return R"({"$date":{"$numberLong":")" + std::to_string(t.UnixMillis()) + R"("}})";
}

// Sets each optional field, so that no key is left out when the tag is written. The timestamps are
// not assigned here, which is why the tests read them back from the tag.
Tag FullTag() {
  Tag t;
  t.SetID(bson::ObjectID::New());
  t.Archived = true;
  t.PermissionRef = bson::ObjectID::New();
  t.OrganizationRef = bson::ObjectID::New();
  t.Name = "Test Tag";
  t.Description = "A test tag for testing";
  t.Color = "#FF0000";
  t.TypeRefs = std::vector<std::string>{"a", "b"};
  return t;
}

// The ten keys of a tag, then the folded name that searches read.
TEST(TagTest, FullTagHasTheTenKeysInOrderThenItsFoldedName) {
  Tag t = FullTag();
  // A tag has two Describable parts: its own base and the one inside Colorable. Only the first is
  // stored, so this text must not turn up in the document.
  t.Colorable::Describable.Name = "shadowed";  // never written
  bson::Document doc;
  ASSERT_OK(t.MarshalBSON(doc));
  const bson::Document want = testutil::Doc(
      R"({"_id":)" + Oid(t.ID) + R"(,"createdAt":)" + Date(t.CreatedAt) + R"(,"updatedAt":)" +
      Date(t.UpdatedAt) + R"(,"isArchived":true,"permissionRef":)" + Oid(t.PermissionRef) +
      R"(,"organizationRef":)" + Oid(t.OrganizationRef) +
      R"(,"name":"Test Tag","description":"A test tag for testing","color":"#FF0000","typeRefs":["a","b"],"nameFold":"test tag"})");
  EXPECT_EQ(doc, want) << doc.CanonicalJSON();
}

TEST(TagTest, MinimalTagOmitsOptionalKeysAndReadsBackNull) {
  Tag t;
  bson::Document doc;
  ASSERT_OK(t.MarshalBSON(doc));
  // Plain fields are written even at their zero values: nil ids, zero times, false and an empty
  // name with its empty fold. Only the optional ones disappear.
  EXPECT_EQ(doc, testutil::Doc(R"({"_id":)" + Oid(bson::NilObjectID) + R"(,"createdAt":)" +
                               Date(bson::Time()) + R"(,"updatedAt":)" + Date(bson::Time()) +
                               R"(,"isArchived":false,"permissionRef":)" + Oid(bson::NilObjectID) +
                               R"(,"organizationRef":)" + Oid(bson::NilObjectID) +
                               R"(,"name":"","nameFold":""})"))
      << doc.CanonicalJSON();
  Tag read;
  ASSERT_OK(read.UnmarshalBSON(doc));
  EXPECT_FALSE(read.Description.has_value());
  EXPECT_FALSE(read.Color.has_value());
  EXPECT_FALSE(read.TypeRefs.has_value());
}

// What a search box folds: the cased letters of the Latin, Greek, Cyrillic and Armenian
// alphabets; every other character stays, malformed bytes included.
TEST(FoldNameTest, FoldsCasedLettersOfTheCoveredScriptsOnly) {
  // Rows mix the ways a letter can fold. U+0139 is an odd capital and goes to U+013A, U+0178
  // leaves its block for U+00FF, U+0388 moves by 0x25 to U+03AD, and the dotted capital U+0130
  // stays.
  const struct {
    const char* name;
    const char* folded;
  } cases[] = {
      {"", ""},
      {"Urgent ASAP-42", "urgent asap-42"},
      {"@[`{", "@[`{"},  // neighbours of A-Z and a-z
      {"\u00c0\u00c9\u00d6\u00d7\u00de\u00df",
       "\u00e0\u00e9\u00f6\u00d7\u00fe\u00df"},  // Latin-1, not the multiplication sign or sharp s
      {"\u00b5", "\u03bc"},                      // micro sign
      {"\u0100\u0101\u0139\u013a\u0178\u017d\u017f\u0130",
       "\u0101\u0101\u013a\u013a\u00ff\u017e\u0073\u0130"},
      {"\u0386\u0388\u038c\u038f\u0391\u03a3\u03c2\u03a9",
       "\u03ac\u03ad\u03cc\u03ce\u03b1\u03c3\u03c3\u03c9"},
      {"\u0400\u0410\u042f\u0460\u04c0\u04c1\u04d0\u052e",
       "\u0450\u0430\u044f\u0461\u04cf\u04c2\u04d1\u052f"},
      {"\u0531\u0556", "\u0561\u0586"},
      {"\u65e5\u672c\uff21\U0001f600", "\u65e5\u672c\uff21\U0001f600"},  // other scripts stay
      {"e\u0301", "e\u0301"},                                            // no normalization
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    EXPECT_EQ(FoldName(name), c.folded) << c.name;
    // Folding has to be stable, so that text which is already folded still matches a stored fold.
    EXPECT_EQ(FoldName(FoldName(name)), FoldName(name)) << "folding twice changes " << c.name;
  }
  // The byte 0xff can start no sequence and 0xc3 lacks its second byte. Each is kept alone, and
  // the "B" after 0xff is still folded. The literals are split because "B" is a hex digit and
  // would join the escape.
  EXPECT_EQ(FoldName("A\xff"
                     "B\xc3"),
            "a\xff"
            "b\xc3");
}

// The exact reach of the folding, block by block, as the README states it: every code point
// is folded alone, and the ones that change are counted per Unicode block. A change of these
// counts changes what stored names are found under, and the README's list with it.
TEST(FoldNameTest, FoldsExactlyTheNamedBlocks) {
  // A separate encoder, since the one in fold.cpp has internal linkage and cannot be called from
  // here.
  const auto encode = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
  };
  const struct Block {
    const char* name;
    char32_t first;
    char32_t last;
    // Counted by the block of the original letter, not of its fold. Latin-1 has 31: the 31 code
    // points from U+00C0 to U+00DE, less the multiplication sign, plus the micro sign, although
    // that one folds into the Greek block.
    int folded;  // code points that FoldName changes
  } blocks[] = {
      {"Basic Latin", 0x0000, 0x007F, 26},      {"Latin-1 Supplement", 0x0080, 0x00FF, 31},
      {"Latin Extended-A", 0x0100, 0x017F, 63}, {"Greek and Coptic", 0x0370, 0x03FF, 34},
      {"Cyrillic", 0x0400, 0x04FF, 124},        {"Cyrillic Supplement", 0x0500, 0x052F, 24},
      {"Armenian", 0x0530, 0x058F, 38},
  };
  std::vector<int> folded(std::size(blocks), 0);
  std::vector<std::string> elsewhere;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates have no well-formed UTF-8 encoding, so they cannot occur in a name as characters.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string text = encode(c);
    const std::string fold = FoldName(text);
    if (fold == text) continue;
    EXPECT_EQ(FoldName(fold), fold) << "U+" << std::hex << static_cast<std::uint32_t>(c);
    const auto* block = std::find_if(std::begin(blocks), std::end(blocks),
                                     [&](const Block& b) { return c >= b.first && c <= b.last; });
    if (block == std::end(blocks)) {
      // Gathered rather than failed on the spot, so one run shows every stray letter together.
      elsewhere.push_back(text);
    } else {
      ++folded[static_cast<std::size_t>(block - std::begin(blocks))];
    }
  }
  for (std::size_t i = 0; i < std::size(blocks); ++i) {
    EXPECT_EQ(folded[i], blocks[i].folded) << blocks[i].name;
  }
  EXPECT_THAT(elsewhere, ::testing::IsEmpty()) << "folded outside the named blocks";
  // The edges of the partly folded Greek block: the modern alphabet only.
  EXPECT_EQ(FoldName("\u03a9\u03ab\u03d0\u03f4\u03f9\u0370"),
            "\u03c9\u03cb\u03d0\u03f4\u03f9\u0370");
}

// The successor of a prefix bounds exactly the texts that start with it.
TEST(FoldNameTest, PrefixUpperBound) {
  // The texts that start with "urg" are those from "urg" up to, but not including, "urh".
  EXPECT_EQ(PrefixUpperBound("urg"), "urh");
  EXPECT_EQ(PrefixUpperBound("a\x7f"), "a\xc2\x80");            // into two bytes
  EXPECT_EQ(PrefixUpperBound("\xed\x9f\xbf"), "\xee\x80\x80");  // past the surrogates
  EXPECT_EQ(PrefixUpperBound("b\xf4\x8f\xbf\xbf"), "c");        // past U+10FFFF
  // An empty result means that there is no upper bound. Used as a bound it would exclude
  // everything, as no text sorts before the empty one.
  EXPECT_EQ(PrefixUpperBound("\xf4\x8f\xbf\xbf"), "");
  EXPECT_EQ(PrefixUpperBound(""), "");
}

TEST(TagTest, RoundTripKeepsValuesAndLeavesShadowedPartEmpty) {
  const Tag t = FullTag();
  bson::Document doc;
  ASSERT_OK(t.MarshalBSON(doc));
  Tag read;
  ASSERT_OK(read.UnmarshalBSON(doc));
  EXPECT_EQ(read.ID, t.ID);
  // The stored date keeps only milliseconds, so the original has to be cut to the same precision
  // before comparing.
  EXPECT_EQ(read.CreatedAt, t.CreatedAt.TruncateToMillis());
  EXPECT_EQ(read.Name, "Test Tag");
  EXPECT_EQ(read.Description, t.Description);
  EXPECT_EQ(read.Color, t.Color);
  EXPECT_EQ(read.TypeRefs, t.TypeRefs);
  EXPECT_TRUE(read.Archived);
  EXPECT_EQ(read.GetPermissionRef(), t.PermissionRef);
  EXPECT_EQ(read.GetOrganizationRef(), t.OrganizationRef);
  // Decoding puts "name" into the tag's own Describable and leaves the copy inside Colorable
  // untouched.
  EXPECT_EQ(read.Colorable::Describable.Name, "");
  EXPECT_FALSE(read.Colorable::Describable.Description.has_value());
}

// Every record read whole carries the version of the document it came from; the version is
// never written.
TEST(ModelTest, ReadsNameTheVersionTheyFound) {
  Tag written = FullTag();
  bson::Document doc;
  ASSERT_OK(written.MarshalBSON(doc));
  // Gives the tag a version taken from an unrelated document. If MarshalBSON wrote any of it, the
  // second document would differ from the first.
  written.Version = storable::Version::Of(bson::MakeDocument({{"other", 1}}));
  bson::Document again;
  ASSERT_OK(written.MarshalBSON(again));
  EXPECT_EQ(again, doc) << "the version is not stored";

  Tag tag;
  PermissionBound bound;
  PolicyDescription policy;
  storable::Base base;
  // The same tag document is read through the base pointer into four types. Keys that a type does
  // not have are skipped, yet the version covers the whole document, so all four must agree on it.
  storable::Base* records[] = {&tag, &bound, &policy, &base};
  for (storable::Base* record : records) {
    SCOPED_TRACE(record->Collection());
    ASSERT_OK(record->UnmarshalBSON(doc));
    EXPECT_EQ(record->Version, storable::Version::Of(doc));
  }
}

// Decoding merges into the record: an absent key leaves the old value, and only an explicit null
// clears an optional. Reading into a record that was used before can therefore leave earlier
// values in place.
TEST(TagTest, DecodeSetsOnlyPresentKeysAndIgnoresUnknown) {
  Tag t;
  t.Name = "keep";
  t.Color = "#000000";
  ASSERT_OK(
      t.UnmarshalBSON(testutil::Doc(R"({"description":"new","extra":{"x":1},"color":null})")));
  EXPECT_EQ(t.Name, "keep");
  EXPECT_EQ(t.Description, "new");
  EXPECT_FALSE(t.Color.has_value()) << "null resets an optional";
}

TEST(TagTest, WrongTypeNamesTheKey) {
  struct Case {
    const char* json;
    const char* key;
  };
  // The error names the key by its path, with array positions counted from zero: in ["a", 2] the
  // second element is at fault, hence "typeRefs.1".
  const Case cases[] = {
      {R"({"name": 5})", "\"name\""},
      {R"({"_id": "5f1b2c3d4e5f60718293a4b5"})", "\"_id\""},
      {R"({"createdAt": 1})", "\"createdAt\""},
      {R"({"isArchived": "yes"})", "\"isArchived\""},
      {R"({"typeRefs": "a"})", "\"typeRefs\""},
      {R"({"typeRefs": ["a", 2]})", "\"typeRefs.1\""},
  };
  for (const Case& c : cases) {
    Tag t;
    const berrors::Error err = t.UnmarshalBSON(testutil::Doc(c.json));
    ASSERT_TRUE(err) << c.json;
    EXPECT_NE(err.Text().find(c.key), std::string::npos) << err.Text();
  }
}

TEST(TagTest, HostileBytesNeverCrash) {
  Tag t = FullTag();
  bson::Document doc;
  ASSERT_OK(t.MarshalBSON(doc));
  const auto bytes = doc.Bytes();
  // Every truncation is refused by validated construction.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // BSON begins with its own total length, so a shorter piece contradicts its first four bytes,
    // or lacks them altogether.
    EXPECT_TRUE(bson::Document::FromBytes(bytes.first(n)).err) << n;
  }
  // Corrupt one byte at a time: construction fails or decoding gives an error or a value.
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  for (std::size_t i = 0; i < copy.size(); ++i) {
    auto mutated = copy;
    // Flipping all eight bits guarantees a changed byte, whatever its value was.
    mutated[i] ^= 0xff;
    auto [parsed, err] = bson::Document::FromBytes(mutated);
    // A refused document ends the case. One that still parses may decode or fail, and either
    // result is accepted; the point is that the call returns.
    if (err) continue;
    Tag read;
    (void)read.UnmarshalBSON(parsed);
  }
}

TEST(ModelTest, CollectionsAndInterfaceSetters) {
  EXPECT_EQ(Tag().Collection(), "tags");
  EXPECT_EQ(PolicyDescription().Collection(), "policies");
  EXPECT_EQ(PermissionBound().Collection(), "base");

  Tag t;
  // The calls go through the interface, so they show that its setters reach the same fields that
  // the tag's schema writes.
  PermissionBoundStorable& pbs = t;
  const bson::ObjectID ref = bson::ObjectID::New();
  pbs.SetPermissionRef(ref);
  pbs.SetArchived(true);
  // GetID hands out the address of the record's own id, not of a copy.
  EXPECT_EQ(pbs.GetID(), &t.ID);
  bson::Document doc;
  ASSERT_OK(pbs.MarshalBSON(doc));
  Tag read;
  ASSERT_OK(read.UnmarshalBSON(doc));
  EXPECT_EQ(read.PermissionRef, ref);
  EXPECT_TRUE(read.IsArchived());
}

TEST(PolicyTest, PermissionFlattensInlinePartsAndNestsEffect) {
  Permission p;
  p.OrganizationRef = bson::ObjectID::New();
  p.DescriptionRef = bson::ObjectID::New();
  p.Effect = {"read", "allow"};
  p.RoleDescriptionRef = bson::ObjectID::New();
  p.AccountRef = bson::ObjectID::New();
  // Permission has no MarshalBSON of its own, so the free functions are used, which work from its
  // schema.
  auto [doc, err] = bson::Marshal(p);
  ASSERT_OK(err);
  // ObjectRef was never set, so "objectRef" is missing between "descriptionRef" and "effect".
  EXPECT_EQ(
      doc, testutil::Doc(R"({"organizationRef":)" + Oid(p.OrganizationRef) +
                         R"(,"descriptionRef":)" + Oid(p.DescriptionRef) +
                         R"(,"effect":{"action":"read","effect":"allow"},"roleDescriptionRef":)" +
                         Oid(p.RoleDescriptionRef) + R"(,"accountRef":)" + Oid(p.AccountRef) + "}"))
      << doc.CanonicalJSON();
  Permission read;
  ASSERT_OK(bson::Unmarshal(doc, read));
  EXPECT_EQ(read.Effect.Action, "read");
  EXPECT_EQ(read.AccountRef, p.AccountRef);
  // For a sub-document the error gives the dotted path from the root, not just the inner key.
  EXPECT_TRUE(bson::Unmarshal(testutil::Doc(R"({"effect":{"action":1}})"), read)
                  .Text()
                  .find("\"effect.action\"") != std::string::npos);
}

TEST(PolicyTest, PolicyDescriptionKeys) {
  PolicyDescription d;
  d.Name = "tags";
  d.ResourceTypes = std::vector<std::string>{"tags"};
  // Keys lists what the schema declares, not what a record holds: "description" and
  // "organizationRef" appear although this record leaves them unset.
  EXPECT_EQ(PolicyDescription::BsonSchema().Keys(),
            (std::vector<std::string>{"_id", "createdAt", "updatedAt", "name", "description",
                                      "resourceTypes", "organizationRef"}));
  bson::Document doc;
  ASSERT_OK(d.MarshalBSON(doc));
  PolicyDescription read;
  ASSERT_OK(read.UnmarshalBSON(doc));
  EXPECT_EQ(read.ResourceTypes, d.ResourceTypes);
  EXPECT_FALSE(read.OrganizationRef.has_value());
}

}  // namespace
}  // namespace tagstore::model
