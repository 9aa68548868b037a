/*
 * Creates identifiers and converts them to and from hexadecimal text. New takes its bytes from
 * libbson's generator, while Parse and Hex mirror each other, two digits per byte with the high
 * nibble first.
 */
#include "api/pkg/mongo/bson/objectid.h"

#include <bson/bson.h>

#include <cstring>

namespace tagstore::bson {
namespace {

// Digits give 0 to 15, which leaves -1 free to mark any other character.
int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ObjectID ObjectID::New() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);  // the default context is thread-safe
  Bytes bytes;
  std::memcpy(bytes.data(), oid.bytes, kSize);
  return ObjectID(bytes);
}

std::optional<ObjectID> ObjectID::Parse(std::string_view hex) noexcept {
  if (hex.size() != 2 * kSize) return std::nullopt;
  Bytes bytes;
  for (std::size_t i = 0; i < kSize; ++i) {
    const int hi = HexDigit(hex[2 * i]);
    const int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "5F", hi is 5 and lo is 15, so the byte is 5 * 16 + 15 = 95, or 0x5f.
    bytes[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return ObjectID(bytes);
}

std::string ObjectID::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * kSize, '0');
  for (std::size_t i = 0; i < kSize; ++i) {
    out[2 * i] = kDigits[bytes_[i] >> 4];
    out[2 * i + 1] = kDigits[bytes_[i] & 0x0f];
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const ObjectID& id) {
  return os << "ObjectID(\"" << id.Hex() << "\")";
}

}  // namespace tagstore::bson
