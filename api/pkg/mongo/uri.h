// Internal to the client layer (not installed): the secrets that a connection URI holds, so
// that no message about the URI repeats them.
#ifndef API_PKG_MONGO_URI_H_
#define API_PKG_MONGO_URI_H_

#include <string>
#include <string_view>
#include <vector>

namespace tagstore::mongo::internal {

// The secrets in the text of a connection URI, as the driver may quote them when it refuses
// the URI or logs a problem with it: the password of the user information and the values of
// the options whose name holds "password" (the TLS key's), each as written and percent-decoded.
// A password with an unescaped '@' could end at any '@' after it, so each of those ends gives
// one; a password with an unescaped '/', '?', '&', ',', '=' or '#' may be cut there, so its
// pieces of four characters or more are secrets too.
[[nodiscard]] std::vector<std::string> UriSecrets(std::string_view uri);

// `text` with every occurrence of every secret replaced by "****", longest secrets first.
[[nodiscard]] std::string Redact(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace tagstore::mongo::internal

#endif  // API_PKG_MONGO_URI_H_
