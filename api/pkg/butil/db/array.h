// GetObjects: a page of whole records that match a filter, without any permission check.
#ifndef API_PKG_BUTIL_DB_ARRAY_H_
#define API_PKG_BUTIL_DB_ARRAY_H_

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/db/repository/builder/query.h"
#include "api/pkg/db/repository/repository.h"
#include "api/pkg/mongo/client.h"

namespace tagstore::butil::db {

// Lists the records of type T that match `filter`, at most `limit` of them after skipping
// `offset`, and only those whose archived flag equals `isArchived` when it is given. The
// query records the paging and the archived condition on itself, so `filter` carries them
// after the call. A limit of 0, like an absent one, means no limit.
//
// Refused before any round trip, with an empty list and ErrInvalidArg: a negative `limit` or
// `offset` (the text names it; `filter` is left as it was), and a filter whose Err() is set.
//
// The list is returned in every case, holding whatever was decoded before an error: a
// document that cannot be decoded stops the walk (after a warning "Failed to decode entity")
// and its error is returned with the records before it. Matching nothing is an empty list and
// no error.
template <class T>
[[nodiscard]] berrors::Result<std::vector<T>> GetObjects(
    const bctx::Context& ctx, const blog::Logger& logger, builder::Query& filter,
    std::optional<std::int64_t> limit, std::optional<std::int64_t> offset,
    std::optional<bool> isArchived, const repository::Repository& repo) {
  if (berrors::Error refused = builder::CheckPaging(limit, offset)) return {{}, refused};
  std::vector<T> result;
  // A page is usually small and full: room for it up front (bounded, the limit is input).
  if (limit && *limit > 0)
    result.reserve(static_cast<std::size_t>(std::min<std::int64_t>(*limit, 1024)));
  builder::Query& query = filter.Limit(limit).Offset(offset).Archived(isArchived);
  berrors::Error err = repo.FindManyByFilter(ctx, query, [&](const mongo::Cursor& cur) {
    // Decoded in place into a fresh record: nothing of one document can show in the next,
    // and a record that does not decode is taken off again.
    T& record = result.emplace_back();
    if (berrors::Error decode_err = record.UnmarshalBSON(cur.Current())) {
      result.pop_back();
      logger.Warn("Failed to decode entity", {blog::Err(decode_err)});
      return decode_err;
    }
    return berrors::Error();
  });
  return {std::move(result), err};
}

}  // namespace tagstore::butil::db

#endif  // API_PKG_BUTIL_DB_ARRAY_H_
