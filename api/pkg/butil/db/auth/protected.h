// GetProtectedObjects: a page of the objects that match a filter and that an account may
// access, paged over those objects alone. GetProtectedPage: the same objects a page at a time,
// continued by a cursor, at a cost that follows the page rather than the number of matches.
// CountProtectedObjects: how many of them there are.
//
// Each listing first asks the enforcer for a decision plan (auth::Enforcer::PlanDecisions).
// With a plan, the decision is part of the database query: one query per page, served by the
// protected store's indexes, no decision per object and no cap on examined objects. Without
// one (the default of an enforcer), the listing reads the permission data of the matches and
// asks the enforcer for batch decisions (EnforceBatch), as described at each function.
#ifndef API_PKG_BUTIL_DB_AUTH_PROTECTED_H_
#define API_PKG_BUTIL_DB_AUTH_PROTECTED_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/pkg/auth/enforcer.h"
#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/butil/blogfields/object.h"
#include "api/pkg/butil/db/array.h"
#include "api/pkg/butil/db/auth/listing.h"
#include "api/pkg/butil/db/auth/page.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/db/repository/repository.h"
#include "api/pkg/model/auth.h"
#include "api/pkg/mongo/bson/codec.h"

namespace tagstore::butil::db::auth {

namespace internal {

// The objects of a page, read by identifier: `filter` AND "_id" in `page`, in "_id" order. A
// limit of the page's size cuts nothing and lets the server stop once it has found them,
// where a sort would make it read every match first; the few objects are ordered here.
template <class T>
[[nodiscard]] berrors::Result<std::vector<T>> ReadPage(const bctx::Context& ctx,
                                                       const blog::Logger& logger,
                                                       const builder::Query& filter,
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

// One stored document of a page read: where it stands in the listing, and the object decoded
// from it, or why it could not be.
template <class T>
struct ReadEntry {
  PagePosition position;
  std::optional<T> object;
  berrors::Error decode_err;
};

// The documents that a page's read found, in the order read, and a failure of the read itself.
template <class T>
struct PageRead {
  std::vector<ReadEntry<T>> entries;
  berrors::Error err;
};

// The stored value of `key` in `doc` as a sort key: Null when absent (or of a type no sort
// key has).
[[nodiscard]] inline bson::Value StoredKey(bson::DocumentView doc, std::string_view key) {
  bson_iter_t it;
  if (key.empty() ||
      !bson_iter_init_find_w_len(&it, doc.get(), key.data(), static_cast<int>(key.size()))) {
    return bson::Null{};
  }
  return bson::ScalarOf(&it).value_or(bson::Null{});
}

// Reads what `query` finds, document by document, each with its position under `order`. A
// document that cannot be decoded is kept as such (logged as "Failed to decode entity", naming
// it) and the read goes on, so that everything around it is known.
template <class T>
[[nodiscard]] PageRead<T> ReadEntries(const bctx::Context& ctx, const blog::Logger& logger,
                                      const builder::Query& query,
                                      const repository::Repository& repo, const PageOrder& order) {
  PageRead<T> read;
  read.err = repo.FindManyByFilter(ctx, query, [&](const mongo::Cursor& cursor) {
    ReadEntry<T>& entry = read.entries.emplace_back();
    bson_iter_t it;
    if (bson_iter_init_find(&it, cursor.Current().get(), "_id") && BSON_ITER_HOLDS_OID(&it)) {
      entry.position.ID = bson::FromOid(*bson_iter_oid(&it));
    }
    entry.position.Key = StoredKey(cursor.Current(), order.Key);
    T& object = entry.object.emplace();
    entry.decode_err = object.UnmarshalBSON(cursor.Current());
    if (entry.decode_err) {
      entry.object.reset();
      logger.Warn("Failed to decode entity", {blog::Err(entry.decode_err),
                                              blogfields::ObjRef("object_ref", entry.position.ID)});
    }
    return berrors::Error();
  });
  return read;
}

// The two forms of cursor: GetProtectedPage's, and the checked one of a listing in order.
enum class CursorForm {
  kPage,     // EncodePageCursor's, in identifier order only
  kOrdered,  // EncodeOrderedCursor's
};

// How a cursor of one listing is made and read: its fingerprint, order and form.
struct CursorBinding {
  std::uint64_t fingerprint = 0;
  PageOrder order;
  CursorForm form = CursorForm::kOrdered;

  [[nodiscard]] std::string Encode(const PagePosition& position) const {
    if (form == CursorForm::kPage) return EncodePageCursor(position.ID, fingerprint);
    return EncodeOrderedCursor(position, fingerprint, order);
  }

  [[nodiscard]] berrors::Result<std::optional<PagePosition>> Decode(std::string_view cursor) const {
    if (form == CursorForm::kOrdered) return DecodeOrderedCursor(cursor, fingerprint, order);
    auto [id, err] = DecodePageCursor(cursor, fingerprint);
    if (err || !id) return {std::nullopt, err};
    return {PagePosition{bson::Null{}, *id}, {}};
  }
};

// Fills `result` from the entries of a page's read, in listing order, at most `pageSize`
// objects; `more` tells whether the listing goes on after them (also true when the read found
// more than `pageSize` documents). The first undecodable document met on the page ends the
// page before it, and the page continues after it, with its error naming it.
template <class T>
[[nodiscard]] berrors::Error FillPage(PageRead<T> read, std::size_t pageSize, bool more,
                                      const CursorBinding& binding, Page<T>& result) {
  result.Items.clear();
  result.NextCursor.clear();
  if (read.err) {
    // A failed read: call again with the same cursor.
    for (ReadEntry<T>& entry : read.entries) {
      if (entry.object) result.Items.push_back(std::move(*entry.object));
    }
    result.HasMore = false;
    return read.err;
  }
  more = more || read.entries.size() > pageSize;
  const PagePosition* last = nullptr;
  for (ReadEntry<T>& entry : read.entries) {
    if (result.Items.size() == pageSize) break;
    if (!entry.object) {
      result.HasMore = true;
      result.NextCursor = binding.Encode(entry.position);
      return berrors::Error::Wrap(entry.decode_err, "stored object '" + entry.position.ID.Hex() +
                                                        "' cannot be decoded; the page's cursor "
                                                        "continues after it");
    }
    result.Items.push_back(std::move(*entry.object));
    last = &entry.position;
  }
  result.HasMore = more;
  if (more && last != nullptr) result.NextCursor = binding.Encode(*last);
  return {};
}

// The condition of a listing in `order` after `position`: past its identifier in identifier
// order (or when the selection pins the key), else past its key, or at its key and past its
// identifier. Written as a range on the key with the tie as a residual condition, so that an
// index on (key, _id) bounds the scan.
[[nodiscard]] inline builderimp::QueryImp After(const PageOrder& order,
                                                const PagePosition& position) {
  const builder::MongoOperation past = order.Descending ? builder::kLt : builder::kGt;
  auto query = repository::Query();
  if (order.ByID() || order.KeyPinned) {
    query.Comparison(repository::IDField(), past, position.ID);
    return query;
  }
  const auto key = repository::Field(order.Key);
  auto tie = repository::Query();
  tie.FilterByField(key, position.Key).Comparison(repository::IDField(), past, position.ID);
  if (position.Key == bson::Value(bson::Null{})) {
    // An object without the key sorts first: ascending, every keyed object follows it.
    if (order.Descending) return tie;
    auto keyed = repository::Query();
    keyed.Comparison(key, builder::kNe, bson::Null{});
    query.Or({keyed, tie});
    return query;
  }
  auto beyond = repository::Query();
  beyond.Comparison(key, past, position.Key);
  query.Comparison(key, order.Descending ? builder::kLte : builder::kGte, position.Key)
      .Or({beyond, tie});
  return query;
}

// The query of one page or chunk of a listing: `selection` AND the position after `after`,
// sorted by `order`, at most `limit` documents. A pinned key is constant over the selection,
// so the sort names the identifier alone: an index that holds the key then serves it both
// directly and as merged runs of one value of a field before the key.
[[nodiscard]] inline builderimp::QueryImp PageQuery(const builder::Query& selection,
                                                    const PageOrder& order,
                                                    const std::optional<PagePosition>& after,
                                                    std::int64_t limit) {
  auto query = repository::Query();
  if (after) {
    const auto past = After(order, *after);
    query.And({selection, past});
  } else {
    query.And({selection});
  }
  if (!order.ByID() && !order.KeyPinned) {
    query.Sort(repository::Field(order.Key), !order.Descending);
  }
  query.Sort(repository::IDField(), !order.Descending).Limit(limit);
  return query;
}

// The readable objects of `selection` under a plan that is not kPerObject: one count.
[[nodiscard]] inline berrors::Result<ReadableTotal> CountPlanned(
    const bctx::Context& ctx, const builder::Query& selection,
    const bson::ObjectID& organizationRef, const ::tagstore::auth::DecisionPlan& plan,
    const repository::Repository& repo) {
  if (plan.Kind == ::tagstore::auth::PlanKind::kDenyAll) return {{0, true}, {}};
  auto [n, err] = repo.Count(ctx, PlannedQuery(selection, organizationRef, plan));
  if (err) return {{}, err};
  return {{n, true}, {}};
}

// How a walk of decided permission records ended.
struct WalkEnd {
  bool capped = false;  // options.MaxExamined records were examined before the end
  berrors::Error err;   // a listing (other than ErrNoData) or enforcer failure, logged
};

// Walks the permission data of `selection` in `order` after `after`, options.ChunkSize
// records per round trip with one batch decision per chunk, and hands each record with its
// position and verdict (a missing entry is a denial) to `visit`, which returns false to stop.
// The walk ends there, at the end of the matches (a short chunk, or a listing that reports
// absence), or once options.MaxExamined records were examined.
template <class Visit>
[[nodiscard]] WalkEnd WalkDecided(const bctx::Context& ctx, const ListingLog& log,
                                  const bson::ObjectID& accountRef, const model::Action& action,
                                  const builder::Query& selection,
                                  const ::tagstore::auth::Enforcer& enforcer,
                                  const repository::Repository& repo, const PageOptions& options,
                                  const PageOrder& order, std::optional<PagePosition> after,
                                  Visit visit) {
  std::int64_t examined = 0;
  std::vector<model::PermissionBound> refs;
  for (;;) {
    const std::int64_t want = std::min(options.ChunkSize, options.MaxExamined - examined);
    if (want <= 0) return {true, {}};
    auto [records, list_err] =
        repo.ListPermissionBoundSorted(ctx, PageQuery(selection, order, after, want), order.Key);
    if (list_err) {
      log.ListingFailed(list_err);
      if (berrors::Is(list_err, berrors::ErrNoData)) return {};
      return {false, list_err};
    }
    if (records.empty()) return {};
    PagePosition next{records.back().Key, records.back().Ref.ID};
    examined += static_cast<std::int64_t>(records.size());
    refs.clear();
    for (const repository::KeyedRecord& record : records) refs.push_back(record.Ref);
    auto [decisions, enforce_err] = enforcer.EnforceBatch(ctx, refs, accountRef, action);
    if (enforce_err) {
      log(blog::Level::kWarn, "Failed to enforce object IDs", enforce_err);
      return {false, enforce_err};
    }
    for (repository::KeyedRecord& record : records) {
      const auto it = decisions.find(record.Ref.ID);
      PagePosition position{std::move(record.Key), record.Ref.ID};
      if (!visit(record.Ref, position, it != decisions.end() && it->second)) return {};
    }
    if (static_cast<std::int64_t>(records.size()) < want) return {};
    after = std::move(next);
  }
}

// The readable objects of `selection` decided object by object, until the end or
// options.MaxExamined records (then not exact).
[[nodiscard]] inline berrors::Result<ReadableTotal> CountPerObject(
    const bctx::Context& ctx, const ListingLog& log, const bson::ObjectID& accountRef,
    const model::Action& action, const builder::Query& selection,
    const ::tagstore::auth::Enforcer& enforcer, const repository::Repository& repo,
    const PageOptions& options) {
  ReadableTotal total;
  const WalkEnd end = WalkDecided(
      ctx, log, accountRef, action, selection, enforcer, repo, options, PageOrder{}, std::nullopt,
      [&](const model::PermissionBound&, const PagePosition&, bool allowed) {
        if (allowed) ++total.Count;
        return true;
      });
  if (end.err) return {{}, end.err};
  total.Exact = !end.capped;
  return {total, {}};
}

// The selection of a keyset-paged listing: the caller's filter, left as it was, AND the
// archived selection when given.
[[nodiscard]] inline builderimp::QueryImp PageSelection(const builder::Query& filter,
                                                        std::optional<bool> isArchived) {
  auto selection = repository::Query();
  selection.And({filter});
  if (isArchived) selection.Filter(repository::IsArchivedField(), *isArchived);
  return selection;
}

// The refusals of a keyset-paged listing or count, before any round trip: ErrInvalidArg (a
// count reads no page: it passes a page size of 1).
[[nodiscard]] inline berrors::Error CheckPagedListing(const bson::ObjectID& organizationRef,
                                                      const builder::Query& filter,
                                                      std::int64_t pageSize,
                                                      const PageOptions& options) {
  if (berrors::Error refused = CheckPageRequest(pageSize, options)) return refused;
  if (organizationRef.IsZero()) {
    return berrors::InvalidArgument("a listing needs an organization; got the nil identifier");
  }
  return filter.Err();
}

}  // namespace internal

// Lists the objects that match `filter` (and the archived selection) and that `accountRef` may
// access for `action`, paged over those objects alone: those at positions
// [offset, offset + limit) of the allowed objects in identifier order. A limit that is absent
// or 0 reads to the end. `filter` records the archived condition on itself.
//
// With a decision plan from the enforcer, one query reads the page: `filter` AND
// "organizationRef" = `organizationRef` AND (for a plan of permission references)
// "permissionRef" in them, sorted by "_id", with the offset and limit; a plan that allows
// nothing reads nothing.
//
// Without one, it lists the permission data of every match in identifier order, unpaged; asks
// the enforcer for one batch decision; then reads only the page of the allowed objects:
// `filter` AND "_id" in the page, returned in "_id" order, so an object that no longer
// matches `filter` (moved to another organization, say) is left out. `organizationRef` is then
// only logged: the organization condition must be in `filter`.
//
// Either way pages are stable from call to call. Nothing matched, or nothing allowed: an empty
// list and ErrNoData ("no_data_found_or_allowed"). An offset past the allowed objects: an
// empty list and no error. A listing, planning or enforcer error is returned unchanged with an
// empty list.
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
  using ::tagstore::auth::PlanKind;
  if (berrors::Error refused = builder::CheckPaging(limit, offset)) return {{}, refused};
  if (berrors::Error refused = filter.Err()) return {{}, refused};
  const ListingLog log(logger, accountRef, organizationRef, action);

  auto [plan, plan_err] =
      PlanListing(ctx, log, accountRef, organizationRef, action, enforcer, repo);
  if (plan_err) return {{}, plan_err};
  filter.Archived(isArchived);
  const auto nothing = [] { return berrors::NoData("no_data_found_or_allowed"); };

  if (plan.Kind == PlanKind::kDenyAll) return {{}, nothing()};
  if (plan.Kind != PlanKind::kPerObject) {
    auto query = PlannedQuery(filter, organizationRef, plan);
    query.Sort(repository::IDField(), true);
    auto [objects, err] = GetObjects<T>(ctx, logger, query, limit, offset, std::nullopt, repo);
    if (err || !objects.empty()) return {std::move(objects), err};
    if (offset.value_or(0) == 0) return {{}, nothing()};
    // An empty page past the start: nothing allowed at all, or an offset past the allowed.
    auto [total, count_err] = internal::CountPlanned(ctx, filter, organizationRef, plan, repo);
    if (count_err) return {{}, count_err};
    return {{}, total.Count == 0 ? nothing() : berrors::Error()};
  }

  auto [refs, list_err] = repo.ListPermissionBoundByID(ctx, filter, repository::IDRange{});
  if (list_err) {
    log.ListingFailed(list_err);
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
  if (allowed.empty()) return {{}, nothing()};

  const std::size_t from = std::min(static_cast<std::size_t>(offset.value_or(0)), allowed.size());
  std::size_t count = allowed.size() - from;
  if (limit && *limit > 0) count = std::min(count, static_cast<std::size_t>(*limit));
  if (count == 0) return {{}, {}};
  std::vector<bson::Value> page(allowed.begin() + static_cast<std::ptrdiff_t>(from),
                                allowed.begin() + static_cast<std::ptrdiff_t>(from + count));

  return internal::ReadPage<T>(ctx, logger, filter, std::move(page), repo);
}

namespace internal {

// GetProtectedPageInOrder, with cursors of the given form (kPage only in identifier order).
template <class T>
[[nodiscard]] berrors::Result<Page<T>> GetPage(
    const bctx::Context& ctx, const blog::Logger& logger, const bson::ObjectID& accountRef,
    const bson::ObjectID& organizationRef, const model::Action& action,
    const builder::Query& filter, const PageOrder& order, std::int64_t pageSize,
    std::optional<bool> isArchived, std::string_view cursor, CursorForm form,
    const ::tagstore::auth::Enforcer& enforcer, const repository::Repository& repo,
    const PageOptions& options) {
  using ::tagstore::auth::PlanKind;
  if (berrors::Error refused = CheckPagedListing(organizationRef, filter, pageSize, options)) {
    return {{}, refused};
  }
  if (!order.ByID()) {
    if (berrors::Error refused = bson::ValidKey(order.Key)) return {{}, refused};
  }
  // Bound to the caller's filter as given; the archived selection and the order beside it.
  const CursorBinding binding{
      PageFingerprint(organizationRef, action, isArchived, filter.BuildQuery(), order), order,
      form};
  auto decoded = binding.Decode(cursor);
  if (decoded.err) return {{}, decoded.err};
  std::optional<PagePosition> position = std::move(decoded.value);  // a lambda updates it
  const auto selection = PageSelection(filter, isArchived);
  const ListingLog log(logger, accountRef, organizationRef, action);

  auto [plan, plan_err] =
      PlanListing(ctx, log, accountRef, organizationRef, action, enforcer, repo);
  if (plan_err) return {{}, plan_err};

  Page<T> result;
  if (options.WithTotal) {
    auto [total, total_err] =
        plan.Kind == PlanKind::kPerObject
            ? CountPerObject(ctx, log, accountRef, action, selection, enforcer, repo, options)
            : CountPlanned(ctx, selection, organizationRef, plan, repo);
    if (total_err) return {{}, total_err};
    result.Total = total;
  }
  const auto page_size = static_cast<std::size_t>(pageSize);

  if (plan.Kind == PlanKind::kDenyAll) return {std::move(result), {}};
  if (plan.Kind != PlanKind::kPerObject) {
    const auto planned = PlannedQuery(selection, organizationRef, plan);
    const auto query = PageQuery(planned, order, position, pageSize + 1);
    berrors::Error err = FillPage(ReadEntries<T>(ctx, logger, query, repo, order), page_size, false,
                                  binding, result);
    return {std::move(result), err};
  }

  // `position` is the last object examined: put on the page or denied. The one allowed object
  // past a full page is only looked at. A full page continues right after its last object (so
  // a denied object after it that becomes readable is listed next, as a planned page would);
  // a page cut short by the cap continues after the last object examined.
  std::vector<PagePosition> page;
  page.reserve(page_size);
  bool has_more = false;
  const WalkEnd end =
      WalkDecided(ctx, log, accountRef, action, selection, enforcer, repo, options, order, position,
                  [&](const model::PermissionBound&, const PagePosition& at, bool allowed) {
                    if (allowed) {
                      if (page.size() == page_size) {
                        has_more = true;
                        return false;
                      }
                      page.push_back(at);
                    }
                    position = at;
                    return true;
                  });
  if (end.err) return {{}, end.err};
  has_more = has_more || end.capped;

  if (page.size() == page_size) position = page.back();
  if (page.empty()) {
    result.HasMore = has_more;
    if (has_more) {
      result.NextCursor =
          binding.Encode(position.value_or(PagePosition{bson::Null{}, bson::NilObjectID}));
    }
    return {std::move(result), {}};
  }
  // The page's objects, read by identifier, put in the walk's order (each at the position the
  // walk decided it at); one that left the selection meanwhile is not found.
  std::vector<bson::Value> ids;
  ids.reserve(page.size());
  for (const PagePosition& at : page) ids.emplace_back(at.ID);
  const auto count = static_cast<std::int64_t>(page.size());
  auto query = repository::Query();
  query.And({selection}).In(repository::IDField(), std::move(ids)).Limit(count);
  PageRead<T> read = ReadEntries<T>(ctx, logger, query, repo, order);
  std::unordered_map<bson::ObjectID, std::size_t> rank;
  for (std::size_t i = 0; i < page.size(); ++i) rank.emplace(page[i].ID, i);
  for (ReadEntry<T>& entry : read.entries) {
    if (const auto it = rank.find(entry.position.ID); it != rank.end()) {
      entry.position = page[it->second];
    }
  }
  const auto rankOf = [&](const ReadEntry<T>& entry) {
    const auto it = rank.find(entry.position.ID);
    return it == rank.end() ? page.size() : it->second;
  };
  std::stable_sort(
      read.entries.begin(), read.entries.end(),
      [&](const ReadEntry<T>& a, const ReadEntry<T>& b) { return rankOf(a) < rankOf(b); });
  berrors::Error err = FillPage(std::move(read), page_size, has_more, binding, result);
  // A short page may have passed denied objects after its last one: continue after them.
  if (!err && has_more) {
    result.NextCursor =
        binding.Encode(position.value_or(PagePosition{bson::Null{}, bson::NilObjectID}));
  }
  return {std::move(result), err};
}

}  // namespace internal

// As GetProtectedPage, in `order`: by a stored key (ties by "_id", in the same direction), or
// by "_id" alone. A planned page is one query, sorted by the order and starting after the
// cursor's position (past its key, or at its key and past its identifier); the walk decided
// object by object reads the permission data in the same order. The cursor holds the position
// (the last object's key and identifier) and a check over it and the listing (see
// EncodeOrderedCursor): a cursor whose position was altered, one made for another organization,
// filter, archived selection, action or order, and one of GetProtectedPage (even in identifier
// order, with the same filter) are ErrInvalidArg, and nothing is read.
//
// What a walk guarantees, while objects change between its pages: an object whose key is not
// changed during the walk, and that stays readable and selected, is listed exactly once; one
// whose key changes (an update, a rename) may be listed a second time or not at all, as its
// new key falls after or before the walk's position; no page shows an object that is not
// readable and selected when the page is read.
template <class T>
[[nodiscard]] berrors::Result<Page<T>> GetProtectedPageInOrder(
    const bctx::Context& ctx, const blog::Logger& logger, const bson::ObjectID& accountRef,
    const bson::ObjectID& organizationRef, const model::Action& action,
    const builder::Query& filter, const PageOrder& order, std::int64_t pageSize,
    std::optional<bool> isArchived, std::string_view cursor,
    const ::tagstore::auth::Enforcer& enforcer, const repository::Repository& repo,
    const PageOptions& options = {}) {
  return internal::GetPage<T>(ctx, logger, accountRef, organizationRef, action, filter, order,
                              pageSize, isArchived, cursor, internal::CursorForm::kOrdered,
                              enforcer, repo, options);
}

// The objects that match `filter` (and the archived selection) and that `accountRef` may access
// for `action`, one page at a time in ascending identifier order. `cursor` is empty for the
// first page and the previous page's NextCursor after that; see Page for what HasMore and
// NextCursor mean. Pages neither overlap nor skip an object while others are inserted or
// deleted between calls: a page continues right after the last object the previous call
// passed (objects inserted before that point are not listed by a later page). `filter` is
// left as it was, so the caller may pass it again for the next page; its sort and paging play
// no part.
//
// With a decision plan from the enforcer, one query reads the page: `filter` AND the archived
// selection AND "organizationRef" = `organizationRef` AND (for a plan of permission
// references) "permissionRef" in them AND "_id" after the cursor, sorted by "_id", limited to
// the page and one more object (to know whether more exist). There is no cap on examined
// objects: a page is always full unless the listing ends.
//
// Without one, the walk reads the permission data in identifier order, options.ChunkSize
// records per round trip, and asks the enforcer one batch decision per chunk; it stops once the
// page is full and one more allowed object has been seen, at the end of the matches, or when
// options.MaxExamined records have been examined. It then reads the page's objects: `filter`
// AND "_id" in the page, sorted by "_id". Denied objects never count towards a page.
// `organizationRef` is then only logged (the organization condition must be in `filter`).
//
// options.WithTotal also counts the readable objects of the whole selection (Page::Total).
//
// Nothing matched or nothing allowed: an empty page, HasMore false and no error (where
// GetProtectedObjects gives ErrNoData). A listing that reports absence (ErrNoData) ends the
// walk likewise, after the debug entry "No matching IDs found".
//
// Refused with ErrInvalidArg before any round trip and before the enforcer is asked: the nil
// organization, a page size outside [1, kMaxPageSize], an option that is not positive, a
// filter whose Err() is set, and a cursor that is malformed, was made for another
// organization, filter, archived selection or action, or by GetProtectedPageInOrder. The
// cursor's identifier is not covered by its fingerprint (see EncodePageCursor): an altered one
// starts the walk after it, and every object is decided again.
//
// A listing, planning or enforcer failure is logged as in GetProtectedObjects ("Failed to
// fetch object IDs", "Failed to plan object decisions", "Failed to enforce object IDs") and
// returned unchanged with an empty page. A failed final read returns its error with the
// objects decoded before it, no cursor and HasMore false: call again with the same cursor. An
// object that cannot be decoded is reported as Page says.
template <class T>
[[nodiscard]] berrors::Result<Page<T>> GetProtectedPage(
    const bctx::Context& ctx, const blog::Logger& logger, const bson::ObjectID& accountRef,
    const bson::ObjectID& organizationRef, const model::Action& action,
    const builder::Query& filter, std::int64_t pageSize, std::optional<bool> isArchived,
    std::string_view cursor, const ::tagstore::auth::Enforcer& enforcer,
    const repository::Repository& repo, const PageOptions& options = {}) {
  return internal::GetPage<T>(ctx, logger, accountRef, organizationRef, action, filter, PageOrder{},
                              pageSize, isArchived, cursor, internal::CursorForm::kPage, enforcer,
                              repo, options);
}

// How many objects that match `filter` (and the archived selection) `accountRef` may access
// for `action` (see ReadableTotal): with a decision plan from the enforcer, one count on the
// server; without one, a walk of the permission data from the start, options.ChunkSize records
// per round trip and one batch decision per chunk, that stops at options.MaxExamined (the
// total is then marked not exact). `filter` is left as it was. Refused with ErrInvalidArg
// before any round trip, as GetProtectedPage refuses (its page size and cursor aside); other
// errors are returned unchanged, after the listing's log entries.
template <class T>
[[nodiscard]] berrors::Result<ReadableTotal> CountProtectedObjects(
    const bctx::Context& ctx, const blog::Logger& logger, const bson::ObjectID& accountRef,
    const bson::ObjectID& organizationRef, const model::Action& action,
    const builder::Query& filter, std::optional<bool> isArchived,
    const ::tagstore::auth::Enforcer& enforcer, const repository::Repository& repo,
    const PageOptions& options = {}) {
  if (berrors::Error refused = internal::CheckPagedListing(organizationRef, filter, 1, options)) {
    return {{}, refused};
  }
  const auto selection = internal::PageSelection(filter, isArchived);
  const ListingLog log(logger, accountRef, organizationRef, action);
  auto [plan, plan_err] =
      PlanListing(ctx, log, accountRef, organizationRef, action, enforcer, repo);
  if (plan_err) return {{}, plan_err};
  if (plan.Kind == ::tagstore::auth::PlanKind::kPerObject) {
    return internal::CountPerObject(ctx, log, accountRef, action, selection, enforcer, repo,
                                    options);
  }
  return internal::CountPlanned(ctx, selection, organizationRef, plan, repo);
}

}  // namespace tagstore::butil::db::auth

#endif  // API_PKG_BUTIL_DB_AUTH_PROTECTED_H_
