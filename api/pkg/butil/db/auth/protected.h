// GetProtectedObjects: a page of the objects that match a filter and that an account may
// access, paged over those objects alone. GetProtectedPage: the same objects a page at a time,
// continued by a cursor, at a cost that follows the page rather than the number of matches.
#ifndef API_PKG_BUTIL_DB_AUTH_PROTECTED_H_
#define API_PKG_BUTIL_DB_AUTH_PROTECTED_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/pkg/auth/enforcer.h"
#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/butil/blogfields/object.h"
#include "api/pkg/butil/db/array.h"
#include "api/pkg/butil/db/auth/page.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/db/repository/repository.h"
#include "api/pkg/model/auth.h"

namespace tagstore::butil::db::auth {

namespace internal {

// The objects of a page, read by identifier: `filter` AND "_id" in `page`, in "_id" order. A
// limit of the page's size cuts nothing and lets the server stop once it has found them,
// where a sort would make it read every match first; the few objects are ordered here.
template <class T>
[[nodiscard]] berrors::Result<std::vector<T>> ReadPage(const bctx::Context& ctx,
                                                       const blog::Logger& logger,
                                                       builder::Query& filter,
                                                       std::vector<bson::Value> page,
                                                       const repository::Repository& repo) {
  const auto count = static_cast<std::int64_t>(page.size());
  auto query = repository::Query();
  query.And({filter}).In(repository::IDField(), std::move(page));
  auto [objects, err] = GetObjects<T>(ctx, logger, query, count, std::nullopt, std::nullopt, repo);
  std::sort(objects.begin(), objects.end(),
            [](const T& a, const T& b) { return *a.GetID() < *b.GetID(); });
  return {std::move(objects), err};
}

}  // namespace internal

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
    std::optional<bool> isArchived, const ::tagstore::auth::Enforcer& enforcer,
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

  return internal::ReadPage<T>(ctx, logger, filter, std::move(page), repo);
}

// The objects that match `filter` (and the archived selection) and that `accountRef` may access
// for `action`, one page at a time in ascending identifier order. `cursor` is empty for the
// first page and the previous page's NextCursor after that; see Page for what HasMore and
// NextCursor mean. Pages neither overlap nor skip an object while others are inserted or
// deleted between calls: a page continues right after the last object the previous call
// passed (objects inserted before that point are not listed by a later page).
//
// The walk reads the permission data in identifier order, options.ChunkSize records per round
// trip, and asks the enforcer one batch decision per chunk; it stops once the page is full and
// one more allowed object has been seen, at the end of the matches, or when
// options.MaxExamined records have been examined. It then reads the page's objects: `filter`
// AND "_id" in the page, sorted by "_id". Denied objects never count towards a page. As with
// GetProtectedObjects, `filter` records the archived condition on itself and
// `organizationRef` is only logged (the organization condition must be in `filter`); the
// filter's sort and paging play no part.
//
// Nothing matched or nothing allowed: an empty page, HasMore false and no error (where
// GetProtectedObjects gives ErrNoData). A listing that reports absence (ErrNoData) ends the
// walk likewise, after the debug entry "No matching IDs found".
//
// Refused with ErrInvalidArg before any round trip and before the enforcer is asked: a page
// size outside [1, kMaxPageSize], an option that is not positive, a filter whose Err() is set,
// and a cursor that is malformed or was made for another organization, filter, archived
// selection or action. `filter` is then left as it was.
//
// A listing or enforcer failure is logged as in GetProtectedObjects ("Failed to fetch object
// IDs", "Failed to enforce object IDs") and returned unchanged with an empty page. A failed
// final read returns its error with the objects decoded before it, no cursor and HasMore
// false: call again with the same cursor.
template <class T>
[[nodiscard]] berrors::Result<Page<T>> GetProtectedPage(
    const bctx::Context& ctx, const blog::Logger& logger, const bson::ObjectID& accountRef,
    const bson::ObjectID& organizationRef, const model::Action& action, builder::Query& filter,
    std::int64_t pageSize, std::optional<bool> isArchived, std::string_view cursor,
    const ::tagstore::auth::Enforcer& enforcer, const repository::Repository& repo,
    const PageOptions& options = {}) {
  if (berrors::Error refused = CheckPageRequest(pageSize, options)) return {{}, refused};
  if (berrors::Error refused = filter.Err()) return {{}, refused};
  // Bound to the caller's filter as given; the archived selection is bound beside it.
  const std::uint64_t fingerprint =
      PageFingerprint(organizationRef, action, isArchived, filter.BuildQuery());
  auto [position, cursor_err] = DecodePageCursor(cursor, fingerprint);
  if (cursor_err) return {{}, cursor_err};
  filter.Archived(isArchived);

  const auto log = [&](blog::Level level, std::string_view message, const berrors::Error& err) {
    logger.Log(
        level, message,
        {blog::Err(err), blogfields::ObjRef("account_ref", accountRef),
         blogfields::ObjRef("organization_ref", organizationRef), blog::String("action", action)});
  };

  // `position` is the last object consumed: put on the page or denied. The one allowed object
  // past a full page is only looked at, so the next page starts with it.
  const auto page_size = static_cast<std::size_t>(pageSize);
  std::vector<bson::Value> page;
  page.reserve(page_size);
  std::int64_t examined = 0;
  bool has_more = false;
  for (bool walking = true; walking;) {
    const std::int64_t want = std::min(options.ChunkSize, options.MaxExamined - examined);
    if (want <= 0) {  // the cap: stop here, resumable
      has_more = true;
      break;
    }
    auto [refs, list_err] =
        repo.ListPermissionBoundByID(ctx, filter, repository::IDRange{position, want});
    if (list_err) {
      if (!berrors::Is(list_err, berrors::ErrNoData)) {
        log(blog::Level::kWarn, "Failed to fetch object IDs", list_err);
        return {{}, list_err};
      }
      log(blog::Level::kDebug, "No matching IDs found", list_err);
      break;
    }
    if (refs.empty()) break;
    examined += static_cast<std::int64_t>(refs.size());

    auto [decisions, enforce_err] = enforcer.EnforceBatch(ctx, refs, accountRef, action);
    if (enforce_err) {
      log(blog::Level::kWarn, "Failed to enforce object IDs", enforce_err);
      return {{}, enforce_err};
    }
    for (const model::PermissionBound& ref : refs) {
      const auto it = decisions.find(ref.ID);
      if (it != decisions.end() && it->second) {
        if (page.size() == page_size) {
          has_more = true;
          walking = false;
          break;
        }
        page.emplace_back(ref.ID);
      }
      position = ref.ID;
    }
    // A short chunk is the end of the matches.
    if (static_cast<std::int64_t>(refs.size()) < want) break;
  }

  Page<T> result;
  result.HasMore = has_more;
  if (has_more)
    result.NextCursor = EncodePageCursor(position.value_or(bson::NilObjectID), fingerprint);
  if (page.empty()) return {std::move(result), {}};

  auto [items, read_err] = internal::ReadPage<T>(ctx, logger, filter, std::move(page), repo);
  result.Items = std::move(items);
  if (read_err) {
    result.NextCursor.clear();
    result.HasMore = false;
  }
  return {std::move(result), read_err};
}

}  // namespace tagstore::butil::db::auth

#endif  // API_PKG_BUTIL_DB_AUTH_PROTECTED_H_
