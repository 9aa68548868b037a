/*
 * Turns the place where a page ended into a text cursor and back, and checks the numbers of a page
 * request. PageFingerprint hashes what defines a listing; the encoders write the last position
 * together with that fingerprint or a check derived from it. The decoders compare it with the
 * fingerprint of the current listing, and refuse a cursor that does not fit as an invalid
 * argument. Encoding and decoding must therefore use the same fingerprint and, for ordered
 * listings, the same order.
 */
#include "api/pkg/butil/db/auth/page.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tagstore::butil::db::auth {
namespace {

constexpr std::string_view kCursorVersion = "1";
constexpr std::size_t kIDDigits = 2 * bson::ObjectID::kSize;
constexpr std::size_t kFingerprintDigits = 16;
// One version digit, a dot, 24 digits, a dot and 16 digits: 43 characters.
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
  // Takes the number apart by shifts, lowest byte first, so the hash does not depend on the byte
  // order of the machine.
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

// Uppercase digits are refused, so an identifier has one accepted spelling. Empty text passes,
// which is why ParseTail checks the length first.
bool IsLowerHex(std::string_view text) {
  return text.find_first_not_of(kHexDigits) == std::string_view::npos;
}

berrors::Error Malformed() { return berrors::InvalidArgument("malformed page cursor"); }

berrors::Error Foreign() {
  return berrors::InvalidArgument(
      "page cursor made for another listing (organization, filter, archived selection, order or "
      "action), or altered");
}

// The versions of EncodeOrderedCursor's forms: by a key, and by identifier alone.
constexpr std::string_view kOrderedVersion = "2";
constexpr std::string_view kIDOrderVersion = "3";

// Whether `cursor` starts with `version` and a '.'.
bool HasVersion(std::string_view cursor, std::string_view version) {
  // The strict size comparison comes first and keeps the index on the next line in range: a cursor
  // of just "1" is refused.
  return cursor.size() > version.size() && cursor.starts_with(version) &&
         cursor[version.size()] == '.';
}
constexpr std::string_view kBase64URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64URL(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The exact length without padding, rounded up: 4 bytes give (16 + 2) / 3 = 6 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64URL[(n >> shift) & 0x3F]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    // One leftover byte gives two characters and two give three, with zeros filling the unused low
    // bits. The byte 0xFF becomes 0xFF0000, whose first two groups are 63 and 48, so "_w".
    for (std::size_t k = 0; k <= rest; ++k) out.push_back(kBase64URL[(n >> (18 - 6 * k)) & 0x3F]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> FromBase64URL(std::string_view text) {
  // A single character left over from the groups of four holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t n = 0;
  int bits = 0;
  for (const char c : text) {
    const std::size_t v = kBase64URL.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    n = (n << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(n >> bits));
      // Drops the bits just written out, so that after the loop `n` holds only bits that belong to
      // no whole byte.
      n &= (1u << bits) - 1;
    }
  }
  // "_w" decodes to 0xFF, while "_x" would give the same byte with a stray low bit and is refused.
  // Each byte sequence thus has one accepted text.
  if (n != 0) return std::nullopt;  // leftover bits: not what Base64URL writes
  return out;
}

// The check of an ordered cursor: over its fingerprint, key document and identifier.
std::uint64_t OrderedCheck(std::uint64_t fingerprint, std::span<const std::uint8_t> key,
                           const bson::ObjectID& id) {
  Fnv1a h;
  h.Add(fingerprint);
  // The key varies in length, so its size goes in first to mark where it ends and the identifier
  // begins. A listing by identifier alone passes an empty key.
  h.Add(static_cast<std::uint64_t>(key.size()));
  h.Add(key);
  h.Add(id.bytes());
  return h.value();
}

void AppendHex16(std::uint64_t n, std::string& out) {
  // Leading zeros are kept, because ParseTail accepts exactly 16 digits.
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHexDigits[(n >> shift) & 0xf]);
}

std::uint64_t ParseHex16(std::string_view hex) {
  std::uint64_t n = 0;
  // The digits must have passed IsLowerHex already: for another character find returns npos, which
  // would set every bit of `n`.
  for (const char c : hex) n = (n << 4) | kHexDigits.find(c);
  return n;
}

// The identifier and the 16 digits of "<24 hex digits>.<16 hex digits>", the tail of every
// cursor; nothing when `tail` is not of that form.
struct Tail {
  bson::ObjectID id;
  std::uint64_t digits = 0;
};

std::optional<Tail> ParseTail(std::string_view tail) {
  // The length is compared first, so reading the separator cannot run past the end.
  if (tail.size() != kIDDigits + 1 + kFingerprintDigits || tail[kIDDigits] != '.') {
    return std::nullopt;
  }
  const std::string_view id_hex = tail.substr(0, kIDDigits);
  const std::string_view digits = tail.substr(kIDDigits + 1);
  if (!IsLowerHex(id_hex) || !IsLowerHex(digits)) return std::nullopt;
  const std::optional<bson::ObjectID> id = bson::ObjectID::Parse(id_hex);
  if (!id) return std::nullopt;
  return Tail{*id, ParseHex16(digits)};
}

}  // namespace

berrors::Error CheckPageRequest(std::int64_t pageSize, const PageOptions& options) {
  // The checks run in turn, and the first value out of range decides the error.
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
  // An absent selection, false and true hash as 0, 1 and 2, so listing everything and listing only
  // unarchived objects count as different listings.
  h.Add(static_cast<std::uint64_t>(isArchived ? (*isArchived ? 2 : 1) : 0));
  // The filter is hashed as its encoded bytes, so the same conditions in a different field order
  // give a different fingerprint.
  const std::span<const std::uint8_t> bytes = filter.Bytes();
  h.Add(static_cast<std::uint64_t>(bytes.size()));
  h.Add(bytes);
  return h.value();
}

std::uint64_t PageFingerprint(const bson::ObjectID& organizationRef, std::string_view action,
                              std::optional<bool> isArchived, const bson::Document& filter,
                              const PageOrder& order) {
  const std::uint64_t base = PageFingerprint(organizationRef, action, isArchived, filter);
  // The default order adds nothing, so both overloads agree on it.
  if (order == PageOrder{}) return base;
  Fnv1a h;
  h.Add(base);
  h.Add(order.Key);
  // The two flags take separate bits: descending alone is 1, a pinned key alone is 2, and both
  // together are 3.
  h.Add(static_cast<std::uint64_t>((order.Descending ? 1 : 0) | (order.KeyPinned ? 2 : 0)));
  return h.value();
}

std::string EncodePageCursor(const bson::ObjectID& after, std::uint64_t fingerprint) {
  std::string out;
  out.reserve(kCursorSize);
  out.append(kCursorVersion).push_back('.');
  out.append(after.Hex()).push_back('.');
  AppendHex16(fingerprint, out);
  return out;
}

std::string EncodeOrderedCursor(const PagePosition& after, std::uint64_t fingerprint,
                                const PageOrder& order) {
  std::string out;
  // Without a sort key the identifier alone fixes the position, so `after.Key` is left out and the
  // separate version tells the decoder so.
  if (order.ByID()) {
    out.append(kIDOrderVersion).push_back('.');
    out.append(after.ID.Hex()).push_back('.');
    AppendHex16(OrderedCheck(fingerprint, {}, after.ID), out);
    return out;
  }
  bson::Document key;
  // Wrapping the key in a document with the single field "k" keeps its BSON type along with its
  // value, so a number does not come back as text.
  bson::CheckWritten(after.Key.AppendTo(key.get(), "k"), "page cursor");
  out.append(kOrderedVersion).push_back('.');
  out.append(Base64URL(key.Bytes())).push_back('.');
  out.append(after.ID.Hex()).push_back('.');
  AppendHex16(OrderedCheck(fingerprint, key.Bytes(), after.ID), out);
  return out;
}

berrors::Result<std::optional<PagePosition>> DecodeOrderedCursor(std::string_view cursor,
                                                                 std::uint64_t fingerprint,
                                                                 const PageOrder& order) {
  if (cursor.empty()) return {std::nullopt, {}};
  const std::string_view version = order.ByID() ? kIDOrderVersion : kOrderedVersion;
  // The version must be the one that belongs to `order`, since the two forms have different parts
  // after it.
  if (!HasVersion(cursor, version)) {
    // A cursor of another listing's form (GetProtectedPage's, or the other order's) is
    // refused as foreign, anything else as malformed.
    const bool foreign = HasVersion(cursor, kCursorVersion) ||
                         HasVersion(cursor, kOrderedVersion) || HasVersion(cursor, kIDOrderVersion);
    return {std::nullopt, foreign ? Foreign() : Malformed()};
  }
  std::string_view rest = cursor.substr(version.size() + 1);
  if (order.ByID()) {
    // "3.<id>.<check>"
    const std::optional<Tail> tail = ParseTail(rest);
    if (!tail) return {std::nullopt, Malformed()};
    if (tail->digits != OrderedCheck(fingerprint, {}, tail->id)) return {std::nullopt, Foreign()};
    // This form carries no key, so the position gets a null one.
    return {PagePosition{bson::Null{}, tail->id}, {}};
  }
  // "2.<key>.<id>.<check>"
  const std::size_t key_end = rest.find('.');
  if (key_end == std::string_view::npos) return {std::nullopt, Malformed()};
  // The Base64URL alphabet has no dot, so the first dot is sure to end the key.
  const std::string_view key_text = rest.substr(0, key_end);
  const std::optional<Tail> tail = ParseTail(rest.substr(key_end + 1));
  const std::optional<std::vector<std::uint8_t>> key_bytes = FromBase64URL(key_text);
  if (!tail || !key_bytes) return {std::nullopt, Malformed()};
  // The check is computed over the raw key bytes, before they are parsed as a document. A cursor
  // from another listing is thus reported as foreign, whatever its key holds.
  if (tail->digits != OrderedCheck(fingerprint, *key_bytes, tail->id)) {
    return {std::nullopt, Foreign()};
  }
  auto [key_doc, doc_err] = bson::Document::FromBytes(*key_bytes);
  bson_iter_t it;
  // Bytes that match the check must still form a document with the field "k".
  if (doc_err || !bson_iter_init_find(&it, key_doc.get(), "k")) return {std::nullopt, Malformed()};
  std::optional<bson::Value> key = bson::ScalarOf(&it);
  if (!key) return {std::nullopt, Malformed()};
  return {PagePosition{std::move(*key), tail->id}, {}};
}

berrors::Result<std::optional<bson::ObjectID>> DecodePageCursor(std::string_view cursor,
                                                                std::uint64_t fingerprint) {
  if (cursor.empty()) return {std::nullopt, {}};
  // Tested before the length, because an ordered cursor would otherwise be reported as malformed
  // instead of as belonging to another listing.
  if (HasVersion(cursor, kOrderedVersion) || HasVersion(cursor, kIDOrderVersion)) {
    return {std::nullopt, Foreign()};  // a cursor of a listing in order
  }
  if (cursor.size() != kCursorSize || !HasVersion(cursor, kCursorVersion)) {
    return {std::nullopt, Malformed()};
  }
  const std::optional<Tail> tail = ParseTail(cursor.substr(kCursorVersion.size() + 1));
  if (!tail) return {std::nullopt, Malformed()};
  // Here the 16 digits are the fingerprint itself, not a hash over it as in the ordered forms, so
  // they are compared directly.
  if (tail->digits != fingerprint) {
    return {std::nullopt,
            berrors::InvalidArgument("page cursor made for another listing (organization, "
                                     "filter, archived selection or action)")};
  }
  return {tail->id, {}};
}

}  // namespace tagstore::butil::db::auth
