// Limits of the server that the client layer and the repository rely on.
#ifndef API_PKG_MONGO_LIMITS_H_
#define API_PKG_MONGO_LIMITS_H_

#include <cstddef>

namespace tagstore::mongo {

// The largest document the server stores, and the largest update document it applies:
// 16 MiB of BSON. Writes above it are refused before they are sent, since a server may
// otherwise take them in part or not at all.
inline constexpr std::size_t kMaxDocumentSize = std::size_t{16} * 1024 * 1024;

}  // namespace tagstore::mongo

#endif  // API_PKG_MONGO_LIMITS_H_
