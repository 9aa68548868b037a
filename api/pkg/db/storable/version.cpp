#include "api/pkg/db/storable/version.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <span>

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

// FNV-1a taken a 64-bit word at a time (a byte at a time costs a multiplication per byte, as
// much as the rest of decoding a tag), then the final mix of MurmurHash3 so that every input
// bit reaches every output bit. Each step is a bijection of the state, so two documents of
// one length that differ in a single word always get different versions.
Version Version::Of(bson::DocumentView doc) noexcept {
  const std::span<const std::uint8_t> bytes = doc.Bytes();
  std::uint64_t digest = kFnvOffsetBasis;
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= bytes.size(); i += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    digest ^= word;
    digest *= kFnvPrime;
  }
  for (; i < bytes.size(); ++i) {
    digest ^= bytes[i];
    digest *= kFnvPrime;
  }
  digest ^= digest >> 33;
  digest *= 0xff51afd7ed558ccdULL;
  digest ^= digest >> 33;
  digest *= 0xc4ceb9fe1a85ec53ULL;
  digest ^= digest >> 33;
  return Version(digest);
}

berrors::Result<Version> Version::Parse(std::string_view text) {
  // An entity tag, weak or strong, holds the digits between its quotes.
  if (text.starts_with("W/")) {
    text.remove_prefix(2);
    if (!text.starts_with('"')) {
      return {{}, berrors::InvalidArgument("a weak entity tag is W/ and a quoted version")};
    }
  }
  if (text.starts_with('"')) {
    if (text.size() < 2 || !text.ends_with('"')) {
      return {{}, berrors::InvalidArgument("an entity tag ends with the quote it starts with")};
    }
    text = text.substr(1, text.size() - 2);
  }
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

std::string Version::ETag() const {
  if (!set_) return {};
  return '"' + Hex() + '"';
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
