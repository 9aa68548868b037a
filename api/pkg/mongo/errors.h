// Errors of the database driver, as values of the library's error vocabulary.
#ifndef API_PKG_MONGO_ERRORS_H_
#define API_PKG_MONGO_ERRORS_H_

#include <cstdint>
#include <string>

#include "api/pkg/berrors/errors.h"

namespace tagstore::mongo {

// What the driver reported: its error domain and code, and its message. Kept as the payload
// of the `berrors::Error` whose text is the message, so tests on a failure look at the value,
// never at its text.
struct ClientError {
  std::uint32_t domain = 0;
  std::uint32_t code = 0;
  std::string message;
};

// A single-document read or a find-and-replace matched nothing.
extern const berrors::Error ErrNoDocuments;  // "mongo: no documents in result"

// The server could not be reached, or did not answer, within the client's own bounds (server
// selection, connect and socket timeouts; see ClientOptions). When the call's context ends
// first, the error is the context's (bctx::DeadlineExceeded or bctx::Canceled) instead. Both
// keep the driver's details. A write that ends with either may or may not have been applied.
extern const berrors::Error ErrUnavailable;  // "mongo: server unavailable"

// An operation on a client that was disconnected.
extern const berrors::Error ErrClientDisconnected;  // "mongo: client is disconnected"

// An error that carries the driver's details.
[[nodiscard]] berrors::Error NewClientError(std::uint32_t domain, std::uint32_t code,
                                            std::string message);

// The driver's details of `err` (through any wrapping), or null.
[[nodiscard]] const ClientError* AsClientError(const berrors::Error& err);

[[nodiscard]] bool IsNoDocuments(const berrors::Error& err);

// Whether the server refused a write because of a unique index (codes 11000, 11001, 12582).
[[nodiscard]] bool IsDuplicateKey(const berrors::Error& err);

}  // namespace tagstore::mongo

#endif  // API_PKG_MONGO_ERRORS_H_
