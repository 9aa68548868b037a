/*
 * Pins how Time converts between millisecond counts, system clock readings and text, mostly by
 * round trips compared with fixed strings. The cases gather where the arithmetic is delicate: the
 * year-one zero value, counts before 1970, both ends of the 64-bit range, and digits finer than a
 * millisecond.
 */
#include "api/pkg/mongo/bson/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tagstore::bson {
namespace {

TEST(TimeTest, ZeroIsYearOne) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().UnixMillis(), -62135596800000);
  EXPECT_EQ(Time().String(), "0001-01-01T00:00:00.000000000Z");
  EXPECT_TRUE(Time::FromUnixMillis(-62135596800000).IsZero());
}

TEST(TimeTest, MillisecondsRoundTripIncludingNegative) {
  for (std::int64_t ms : {0LL, 1LL, -1LL, 1765690971123LL, -62135596800000LL, 253402300799999LL}) {
    EXPECT_EQ(Time::FromUnixMillis(ms).UnixMillis(), ms) << ms;
  }
  // One millisecond before 1970 is second -1 plus 999 ms, so the fraction counts forward from an
  // earlier second, not back from zero.
  EXPECT_EQ(Time::FromUnixMillis(-1).String(), "1969-12-31T23:59:59.999000000Z");
  EXPECT_EQ(Time::FromUnixMillis(1765690971123).String(), "2025-12-14T05:42:51.123000000Z");
}

// Every stored millisecond count decodes to an instant that gives it back, up to both ends
// of the 64-bit range, where the conversion once overflowed.
TEST(TimeTest, MillisecondsRoundTripAtBothEndsOfTheRange) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The lowest count ends in 808, so kMin + 807 is the last millisecond of a partial second and
  // kMin + 808 falls exactly on a whole one.
  for (const std::int64_t ms :
       {kMin, kMin + 1, kMin + 807, kMin + 808, kMin + 1000, kMax - 1000, kMax - 1, kMax}) {
    SCOPED_TRACE(ms);
    const Time t = Time::FromUnixMillis(ms);
    EXPECT_EQ(t.UnixMillis(), ms);
    EXPECT_EQ(t.TruncateToMillis(), t);
    EXPECT_FALSE(t.String().empty());
  }
  EXPECT_LT(Time::FromUnixMillis(kMin), Time::FromUnixMillis(kMin + 1));
  EXPECT_LT(Time::FromUnixMillis(kMax - 1), Time::FromUnixMillis(kMax));
  // The clock's own range (nanoseconds) converts without overflow at both ends too.
  using std::chrono::system_clock;
  EXPECT_EQ(Time::FromTimePoint(system_clock::time_point::min()).String(),
            "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(Time::FromTimePoint(system_clock::time_point::max()).String(),
            "2262-04-11T23:47:16.854775807Z");
}

TEST(TimeTest, NowKeepsSubMillisecondResolutionUntilTruncated) {
  // Compiles only where the system clock counts in nanoseconds or finer, since a coarser clock
  // would need a lossy conversion.
  const auto tp =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1765690971123456789));
  const Time t = Time::FromTimePoint(tp);
  EXPECT_EQ(t.String(), "2025-12-14T05:42:51.123456789Z");
  EXPECT_EQ(t.TruncateToMillis(), Time::FromUnixMillis(1765690971123));
  EXPECT_LT(t.TruncateToMillis(), t);
  const Time first = Time::Now();
  const Time second = Time::Now();
  EXPECT_LE(first, second);
}

}  // namespace
}  // namespace tagstore::bson
