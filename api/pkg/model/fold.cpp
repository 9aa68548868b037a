#include "api/pkg/model/fold.h"

#include <cstddef>
#include <cstdint>

#include "api/pkg/mongo/bson/utf8.h"

namespace tagstore::model {
namespace {

// One code point decoded from a well-formed sequence of `len` bytes.
char32_t Decode(std::string_view s, std::size_t len) {
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]));
  };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

void Encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool In(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Pairs where the capital is the even code point of the pair and its small letter follows.
char32_t EvenCapital(char32_t c) { return (c % 2 == 0) ? c + 1 : c; }
// Pairs where the capital is the odd code point.
char32_t OddCapital(char32_t c) { return (c % 2 == 1) ? c + 1 : c; }

// The simple case folding of the scripts FoldName covers (Unicode's CaseFolding.txt, status C
// and S, restricted to those blocks); any other code point folds to itself.
char32_t FoldRune(char32_t c) {
  if (c < 0x80) return In(c, 'A', 'Z') ? c + 0x20 : c;
  // Latin-1 Supplement: the capitals, except the multiplication sign; the micro sign.
  if (In(c, 0x00C0, 0x00DE) && c != 0x00D7) return c + 0x20;
  if (c == 0x00B5) return 0x03BC;
  // Latin Extended-A.
  if (In(c, 0x0100, 0x012F) || In(c, 0x0132, 0x0137) || In(c, 0x014A, 0x0177)) {
    return EvenCapital(c);
  }
  if (In(c, 0x0139, 0x0148) || In(c, 0x0179, 0x017E)) return OddCapital(c);
  if (c == 0x0178) return 0x00FF;
  if (c == 0x017F) return 's';
  // Greek: accented capitals, the alphabet, final sigma.
  if (c == 0x0386) return 0x03AC;
  if (In(c, 0x0388, 0x038A)) return c + 0x25;
  if (c == 0x038C) return 0x03CC;
  if (In(c, 0x038E, 0x038F)) return c + 0x3F;
  if (In(c, 0x0391, 0x03A1) || In(c, 0x03A3, 0x03AB)) return c + 0x20;
  if (c == 0x03C2) return 0x03C3;
  // Cyrillic and its supplement.
  if (In(c, 0x0400, 0x040F)) return c + 0x50;
  if (In(c, 0x0410, 0x042F)) return c + 0x20;
  if (In(c, 0x0460, 0x0481) || In(c, 0x048A, 0x04BF) || In(c, 0x04D0, 0x052F)) {
    return EvenCapital(c);
  }
  if (c == 0x04C0) return 0x04CF;
  if (In(c, 0x04C1, 0x04CE)) return OddCapital(c);
  // Armenian.
  if (In(c, 0x0531, 0x0556)) return c + 0x30;
  return c;
}

}  // namespace

std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const auto lead = static_cast<unsigned char>(name.front());
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + 0x20 : lead));
      name.remove_prefix(1);
      continue;
    }
    const std::size_t len = bson::UTF8SequenceLength(name);
    if (len == 0) {  // not UTF-8: kept byte for byte
      out.push_back(name.front());
      name.remove_prefix(1);
      continue;
    }
    Encode(FoldRune(Decode(name, len)), out);
    name.remove_prefix(len);
  }
  return out;
}

std::string PrefixUpperBound(std::string_view prefix) {
  // Drop code points from the end until one has a successor, then replace it by that.
  std::string out(prefix);
  while (!out.empty()) {
    std::size_t start = out.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) --start;
    const char32_t last = Decode(std::string_view(out).substr(start), out.size() - start);
    out.resize(start);
    if (last == 0x10FFFF) continue;
    Encode(last == 0xD7FF ? 0xE000 : last + 1, out);
    return out;
  }
  return out;
}

}  // namespace tagstore::model
