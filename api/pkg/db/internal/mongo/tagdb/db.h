// TagsDB: the tags of every organization, in the collection "tags".
#ifndef API_PKG_DB_INTERNAL_MONGO_TAGDB_DB_H_
#define API_PKG_DB_INTERNAL_MONGO_TAGDB_DB_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/auth/archivable.h"
#include "api/pkg/auth/dbimp.h"
#include "api/pkg/auth/enforcer.h"
#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/butil/db/auth/page.h"
#include "api/pkg/db/policy/policy.h"
#include "api/pkg/model/tag.h"
#include "api/pkg/mongo/client.h"

namespace tagstore::tagdb {

// The orders of a search (see TagsDB::Search). Ties are broken by identifier, in the same
// direction, so every order is total and each name order is the other's mirror image.
enum class TagOrder {
  kByID,              // identifier order: creation order, as ListPage lists
  kByNameAscending,   // A to Z by the folded name (see model::FoldName), then identifier
  kByNameDescending,  // Z to A by the folded name, then identifier descending
  kByUpdateNewest,    // the latest "updatedAt" first, then identifier descending
};

// What a search selects and in what order. Every condition is optional; those given must all
// hold.
struct TagSearch {
  // The name, exactly (case and all).
  std::optional<std::string> Name{};
  // A prefix of the name, as a person types it in a search box: compared after folding both
  // (see model::FoldName: case-insensitive for the Latin, Greek, Cyrillic and Armenian
  // alphabets; other scripts match exactly). An empty prefix selects every name.
  std::optional<std::string> NamePrefix{};
  // The colour, exactly.
  std::optional<std::string> Color{};
  // Only archived tags (true), only the others (false), or both (absent).
  std::optional<bool> IsArchived{};
  TagOrder Order = TagOrder::kByID;
};

// The protected store and the archivable store for tags, joined: every operation of both is
// an operation of the tag store (Create, Get, Update, Patch, PatchMany, Delete,
// DeleteCascadeAuth, ListIDs, Unprotected; IsArchived, Archive, Unarchive), and so are the
// protected part's fields (Collection reads "tags"), which are fixed once the store is built:
// a TagsDB is copied or moved into a new one, never assigned. The two parts share one generic
// store and one enforcer. The tag store's own SetArchived shadows the archivable part's.
//
// Bad input is refused with ErrInvalidArg and nothing is written: a tag whose texts are not
// well-formed UTF-8 (Create, Update), a patch that its builder refused (see builder::Patch),
// and a tag or patch document over mongo::kMaxDocumentSize.
//
// Conditional writes: every tag read (Get, List, ListPage, All) carries its Version, and
// Update, Patch, SetArchived, Archive and Unarchive take it back as an optional last
// argument, `ifMatch`; the write is then made only if the tag is still in that version, and
// otherwise fails with ErrPreconditionFailed, an ErrDataConflict (see auth::ProtectedDBImp).
//
// Every write returns what it stored: Create and Update set the Version of the caller's tag to
// that of the tag stored; Patch, SetArchived, Archive and Unarchive have forms that fill a
// `result` with the tag as the write left it, its Version included, in the same round trip.
// A create repeated under an identifier the caller chose, with the same content, succeeds
// without writing (see auth::ProtectedDBImp::Create and auth::CreateOutcome).
//
// With Options::UniqueNames, a create, update or patch that would give a tag a name that
// another tag of its organization has (compared folded) fails with ErrNameTaken, an
// ErrDataConflict that names nothing of the other tag.
//
// A store that was not made (default-constructed, or the value of a failed Create) answers
// every operation with berrors::ErrStoreNotMade; a store moved from keeps working, since a
// move copies its fixed parts.
//
// Safe to share between threads once created, as far as the enforcer allows.
class TagsDB : public auth::ProtectedDBImp<model::Tag>, public auth::ArchivableDB<model::Tag> {
 public:
  TagsDB() = default;
  TagsDB(auth::ProtectedDBImp<model::Tag> protectedPart,
         auth::ArchivableDB<model::Tag> archivablePart)
      : auth::ProtectedDBImp<model::Tag>(std::move(protectedPart)),
        auth::ArchivableDB<model::Tag>(std::move(archivablePart)) {}

  // The organization's tags, archived or not, without any permission check; `limit` and
  // `offset` page them (a limit of 0, like an absent one, means no limit). No tags: an empty
  // list and no error. A negative limit or offset is refused with ErrInvalidArg before any
  // round trip.
  [[nodiscard]] berrors::Result<std::vector<model::Tag>> All(
      const bctx::Context& ctx, const bson::ObjectID& organizationRef,
      std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) const;

  // The organization's tags that `accountRef` may read, selected by `isArchived` when given;
  // paging counts readable tags only (a limit of 0, like an absent one, means no limit). With
  // a decision plan from the enforcer the page is one query; otherwise every match is decided
  // (see butil::db::auth::GetProtectedObjects).
  // `parentRef` plays no part. No tags: an empty list and no error. A negative limit or
  // offset is refused with ErrInvalidArg before any round trip and before the enforcer is
  // asked.
  [[nodiscard]] berrors::Result<std::vector<model::Tag>> List(const bctx::Context& ctx,
                                                              const bson::ObjectID& accountRef,
                                                              const bson::ObjectID& organizationRef,
                                                              const bson::ObjectID& parentRef,
                                                              std::optional<std::int64_t> limit,
                                                              std::optional<std::int64_t> offset,
                                                              std::optional<bool> isArchived) const;

  // The organization's tags that `accountRef` may read, selected by `isArchived` when given,
  // one page of at most `pageSize` at a time in identifier order; `cursor` is empty for the
  // first page and the previous page's NextCursor after that (see butil::db::auth::Page for
  // what HasMore and NextCursor mean, and butil::db::auth::GetProtectedPage for the walk, the
  // decision plan that makes a page one query, and `options`; options.WithTotal also counts
  // the readable tags). A cursor continues only the listing it was made for: the same
  // organization and archived selection, never a search's. It does not cover its position: a
  // cursor whose identifier was changed continues after it (every tag is decided again). No
  // tags: an empty page and no error. Refused with ErrInvalidArg before any round trip and
  // before the enforcer is asked: the nil organization, a page size outside
  // [1, butil::db::auth::kMaxPageSize], an option that is not positive, and a malformed or
  // foreign cursor (a search's included).
  [[nodiscard]] berrors::Result<butil::db::auth::Page<model::Tag>> ListPage(
      const bctx::Context& ctx, const bson::ObjectID& accountRef,
      const bson::ObjectID& organizationRef, std::int64_t pageSize, std::optional<bool> isArchived,
      std::string_view cursor, const butil::db::auth::PageOptions& options = {}) const;

  // The organization's tags that `accountRef` may read and that `search` selects, one page of
  // at most `pageSize` at a time in the search's order; `cursor` is empty for the first page
  // and the previous page's NextCursor after that, and options.WithTotal also counts every tag
  // the search would list. Pages, totals and their costs are those of ListPage, in the
  // search's order: with a decision plan from the enforcer a page is one query and a total
  // one count, served by the store's indexes (see SearchIndexes); otherwise the walk decides
  // chunk by chunk in that order, within options.MaxExamined. A cursor continues only the
  // search it was made for (the same organization, conditions and order).
  //
  // A walk lists a tag that stays readable and selected, and whose sort key (its folded name,
  // or its last update) does not change, exactly once; a tag whose sort key changes during
  // the walk may be listed again or not at all; no page shows a tag that is not readable and
  // selected when the page is read.
  //
  // Refused with ErrInvalidArg before any round trip and before the enforcer is asked: the nil
  // organization, a page size outside [1, butil::db::auth::kMaxPageSize], an option that is
  // not positive, a text that is not well-formed UTF-8, an order that is not one of TagOrder,
  // and a cursor that is malformed, altered, or made for another search or by ListPage.
  [[nodiscard]] berrors::Result<butil::db::auth::Page<model::Tag>> Search(
      const bctx::Context& ctx, const bson::ObjectID& accountRef,
      const bson::ObjectID& organizationRef, const TagSearch& search, std::int64_t pageSize,
      std::string_view cursor, const butil::db::auth::PageOptions& options = {}) const;

  // How many of the organization's tags, selected by `isArchived` when given, `accountRef` may
  // read: exact with a decision plan from the enforcer (one count on the server); otherwise
  // counted chunk by chunk, and marked not exact when it stops at options.MaxExamined (see
  // butil::db::auth::CountProtectedObjects). Refused with ErrInvalidArg before any round trip:
  // the nil organization and an option that is not positive.
  [[nodiscard]] berrors::Result<butil::db::auth::ReadableTotal> CountReadable(
      const bctx::Context& ctx, const bson::ObjectID& accountRef,
      const bson::ObjectID& organizationRef, std::optional<bool> isArchived,
      const butil::db::auth::PageOptions& options = {}) const;

  // Archives or unarchives one tag (see auth::ArchivableDB::SetArchived), only while it is
  // still in version `ifMatch` when one is given. `organizationRef` is only logged; `cascade`
  // plays no part.
  [[nodiscard]] berrors::Error SetArchived(
      const bctx::Context& ctx, const bson::ObjectID& accountRef,
      const bson::ObjectID& organizationRef, const bson::ObjectID& objectRef, bool isArchived,
      bool cascade, const std::optional<storable::Version>& ifMatch = std::nullopt) const;

  // As SetArchived, and fills `result` with the tag after the call, its Version included (see
  // auth::ArchivableDB::SetArchived).
  [[nodiscard]] berrors::Error SetArchived(
      const bctx::Context& ctx, const bson::ObjectID& accountRef,
      const bson::ObjectID& organizationRef, const bson::ObjectID& objectRef, bool isArchived,
      bool cascade, model::Tag& result,
      const std::optional<storable::Version>& ifMatch = std::nullopt) const;

 private:
  [[nodiscard]] berrors::Error setArchived(const bctx::Context& ctx,
                                           const bson::ObjectID& accountRef,
                                           const bson::ObjectID& organizationRef,
                                           const bson::ObjectID& objectRef, bool isArchived,
                                           const std::optional<storable::Version>& ifMatch,
                                           model::Tag* result) const;
};

// The indexes that searches need besides those of the protected store
// (auth::ProtectedIndexes), in the order they are requested:
//   {organizationRef: 1, nameFold: 1, _id: 1}
//       a search in name order (A to Z, or Z to A walked backwards), by a name prefix (a range
//       of "nameFold") or an exact name (one value of it) in any order of the identifier;
//   {organizationRef: 1, permissionRef: 1, nameFold: 1, _id: 1}
//       the same under a plan of permission references: one ordered run per reference,
//       merged, so that a reader of a few references reads only their tags;
//   {organizationRef: 1, updatedAt: 1, _id: 1}
//       a search newest first (walked backwards);
//   {organizationRef: 1, permissionRef: 1, updatedAt: 1, _id: 1}
//       the same under a plan of permission references.
[[nodiscard]] std::vector<repository::Definition> SearchIndexes();

// How a tag store is set up: the last argument of Create. Every field has the default that
// leaves the store as it was before the field existed.
struct Options {
  // Names unique per organization, compared folded as searches compare them (model::FoldName:
  // "Urgent" and "URGENT" are one name): a Create, Update or Patch (PatchMany included) that
  // would give a tag the name of another tag of its organization fails with
  // berrors::ErrNameTaken and writes nothing. Archived tags keep their names taken, so that
  // unarchiving never meets a clash. Served by a unique index, UniqueNameIndex, which Create
  // builds; a collection that already holds two tags of one name in an organization is
  // refused (see Create). Turning the option off later keeps the index, and so the rule, until
  // an operator drops it.
  bool UniqueNames = false;

  // Conditional writes (Update, Patch, SetArchived, Archive and Unarchive with `ifMatch`) on a
  // server that does not promise to apply an update's filter and its change as one step
  // (mongo::ServerInfo::AtomicFilteredUpdate: MongoDB does; FerretDB and servers the library
  // does not know do not). There two writers of one version can both succeed and one change is
  // lost silently, so by default such a store refuses every conditional write with
  // berrors::ErrNotImplemented, whose text names the server and this option; writes without a
  // precondition are made as always. Set it to accept the risk (tests, a single writer).
  bool AllowNonAtomicConditionalWrites = false;
};

// The unique index of Options::UniqueNames: {organizationRef: 1, nameFold: 1}, unique.
[[nodiscard]] repository::Definition UniqueNameIndex();

// Creates the tag store over `db`: fetches the built-in policy of "tags" from `policyDB`,
// makes sure of the index on "organizationRef", and logs through children of `logger`
// ("protected.tags" for the protected and generic parts, "archivable" for the archivable
// part), makes sure of the indexes of SearchIndexes, and asks whether any tag lacks
// "nameFold" (stored by an earlier version), logging a warning when one does: such tags are
// migrated by an operator (see Migrate), never here. A fixed number of round trips, whatever
// the collection holds. Returns the store, or no store and the error of the step that failed.
//
// It asks the server what it is (mongo::Database::Server: one round trip, once per client) and,
// unless it promises atomic filtered updates or options.AllowNonAtomicConditionalWrites is set,
// makes a store that refuses conditional writes (see Options).
//
// With options.UniqueNames, it also builds UniqueNameIndex. Over a collection where some
// organization holds a name twice, that index cannot be built: Create then returns no store
// and an ErrDataConflict that counts the names, tags and organizations concerned, and logs
// one error entry per organization (its identifier and those counts; no names and no other
// data of the tags). Nothing is left behind: a store made without the option works as before.
// Tags that still lack "nameFold" count as one name per organization there: run Migrate before
// turning the option on.
[[nodiscard]] berrors::Result<TagsDB> Create(const bctx::Context& ctx, const blog::Logger& logger,
                                             const std::shared_ptr<const auth::Enforcer>& enforcer,
                                             const policy::DB& policyDB, const mongo::Database& db,
                                             const Options& options = {});

}  // namespace tagstore::tagdb

#endif  // API_PKG_DB_INTERNAL_MONGO_TAGDB_DB_H_
