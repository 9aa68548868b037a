// GetProtectedObjects: a page of the objects that match a filter and that an account may
// access, paged over those objects alone.
#ifndef API_PKG_BUTIL_DB_AUTH_PROTECTED_H_
#define API_PKG_BUTIL_DB_AUTH_PROTECTED_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/pkg/auth/enforcer.h"
#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/butil/blogfields/object.h"
#include "api/pkg/butil/db/array.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/db/repository/repository.h"
#include "api/pkg/model/auth.h"

namespace butil::db::auth {

// Lists the permission data of every object that matches `filter` (and the archived
// selection) in identifier order, unpaged; asks the enforcer for one batch decision; then
// reads only the page of the allowed objects: those at positions [offset, offset + limit) of
// the allowed identifiers. The final read is `filter` AND "_id" in the page, returned in
// "_id" order, so pages are stable from call to call and an object that no longer matches
// `filter` (moved to another organization, say) is left out. `organizationRef` is only
// logged: the organization condition must be in `filter`, which records the archived
// condition on itself.
// A limit that is absent or 0 reads to the end.
//
// Nothing matched, or nothing allowed: an empty list and ErrNoData
// ("no_data_found_or_allowed"). An offset past the allowed objects: an empty list and no
// error. A listing or enforcer error is returned unchanged with an empty list.
//
// Refused before any round trip and before the enforcer is asked, with an empty list and
// ErrInvalidArg: a negative `limit` or `offset` (the text names it), and a filter whose
// Err() is set.
template <class T>
[[nodiscard]] berrors::Result<std::vector<T>> GetProtectedObjects(
    const bctx::Context& ctx, const blog::Logger& logger, const bson::ObjectID& accountRef,
    const bson::ObjectID& organizationRef, const model::Action& action, builder::Query& filter,
    std::optional<std::int64_t> limit, std::optional<std::int64_t> offset,
    std::optional<bool> isArchived, const ::auth::Enforcer& enforcer,
    const repository::Repository& repo) {
  if (berrors::Error refused = builder::CheckPaging(limit, offset)) return {{}, refused};
  const auto log = [&](blog::Level level, std::string_view message, const berrors::Error& err) {
    logger.Log(
        level, message,
        {blog::Err(err), blogfields::ObjRef("account_ref", accountRef),
         blogfields::ObjRef("organization_ref", organizationRef), blog::String("action", action)});
  };

  auto [refs, list_err] =
      repo.ListPermissionBoundByID(ctx, filter.Archived(isArchived), repository::IDRange{});
  if (list_err) {
    if (berrors::Is(list_err, berrors::ErrNoData)) {
      log(blog::Level::kDebug, "No matching IDs found", list_err);
    } else {
      log(blog::Level::kWarn, "Failed to fetch object IDs", list_err);
    }
    return {{}, list_err};
  }

  auto [decisions, enforce_err] = enforcer.EnforceBatch(ctx, refs, accountRef, action);
  if (enforce_err) {
    log(blog::Level::kWarn, "Failed to enforce object IDs", enforce_err);
    return {{}, enforce_err};
  }

  std::vector<bson::ObjectID> allowed;
  allowed.reserve(decisions.size());
  for (const model::PermissionBound& ref : refs) {
    const auto it = decisions.find(ref.ID);
    if (it != decisions.end() && it->second) allowed.push_back(ref.ID);
  }
  if (allowed.empty()) return {{}, berrors::NoData("no_data_found_or_allowed")};

  const std::size_t from = std::min(static_cast<std::size_t>(offset.value_or(0)), allowed.size());
  std::size_t count = allowed.size() - from;
  if (limit && *limit > 0) count = std::min(count, static_cast<std::size_t>(*limit));
  if (count == 0) return {{}, {}};
  std::vector<bson::Value> page(allowed.begin() + static_cast<std::ptrdiff_t>(from),
                                allowed.begin() + static_cast<std::ptrdiff_t>(from + count));

  // The page holds `count` identifiers: a limit of `count` cuts nothing and lets the server
  // stop once it has found them, where a sort would make it read every match first. The few
  // objects are put in identifier order here instead.
  auto query = repository::Query();
  query.And({filter}).In(repository::IDField(), std::move(page));
  auto [objects, err] = GetObjects<T>(ctx, logger, query, static_cast<std::int64_t>(count),
                                      std::nullopt, std::nullopt, repo);
  std::sort(objects.begin(), objects.end(),
            [](const T& a, const T& b) { return *a.GetID() < *b.GetID(); });
  return {std::move(objects), err};
}

}  // namespace butil::db::auth

#endif  // API_PKG_BUTIL_DB_AUTH_PROTECTED_H_
