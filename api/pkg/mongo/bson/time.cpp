#include "api/pkg/mongo/bson/time.h"

#include <cstdio>
#include <limits>

namespace tagstore::bson {
namespace {

// Floor division and the matching remainder, with the sign of `b`; neither overflows for any
// `a`, including the ends of the 64-bit range (b is a positive unit here).
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}
constexpr std::int64_t FloorMod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

}  // namespace

Time Time::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

Time Time::FromUnixMillis(std::int64_t ms) {
  const std::int64_t sec = FloorDiv(ms, 1000);
  const auto nsec = static_cast<std::int32_t>(FloorMod(ms, 1000) * 1000000);
  return Time(sec + kUnixToZero, nsec);
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  const std::int64_t count = ns.count();
  const std::int64_t sec = FloorDiv(count, 1000000000);
  const auto nsec = static_cast<std::int32_t>(FloorMod(count, 1000000000));
  return Time(sec + kUnixToZero, nsec);
}

std::int64_t Time::UnixMillis() const noexcept {
  // Every instant made from milliseconds gives them back exactly; the sums are formed so
  // that no intermediate leaves the 64-bit range, even at either end of it. An instant past
  // the range of milliseconds (none of the constructors makes one) saturates.
  const std::int64_t unix_sec = sec_ - kUnixToZero;
  const std::int64_t millis = nsec_ / 1000000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (unix_sec >= 0) {
    if (unix_sec > (kMax - millis) / 1000) return kMax;
    return unix_sec * 1000 + millis;
  }
  // A negative second plus its non-negative milliseconds: (s + 1) * 1000 - (1000 - ms).
  if (unix_sec + 1 < (kMin + (1000 - millis)) / 1000) return kMin;
  return (unix_sec + 1) * 1000 - (1000 - millis);
}

Time Time::TruncateToMillis() const noexcept { return Time(sec_, nsec_ - nsec_ % 1000000); }

std::string Time::String() const {
  const std::int64_t unix_sec = sec_ - kUnixToZero;
  const std::int64_t days = FloorDiv(unix_sec, 86400);
  const std::int64_t rem = FloorMod(unix_sec, 86400);
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  CivilFromDays(days, &y, &m, &d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%09dZ",
                static_cast<long long>(y), m, d, static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60), nsec_);
  return buf;
}

std::ostream& operator<<(std::ostream& os, const Time& t) { return os << t.String(); }

}  // namespace tagstore::bson
