// Index key direction and type.
#ifndef API_PKG_DB_REPOSITORY_INDEX_TYPES_H_
#define API_PKG_DB_REPOSITORY_INDEX_TYPES_H_

#include <cstdint>
#include <string>

namespace tagstore::repository {

// 1 ascending, -1 descending.
using Sort = std::int8_t;

// Empty for an ordinary key; otherwise an index type name (such as "text" or "2dsphere") used
// as the key's value in place of the direction.
using IndexType = std::string;

}  // namespace tagstore::repository

#endif  // API_PKG_DB_REPOSITORY_INDEX_TYPES_H_
