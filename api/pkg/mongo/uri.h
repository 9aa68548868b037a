// Internal to the client layer (not installed): the secrets that a connection URI holds, so
// that no message about the URI repeats them; and one option set in a URI of any shape.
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

// `uri` with the URI option `name` set to `value`: appended to the options the URI has, in
// place of every one it has under the same name (compared ignoring case, as the driver does),
// after the "/" that ends the host list, which is added when the URI has none. The scheme, user
// information, hosts, database and other options are kept as written; `value` is
// percent-encoded where it holds anything but letters, digits and "-._~:,". `name` must be a
// plain option name (letters and digits).
//
//   WithOption("mongodb://h:27017", "maxPoolSize", "4")  // "mongodb://h:27017/?maxPoolSize=4"
//   WithOption("mongodb://u:p@h/db?tls=true", "w", "1")  // "mongodb://u:p@h/db?tls=true&w=1"
[[nodiscard]] std::string WithOption(std::string_view uri, std::string_view name,
                                     std::string_view value);

}  // namespace tagstore::mongo::internal

#endif  // API_PKG_MONGO_URI_H_
