#include "api/pkg/db/storable/version.h"

#include <array>
#include <cstddef>

namespace tagstore::storable {
namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::size_t kHexDigits = 16;
constexpr char kDigits[] = "0123456789abcdef";

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Version Version::Of(bson::DocumentView doc) noexcept {
  std::uint64_t digest = kFnvOffsetBasis;
  for (const std::uint8_t byte : doc.Bytes()) {
    digest ^= byte;
    digest *= kFnvPrime;
  }
  return Version(digest);
}

berrors::Result<Version> Version::Parse(std::string_view text) {
  if (text.size() != kHexDigits) {
    return {{},
            berrors::InvalidArgument("a version is 16 hexadecimal digits, not " +
                                     std::to_string(text.size()) + " characters")};
  }
  std::uint64_t digest = 0;
  for (const char c : text) {
    const int value = DigitValue(c);
    if (value < 0) {
      return {{}, berrors::InvalidArgument("a version holds only the digits 0-9 and a-f")};
    }
    digest = (digest << 4) | static_cast<std::uint64_t>(value);
  }
  return {Version(digest), {}};
}

std::string Version::Hex() const {
  if (!set_) return {};
  std::array<char, kHexDigits> out{};
  std::uint64_t rest = digest_;
  for (std::size_t i = kHexDigits; i > 0; --i) {
    out[i - 1] = kDigits[rest & 0xf];
    rest >>= 4;
  }
  return {out.data(), out.size()};
}

}  // namespace tagstore::storable
