#include "api/pkg/mongo/bson/utf8.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tagstore::bson {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// At most this many bytes of an argument are quoted in an error text.
constexpr std::size_t kQuotedMax = 64;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t UTF8SequenceLength(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  // The ranges of Table 3-7 of the Unicode standard: the second byte's range depends on the
  // first byte, which excludes overlong forms, surrogates and code points past U+10FFFF.
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
  }
  if (s.size() < len || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (!IsContinuation(p[i])) return 0;
  }
  return len;
}

std::size_t InvalidUTF8Offset(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= sizeof(std::uint64_t)) {
      std::uint64_t word = 0;
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = UTF8SequenceLength(s.substr(i));
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string Quoted(std::string_view s) {
  const std::string_view shown = s.substr(0, kQuotedMax);
  std::string out = "\"";
  for (std::size_t i = 0; i < shown.size();) {
    const char c = shown[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
      ++i;
      continue;
    }
    if (byte >= 0x20 && byte != 0x7f) {
      // A sequence cut by the limit counts as malformed: its bytes are escaped.
      const std::size_t len = UTF8SequenceLength(shown.substr(i));
      if (len != 0) {
        out.append(shown.substr(i, len));
        i += len;
        continue;
      }
    }
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    out += hex;
    ++i;
  }
  out += s.size() > kQuotedMax ? "\"..." : "\"";
  return out;
}

}  // namespace tagstore::bson
