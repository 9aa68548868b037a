/*
 * Tests identifiers as text and as bytes: the nil value, the round trip through hexadecimal,
 * refusal of bad input and the uniqueness of new ones.
 */
#include "api/pkg/mongo/bson/objectid.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "api/pkg/mongo/bson/oid_parse.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::bson {
namespace {

TEST(ObjectIDTest, NilIsTwentyFourZeros) {
  EXPECT_TRUE(NilObjectID.IsZero());
  EXPECT_EQ(NilObjectID.Hex(), "000000000000000000000000");
  EXPECT_EQ(ObjectID(), NilObjectID);
}

TEST(ObjectIDTest, HexRoundTripsAndIsLowercase) {
  const auto id = ObjectID::Parse("5F1B2C3D4E5F60718293A4B5");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->Hex(), "5f1b2c3d4e5f60718293a4b5");
  EXPECT_EQ(id->bytes()[0], 0x5f);
  EXPECT_EQ(id->bytes()[11], 0xb5);
  EXPECT_EQ(ObjectID::Parse(id->Hex()), id);
}

TEST(ObjectIDTest, FromHexRejectsBadInputWithInvalidArg) {
  // The inputs cover 0, 23 and 25 characters, and texts of the right length, 24, with a character
  // that is no hexadecimal digit.
  for (const char* bad :
       {"", "5f1b2c3d4e5f60718293a4b", "5f1b2c3d4e5f60718293a4b5c", "5f1b2c3d4e5f60718293a4bg",
        "zzzzzzzzzzzzzzzzzzzzzzzz", " 5f1b2c3d4e5f60718293a4b", "5f1b2c3d4e5f6071-293a4b5"}) {
    auto [id, err] = ObjectIDFromHex(bad);
    EXPECT_ERROR_IS(err, berrors::ErrInvalidArg) << bad;
    EXPECT_TRUE(id.IsZero()) << bad;
  }
  // The literal is split because "\02" would otherwise be read as one octal escape. Sixteen
  // digits, the NUL and seven digits make 24.
  const std::string with_nul(
      "5f1b2c3d4e5f6071\0"
      "293a4b5",
      24);
  EXPECT_ERROR_IS(ObjectIDFromHex(with_nul).err, berrors::ErrInvalidArg);
  auto [id, err] = ObjectIDFromHex("5f1b2c3d4e5f60718293a4b5");
  EXPECT_OK(err);
  EXPECT_EQ(id.Hex(), "5f1b2c3d4e5f60718293a4b5");
}

TEST(ObjectIDTest, NewIdentifiersAreUniqueAndCarryTheTime) {
  std::unordered_set<ObjectID> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(ObjectID::New()).second);
  const ObjectID id = ObjectID::New();
  const auto& b = id.bytes();
  // The first four bytes hold the creation time in seconds, most significant byte first.
  const std::uint32_t secs =
      (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  // The subtraction is unsigned, so an identifier dated after `now` would wrap to a huge number
  // and fail.
  EXPECT_LE(now - secs, 2u);
}

}  // namespace
}  // namespace tagstore::bson
