// Index definitions that a repository creates on request.
#ifndef API_PKG_DB_REPOSITORY_INDEX_INDEX_H_
#define API_PKG_DB_REPOSITORY_INDEX_INDEX_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/pkg/db/repository/index/types.h"

namespace tagstore::repository {

// One indexed field. A repository refuses (ErrInvalidArg, before any round trip) a field path
// or index type that is not UTF-8 or holds NUL, and so a name.
struct Key {
  std::string Field;           // field path
  repository::Sort Sort = 1;   // 1 ascending, -1 descending (any other value: ascending)
  repository::IndexType Type;  // when set, sent in place of the direction
};

struct Definition {
  std::vector<Key> Keys;  // in index order; must not be empty
  bool Unique = false;
  std::optional<std::int32_t> TTL;  // seconds after the indexed time at which documents expire
  std::string Name;                 // empty: the server names the index
};

}  // namespace tagstore::repository

#endif  // API_PKG_DB_REPOSITORY_INDEX_INDEX_H_
