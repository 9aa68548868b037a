#include "api/pkg/mongo/bson/time.h"

#include <gtest/gtest.h>

namespace bson {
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
  EXPECT_EQ(Time::FromUnixMillis(-1).String(), "1969-12-31T23:59:59.999000000Z");
  EXPECT_EQ(Time::FromUnixMillis(1765690971123).String(), "2025-12-14T05:42:51.123000000Z");
}

TEST(TimeTest, NowKeepsSubMillisecondResolutionUntilTruncated) {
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
}  // namespace bson
