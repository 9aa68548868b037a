// ObjectID: the 12-byte MongoDB object identifier.
#ifndef API_PKG_MONGO_BSON_OBJECTID_H_
#define API_PKG_MONGO_BSON_OBJECTID_H_

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tagstore::bson {

// A value of exactly 12 bytes, copied by value and compared byte for byte. New identifiers
// come from the driver's generator (seconds since the epoch, a per-process random value and a
// counter); the all-zero value marks an object that has no identifier yet.
class ObjectID {
 public:
  static constexpr std::size_t kSize = 12;
  using Bytes = std::array<std::uint8_t, kSize>;

  // The nil identifier.
  constexpr ObjectID() = default;
  constexpr explicit ObjectID(const Bytes& bytes) : bytes_(bytes) {}

  // A new, unique identifier. Thread-safe.
  [[nodiscard]] static ObjectID New();

  // Parses exactly 24 hexadecimal digits (either case); anything else gives nothing.
  [[nodiscard]] static std::optional<ObjectID> Parse(std::string_view hex) noexcept;

  // 24 lowercase hexadecimal digits, two per byte in stored order, high nibble first.
  [[nodiscard]] std::string Hex() const;

  [[nodiscard]] constexpr bool IsZero() const noexcept { return bytes_ == Bytes{}; }
  [[nodiscard]] constexpr const Bytes& bytes() const noexcept { return bytes_; }

  // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy misreads the rewritten `a < b` as `< 0`.
  friend constexpr auto operator<=>(const ObjectID&, const ObjectID&) = default;

 private:
  Bytes bytes_{};
};

// The identifier of an object that has none yet: all 12 bytes zero.
inline constexpr ObjectID NilObjectID{};

std::ostream& operator<<(std::ostream& os, const ObjectID& id);

}  // namespace tagstore::bson

template <>
struct std::hash<tagstore::bson::ObjectID> {
  std::size_t operator()(const tagstore::bson::ObjectID& id) const noexcept {
    // The last eight bytes hold the random value and the counter, which vary the most.
    std::uint64_t h = 0;
    for (std::size_t i = 4; i < tagstore::bson::ObjectID::kSize; ++i) h = (h << 8) | id.bytes()[i];
    return std::hash<std::uint64_t>{}(h ^ (static_cast<std::uint64_t>(id.bytes()[3]) << 56));
  }
};

#endif  // API_PKG_MONGO_BSON_OBJECTID_H_
