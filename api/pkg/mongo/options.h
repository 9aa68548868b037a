// Options of the client operations that take them.
#ifndef API_PKG_MONGO_OPTIONS_H_
#define API_PKG_MONGO_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "api/pkg/mongo/bson/document.h"

namespace mongo {

// Options of a find: each one is sent only when set.
struct FindOptions {
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> skip;
  std::optional<bson::Document> sort;
  std::optional<bson::Document> projection;
  // Documents per reply batch; the server's default when unset.
  std::optional<std::int32_t> batch_size;

  friend bool operator==(const FindOptions&, const FindOptions&) = default;
};

// Options of an index; `unique` is always sent, the others only when set.
struct IndexOptions {
  bool unique = false;
  std::optional<std::int32_t> expire_after_seconds;
  std::optional<std::string> name;
};

}  // namespace mongo

#endif  // API_PKG_MONGO_OPTIONS_H_
