/*
 * Reads an organization's tags as a list cut by limit and offset, as a page continued from a
 * cursor, or as a total. Each method first refuses a store that was not made, then hands an
 * organization filter, the account and the read action to a shared helper, which works through the
 * store's Enforcer and Repository.
 */
#include "api/pkg/butil/db/auth/protected.h"
#include "api/pkg/db/internal/mongo/tagdb/db.h"
#include "api/pkg/db/repository/builders.h"

namespace tagstore::tagdb {

// The parent reference is ignored: whatever a caller passes there, the filter is on the
// organization alone.
berrors::Result<std::vector<model::Tag>> TagsDB::List(const bctx::Context& ctx,
                                                      const bson::ObjectID& accountRef,
                                                      const bson::ObjectID& organizationRef,
                                                      const bson::ObjectID& /*parentRef*/,
                                                      std::optional<std::int64_t> limit,
                                                      std::optional<std::int64_t> offset,
                                                      std::optional<bool> isArchived) const {
  // Must stay first: DBImp and Enforcer are dereferenced below.
  if (berrors::Error unmade = ProtectedDBImp::notMade("List")) return {{}, unmade};
  auto filter = repository::OrgFilter(organizationRef);
  auto [tags, err] = butil::db::auth::GetProtectedObjects<model::Tag>(
      ctx, DBImp->Logger, accountRef, organizationRef, auth::ActionRead, filter, limit, offset,
      isArchived, *Enforcer, *DBImp->Repository);
  // No data becomes an empty list without an error; any other error reaches the caller.
  if (berrors::Is(err, berrors::ErrNoData)) return {{}, {}};
  // The move is needed: a structured binding named inside braces would otherwise be copied, tag by
  // tag.
  return {std::move(tags), err};
}

// Unlike List, returns the helper's error as it is, without turning ErrNoData into an empty
// success.
berrors::Result<butil::db::auth::Page<model::Tag>> TagsDB::ListPage(
    const bctx::Context& ctx, const bson::ObjectID& accountRef,
    const bson::ObjectID& organizationRef, std::int64_t pageSize, std::optional<bool> isArchived,
    std::string_view cursor, const butil::db::auth::PageOptions& options) const {
  if (berrors::Error unmade = ProtectedDBImp::notMade("ListPage")) return {{}, unmade};
  auto filter = repository::OrgFilter(organizationRef);
  return butil::db::auth::GetProtectedPage<model::Tag>(
      ctx, DBImp->Logger, accountRef, organizationRef, auth::ActionRead, filter, pageSize,
      isArchived, cursor, *Enforcer, *DBImp->Repository, options);
}

// Uses the same filter and action as ListPage; change them together, or totals and pages describe
// different tags.
berrors::Result<butil::db::auth::ReadableTotal> TagsDB::CountReadable(
    const bctx::Context& ctx, const bson::ObjectID& accountRef,
    const bson::ObjectID& organizationRef, std::optional<bool> isArchived,
    const butil::db::auth::PageOptions& options) const {
  if (berrors::Error unmade = ProtectedDBImp::notMade("CountReadable")) return {{}, unmade};
  return butil::db::auth::CountProtectedObjects<model::Tag>(
      ctx, DBImp->Logger, accountRef, organizationRef, auth::ActionRead,
      repository::OrgFilter(organizationRef), isArchived, *Enforcer, *DBImp->Repository, options);
}

}  // namespace tagstore::tagdb
