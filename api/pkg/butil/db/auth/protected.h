// GetProtectedObjects: a page of the objects that match a filter and that an account may
// access, paged over those objects alone.
#ifndef API_PKG_BUTIL_DB_AUTH_PROTECTED_H_
#define API_PKG_BUTIL_DB_AUTH_PROTECTED_H_

#include <cstdint>
#include <optional>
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
// selection), unpaged; asks the enforcer for one batch decision; then reads only the allowed
// objects, with `limit` and `offset` applied to them. `organizationRef` is only logged: the
// organization condition must be in `filter`, which records the archived condition on itself.
//
// Nothing matched, or nothing allowed: an empty list and ErrNoData
// ("no_data_found_or_allowed"). A listing or enforcer error is returned unchanged with an
// empty list. A limit of 0, like an absent one, means no limit.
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
  const auto log = [&](blog::Level level, std::string_view message, const berrors::Error& err) {
    logger.Log(
        level, message,
        {blog::Err(err), blogfields::ObjRef("account_ref", accountRef),
         blogfields::ObjRef("organization_ref", organizationRef), blog::String("action", action)});
  };

  if (berrors::Error refused = builder::CheckPaging(limit, offset)) return {{}, refused};
  auto [refs, list_err] = repo.ListPermissionBound(ctx, filter.Archived(isArchived));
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

  std::vector<bson::Value> allowed;
  allowed.reserve(decisions.size());
  for (const model::PermissionBound& ref : refs) {
    const auto it = decisions.find(ref.ID);
    if (it != decisions.end() && it->second) allowed.emplace_back(ref.ID);
  }
  if (allowed.empty()) return {{}, berrors::NoData("no_data_found_or_allowed")};

  auto query = repository::Query();
  query.In(repository::IDField(), std::move(allowed));
  return GetObjects<T>(ctx, logger, query, limit, offset, isArchived, repo);
}

}  // namespace butil::db::auth

#endif  // API_PKG_BUTIL_DB_AUTH_PROTECTED_H_
