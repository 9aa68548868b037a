#include "api/pkg/mongo/uri.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace tagstore::mongo::internal {
namespace {

constexpr std::string_view kMask = "****";
constexpr std::size_t kMinPiece = 4;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` with its valid percent escapes decoded; invalid ones are kept as written.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexDigit(s[i + 1]);
      const int lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool HoldsPassword(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("password") != std::string::npos;
}

void Add(std::vector<std::string>& secrets, std::string_view secret) {
  if (secret.empty()) return;
  secrets.emplace_back(secret);
  std::string decoded = PercentDecoded(secret);
  if (decoded != secret) secrets.push_back(std::move(decoded));
}

// Adds `password` and its pieces between the URI's delimiters.
void AddPassword(std::vector<std::string>& secrets, std::string_view password) {
  Add(secrets, password);
  std::size_t start = 0;
  while (start < password.size()) {
    std::size_t end = password.find_first_of("/?&,=#", start);
    if (end == std::string_view::npos) end = password.size();
    if (end - start >= kMinPiece && end - start < password.size()) {
      Add(secrets, password.substr(start, end - start));
    }
    start = end + 1;
  }
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string PercentEncoded(std::string_view value) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) != 0 || std::string_view("-._~:,").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> UriSecrets(std::string_view uri) {
  std::vector<std::string> secrets;
  const std::size_t scheme_end = uri.find("://");
  const std::string_view rest =
      scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);

  // The user information: "user:password@"; the user name holds no unescaped ':' or '@'.
  const std::size_t first_at = rest.find('@');
  const std::size_t colon = rest.find(':');
  if (first_at != std::string_view::npos && colon < first_at) {
    for (std::size_t at = first_at; at != std::string_view::npos; at = rest.find('@', at + 1)) {
      AddPassword(secrets, rest.substr(colon + 1, at - colon - 1));
    }
  }

  // Options "key=value", after a '?' or a '&' anywhere: a delimiter in a password may move
  // where the driver takes the options to start.
  for (std::size_t i = rest.find_first_of("?&"); i != std::string_view::npos;
       i = rest.find_first_of("?&", i + 1)) {
    const std::size_t eq = rest.find('=', i + 1);
    if (eq == std::string_view::npos) break;
    const std::string_view key = rest.substr(i + 1, eq - i - 1);
    if (key.find_first_of("?&") != std::string_view::npos || !HoldsPassword(key)) continue;
    const std::size_t end = rest.find('&', eq + 1);
    Add(secrets, rest.substr(eq + 1, end == std::string_view::npos ? end : end - eq - 1));
  }

  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return secrets;
}

std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  std::vector<const std::string*> ordered;
  ordered.reserve(secrets.size());
  for (const std::string& s : secrets) {
    if (!s.empty()) ordered.push_back(&s);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const std::string* a, const std::string* b) {
    return a->size() > b->size();
  });
  for (const std::string* secret : ordered) {
    for (std::size_t pos = out.find(*secret); pos != std::string::npos;
         pos = out.find(*secret, pos + kMask.size())) {
      out.replace(pos, secret->size(), kMask);
    }
  }
  return out;
}

std::string WithOption(std::string_view uri, std::string_view name, std::string_view value) {
  const std::string option = std::string(name) + "=" + PercentEncoded(value);
  // The host list ends at the first "/" after the scheme: the user information and the hosts
  // hold none unescaped. The options follow the "?" after it.
  const std::size_t scheme_end = uri.find("://");
  const std::size_t hosts = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t slash = uri.find('/', hosts);
  if (slash == std::string_view::npos) return std::string(uri) + "/?" + option;
  const std::size_t question = uri.find('?', slash);
  if (question == std::string_view::npos) return std::string(uri) + "?" + option;

  std::string out(uri.substr(0, question + 1));
  std::string_view options = uri.substr(question + 1);
  while (!options.empty()) {
    const std::size_t amp = options.find('&');
    const std::string_view pair = options.substr(0, amp);
    options = amp == std::string_view::npos ? std::string_view() : options.substr(amp + 1);
    if (pair.empty() || EqualIgnoringCase(pair.substr(0, pair.find('=')), name)) continue;
    out.append(pair).push_back('&');
  }
  out.append(option);
  return out;
}

}  // namespace tagstore::mongo::internal
