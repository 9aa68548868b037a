#include "api/pkg/db/storable/version.h"

#include <gtest/gtest.h>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/mongo/bson/value.h"

namespace tagstore::storable {
namespace {

TEST(VersionTest, DigestOfTheDocumentsBytes) {
  // Pinned: a version a client kept must still name the same document after an upgrade.
  const bson::Document doc = bson::MakeDocument({{"name", "a"}, {"n", 1}});
  EXPECT_EQ(Version::Of(bson::Document()).Hex(), "a70c235ed608b1e5");
  EXPECT_EQ(Version::Of(doc).Hex(), "4b9952b9d52fbb61");

  EXPECT_EQ(Version::Of(doc), Version::Of(bson::Document::CopyOf(doc)));
  EXPECT_NE(Version::Of(doc), Version::Of(bson::MakeDocument({{"name", "b"}, {"n", 1}})));
  EXPECT_NE(Version::Of(doc), Version::Of(bson::MakeDocument({{"n", 1}, {"name", "a"}})))
      << "key order is content";
}

TEST(VersionTest, UnsetUntilADocumentWasRead) {
  const Version unset;
  EXPECT_FALSE(unset.IsSet());
  EXPECT_EQ(unset.Hex(), "");
  EXPECT_TRUE(Version::Of(bson::Document()).IsSet());
  EXPECT_NE(unset, Version::Of(bson::Document()));
}

TEST(VersionTest, TextRoundTrip) {
  const Version v = Version::Of(bson::MakeDocument({{"x", true}}));
  auto [parsed, err] = Version::Parse(v.Hex());
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(parsed, v);
  EXPECT_EQ(Version::Parse("0000000000000000").value.Hex(), "0000000000000000");
  EXPECT_TRUE(Version::Parse("0000000000000000").value.IsSet());

  for (const char* bad : {"", "4b9952b9d52fbb6", "4b9952b9d52fbb610", "4B9952B9D52FBB61",
                          "4b9952b9d52fbb6g", "4b9952b9 52fbb61"}) {
    SCOPED_TRACE(bad);
    auto [none, bad_err] = Version::Parse(bad);
    EXPECT_TRUE(berrors::Is(bad_err, berrors::ErrInvalidArg)) << bad_err;
    EXPECT_FALSE(none.IsSet());
  }
}

// The entity-tag forms: a strong tag is the digits quoted, and Parse reads the bare digits, a
// strong tag and a weak one (W/"...", as a proxy that re-encodes a body makes of it) to the
// same version. Anything else an If-Match header may hold is refused.
TEST(VersionTest, EntityTags) {
  const Version v = Version::Of(bson::MakeDocument({{"name", "a"}, {"n", 1}}));
  EXPECT_EQ(v.ETag(), "\"4b9952b9d52fbb61\"");
  EXPECT_EQ(Version().ETag(), "");
  for (const std::string& good :
       {v.Hex(), v.ETag(), "W/" + v.ETag(), std::string("\"4b9952b9d52fbb61\"")}) {
    SCOPED_TRACE(good);
    auto [parsed, err] = Version::Parse(good);
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(parsed, v);
  }
  for (const char* bad :
       {"\"", "\"\"", "\"4b9952b9d52fbb61", "4b9952b9d52fbb61\"", "W/4b9952b9d52fbb61",
        "W/\"4b9952b9d52fbb61", "w/\"4b9952b9d52fbb61\"", "W/", "*", " \"4b9952b9d52fbb61\"",
        "\"4b9952b9d52fbb61\" ", "\"4b9952b9d52fbb61\", \"a70c235ed608b1e5\"",
        "\"\"4b9952b9d52fbb61\"\"", "\"4B9952B9D52FBB61\"", "W/W/\"4b9952b9d52fbb61\""}) {
    SCOPED_TRACE(bad);
    auto [none, bad_err] = Version::Parse(bad);
    EXPECT_TRUE(berrors::Is(bad_err, berrors::ErrInvalidArg)) << bad_err;
    EXPECT_FALSE(none.IsSet());
  }
}

}  // namespace
}  // namespace tagstore::storable
