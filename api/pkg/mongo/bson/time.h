// Time: a wall-clock instant, as stored in a BSON UTC datetime.
#ifndef API_PKG_MONGO_BSON_TIME_H_
#define API_PKG_MONGO_BSON_TIME_H_

#include <chrono>
#include <compare>
#include <cstdint>
#include <ostream>
#include <string>

namespace tagstore::bson {

// An instant with nanosecond resolution in memory. The zero value is the first instant of
// year 1, UTC, so a record that never received a time stores that instant. Stored, an instant
// becomes signed milliseconds since the Unix epoch; a value read back has millisecond
// precision.
class Time {
 public:
  // The zero instant, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  // The current instant of the system clock, at its full resolution.
  [[nodiscard]] static Time Now();

  [[nodiscard]] static Time FromUnixMillis(std::int64_t ms);
  [[nodiscard]] static Time FromTimePoint(std::chrono::system_clock::time_point tp);

  // Milliseconds since the Unix epoch, rounded towards negative infinity.
  [[nodiscard]] std::int64_t UnixMillis() const noexcept;

  [[nodiscard]] constexpr bool IsZero() const noexcept { return sec_ == 0 && nsec_ == 0; }

  // This instant cut to whole milliseconds: what a database read gives back.
  [[nodiscard]] Time TruncateToMillis() const noexcept;

  // RFC 3339 text in UTC with nanoseconds, e.g. "2026-12-14T05:42:51.123456789Z".
  [[nodiscard]] std::string String() const;

  // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy misreads the rewritten `a < b` as `< 0`.
  friend constexpr auto operator<=>(const Time&, const Time&) = default;

 private:
  // Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
  static constexpr std::int64_t kUnixToZero = 62135596800;

  constexpr Time(std::int64_t sec, std::int32_t nsec) : sec_(sec), nsec_(nsec) {}

  std::int64_t sec_ = 0;   // seconds since the zero instant
  std::int32_t nsec_ = 0;  // [0, 1e9)
};

std::ostream& operator<<(std::ostream& os, const Time& t);

}  // namespace tagstore::bson

#endif  // API_PKG_MONGO_BSON_TIME_H_
