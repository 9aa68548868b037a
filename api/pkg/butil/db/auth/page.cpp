#include "api/pkg/butil/db/auth/page.h"

#include <array>
#include <cstddef>
#include <span>

namespace tagstore::butil::db::auth {
namespace {

constexpr std::string_view kCursorVersion = "1";
constexpr std::size_t kIDDigits = 2 * bson::ObjectID::kSize;
constexpr std::size_t kFingerprintDigits = 16;
constexpr std::size_t kCursorSize = kCursorVersion.size() + 1 + kIDDigits + 1 + kFingerprintDigits;
constexpr std::string_view kHexDigits = "0123456789abcdef";

// FNV-1a, 64 bits: fixed by its definition, so equal inputs hash alike in every process.
class Fnv1a {
 public:
  void Add(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) {
      hash_ ^= b;
      hash_ *= 0x100000001b3ULL;
    }
  }
  void Add(std::uint64_t n) {
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
    Add(bytes);
  }
  // Length first, so that no two sequences of texts hash the same bytes.
  void Add(std::string_view text) {
    Add(static_cast<std::uint64_t>(text.size()));
    Add(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  [[nodiscard]] std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

bool IsLowerHex(std::string_view text) {
  return text.find_first_not_of(kHexDigits) == std::string_view::npos;
}

berrors::Error Malformed() { return berrors::InvalidArgument("malformed page cursor"); }

}  // namespace

berrors::Error CheckPageRequest(std::int64_t pageSize, const PageOptions& options) {
  if (pageSize <= 0 || pageSize > kMaxPageSize) {
    return berrors::InvalidArgument("page size " + std::to_string(pageSize) +
                                    " is not between 1 and " + std::to_string(kMaxPageSize));
  }
  if (options.ChunkSize <= 0) {
    return berrors::InvalidArgument("chunk size " + std::to_string(options.ChunkSize) +
                                    " is not positive");
  }
  if (options.MaxExamined <= 0) {
    return berrors::InvalidArgument("cap on examined objects " +
                                    std::to_string(options.MaxExamined) + " is not positive");
  }
  return {};
}

std::uint64_t PageFingerprint(const bson::ObjectID& organizationRef, std::string_view action,
                              std::optional<bool> isArchived, const bson::Document& filter) {
  Fnv1a h;
  h.Add(organizationRef.bytes());
  h.Add(action);
  h.Add(static_cast<std::uint64_t>(isArchived ? (*isArchived ? 2 : 1) : 0));
  const std::span<const std::uint8_t> bytes = filter.Bytes();
  h.Add(static_cast<std::uint64_t>(bytes.size()));
  h.Add(bytes);
  return h.value();
}

std::string EncodePageCursor(const bson::ObjectID& after, std::uint64_t fingerprint) {
  std::string out;
  out.reserve(kCursorSize);
  out.append(kCursorVersion).push_back('.');
  out.append(after.Hex()).push_back('.');
  for (int shift = 60; shift >= 0; shift -= 4)
    out.push_back(kHexDigits[(fingerprint >> shift) & 0xf]);
  return out;
}

berrors::Result<std::optional<bson::ObjectID>> DecodePageCursor(std::string_view cursor,
                                                                std::uint64_t fingerprint) {
  if (cursor.empty()) return {std::nullopt, {}};
  if (cursor.size() != kCursorSize || !cursor.starts_with(kCursorVersion) ||
      cursor[kCursorVersion.size()] != '.' ||
      cursor[kCursorVersion.size() + 1 + kIDDigits] != '.') {
    return {std::nullopt, Malformed()};
  }
  const std::string_view id_hex = cursor.substr(kCursorVersion.size() + 1, kIDDigits);
  const std::string_view fp_hex = cursor.substr(cursor.size() - kFingerprintDigits);
  if (!IsLowerHex(id_hex) || !IsLowerHex(fp_hex)) return {std::nullopt, Malformed()};
  const std::optional<bson::ObjectID> after = bson::ObjectID::Parse(id_hex);
  if (!after) return {std::nullopt, Malformed()};
  std::uint64_t bound = 0;
  for (const char c : fp_hex) bound = (bound << 4) | kHexDigits.find(c);
  if (bound != fingerprint) {
    return {std::nullopt,
            berrors::InvalidArgument("page cursor made for another listing (organization, "
                                     "filter, archived selection or action)")};
  }
  return {after, {}};
}

}  // namespace tagstore::butil::db::auth
