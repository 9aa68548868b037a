// Repository: the only code that talks to MongoDB. One repository serves one collection.
#ifndef API_PKG_DB_REPOSITORY_REPOSITORY_H_
#define API_PKG_DB_REPOSITORY_REPOSITORY_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/db/repository/builder/patch.h"
#include "api/pkg/db/repository/builder/pipeline.h"
#include "api/pkg/db/repository/builder/query.h"
#include "api/pkg/db/repository/index/index.h"
#include "api/pkg/db/storable/derived.h"
#include "api/pkg/db/storable/storable.h"
#include "api/pkg/model/permission.h"
#include "api/pkg/mongo/bson/objectid.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/mongo/limits.h"

namespace tagstore::repository {

// Called once per document of a cursor read, with the cursor positioned on it; an error stops
// the walk and is returned by the read.
using CursorDecoder = std::function<berrors::Error(const mongo::Cursor& cursor)>;

// The part of a listing in identifier order to read: a keyset page.
struct IDRange {
  // Only identifiers greater than this one; from the first when absent.
  std::optional<bson::ObjectID> After;
  // At most this many records; absent or 0: no limit (the server's meaning). Negative is
  // ErrInvalidArg.
  std::optional<std::int64_t> Limit;
};

// A permission record (identifier, permission and organization references) and the stored
// value of one more key of its document, the sort key of a listing (Null when absent).
struct KeyedRecord {
  model::PermissionBound Ref;
  bson::Value Key;
};

// Errors are the vocabulary of berrors where noted; every other driver error (connection,
// time-out, server, decoding) passes through unchanged. Bad input is refused with
// ErrInvalidArg before anything is sent, so nothing is written: a query, patch or pipeline
// whose Err() is set (that error), a record with text that is not well-formed UTF-8 (the
// text names the field), and a record or update document larger than
// mongo::kMaxDocumentSize (the text names its largest field). Implementations are safe to
// share between threads.
class Repository {
 public:
  virtual ~Repository() = default;

  // Runs an aggregation pipeline and decodes its result; see FindManyByFilter.
  [[nodiscard]] virtual berrors::Error Aggregate(const bctx::Context& ctx,
                                                 const builder::Pipeline& pipeline,
                                                 const CursorDecoder& decoder) const = 0;

  // The number of documents that match the query's filter (sort and paging play no part).
  [[nodiscard]] virtual berrors::Result<std::int64_t> Count(const bctx::Context& ctx,
                                                            const builder::Query& query) const = 0;

  // Creates an index, bounded by `ctx` like any other call (a context without deadline: by the
  // client's own bounds only). Asking for an index that exists with the same keys and options
  // succeeds. ErrInvalidArg for a definition without keys, or with a key path, index type or
  // name that is not UTF-8 or holds NUL; ErrNoData without a collection.
  [[nodiscard]] virtual berrors::Error CreateIndex(const bctx::Context& ctx,
                                                   const Definition& def) const = 0;

  // Deletes the document with this identifier; deleting an unknown one succeeds.
  [[nodiscard]] virtual berrors::Error Delete(const bctx::Context& ctx,
                                              const bson::ObjectID& id) const = 0;

  // The distinct identifiers stored under `key` among the documents that match the query's
  // filter, in the server's order; documents without the key add none. A value of another
  // type than an identifier is ErrInvalidArg, naming the key. ErrInvalidArg for a key that
  // BSON cannot hold.
  [[nodiscard]] virtual berrors::Result<std::vector<bson::ObjectID>> DistinctIDs(
      const bctx::Context& ctx, std::string_view key, const builder::Query& query) const = 0;

  // Deletes every document that matches the query's filter (an empty filter: all).
  [[nodiscard]] virtual berrors::Error DeleteMany(const bctx::Context& ctx,
                                                  const builder::Query& query) const = 0;

  // Finds with the query's filter, limit, skip and sort and calls `decoder` per document.
  // An empty result is success without a call. A limit of 0 means no limit.
  [[nodiscard]] virtual berrors::Error FindManyByFilter(const bctx::Context& ctx,
                                                        const builder::Query& query,
                                                        const CursorDecoder& decoder) const = 0;

  // Reads the first document that matches the query's filter (only the filter is used) into
  // `result`. ErrNoData when none matches.
  [[nodiscard]] virtual berrors::Error FindOneByFilter(const bctx::Context& ctx,
                                                       const builder::Query& query,
                                                       storable::Storable& result) const = 0;

  // Reads the document with this identifier into `result`. ErrInvalidArg for the nil
  // identifier; ErrNoData when no document has it.
  [[nodiscard]] virtual berrors::Error Get(const bctx::Context& ctx, const bson::ObjectID& id,
                                           storable::Storable& result) const = 0;

  // Inserts `obj`, giving it a new identifier (and both timestamps) when it has none, and
  // stamping its modification time; once stored, `obj` is told the version of the document
  // sent (Storable::SetVersion): a server keeps an inserted document as it was sent. On a
  // duplicate key:
  // ErrDataConflict ("DataConflict: duplicate_key"), which keeps the server's details
  // (mongo::IsDuplicateKey and mongo::AsClientError see them), after reading the stored document
  // that `getFilter` finds into `obj` when a filter is given. A refused record (malformed text, too
  // large) keeps the identifier and timestamps it was given.
  [[nodiscard]] virtual berrors::Error Insert(const bctx::Context& ctx, storable::Storable& obj,
                                              const builder::Query* getFilter) const = 0;

  // The identifiers of every document that matches the query's filter, in the server's order;
  // the query's sort, limit and offset are not applied.
  [[nodiscard]] virtual berrors::Result<std::vector<bson::ObjectID>> ListIDs(
      const bctx::Context& ctx, const builder::Query& query) const = 0;

  // As ListIDs, with records that carry only the identifier, the permission reference and
  // the organization reference.
  [[nodiscard]] virtual berrors::Result<std::vector<model::PermissionBound>> ListPermissionBound(
      const bctx::Context& ctx, const builder::Query& query) const = 0;

  // As ListPermissionBound, in ascending identifier order and only within `range`. The
  // records are read in large batches, so a long listing costs few round trips.
  [[nodiscard]] virtual berrors::Result<std::vector<model::PermissionBound>>
  ListPermissionBoundByID(const bctx::Context& ctx, const builder::Query& query,
                          const IDRange& range) const = 0;

  // The permission records of the documents that the query finds, in its sort order and
  // within its limit (its skip plays no part), each with the stored value of `key` (none for
  // an empty key). Read in large batches, as ListPermissionBoundByID. The stored value of
  // `key` must be null, a boolean, a number, a text, an identifier or a date (a sort key);
  // another type is ErrInvalidArg naming the key. ErrInvalidArg for a key BSON cannot hold.
  [[nodiscard]] virtual berrors::Result<std::vector<KeyedRecord>> ListPermissionBoundSorted(
      const bctx::Context& ctx, const builder::Query& query, std::string_view key) const = 0;

  // Applies the patch to the document with this identifier. ErrInvalidArg for the nil
  // identifier and for an update document over mongo::kMaxDocumentSize; an unknown
  // identifier succeeds.
  [[nodiscard]] virtual berrors::Error Patch(const bctx::Context& ctx, const bson::ObjectID& id,
                                             const builder::Patch& patch) const = 0;

  // Applies the patch to every matching document; returns the number actually modified
  // (0 with every error). ErrInvalidArg for an update document over mongo::kMaxDocumentSize.
  [[nodiscard]] virtual berrors::Result<std::int64_t> PatchMany(
      const bctx::Context& ctx, const builder::Query& query, const builder::Patch& patch) const = 0;

  // The single-document writes below act on the first document that matches the query's
  // filter (only the filter is used) and report whether one matched: a write conditioned on
  // what a caller read or checked before, which matches nothing once that has changed.

  // Applies the patch to the first document that matches.
  [[nodiscard]] virtual berrors::Result<bool> PatchOne(const bctx::Context& ctx,
                                                       const builder::Query& query,
                                                       const builder::Patch& patch) const = 0;

  // As PatchOne, and reads the document as the patch left it into `result` in the same round
  // trip (its version included, through UnmarshalBSON). When none matched, `result` is left
  // as it is. When the document cannot be decoded into `result`, the patch was applied all the
  // same: true, and an error that says so.
  [[nodiscard]] virtual berrors::Result<bool> PatchOneAndGet(const bctx::Context& ctx,
                                                             const builder::Query& query,
                                                             const builder::Patch& patch,
                                                             storable::Storable& result) const = 0;

  // Stamps the modification time of `obj` (whether or not a document matches) and replaces the
  // first document that matches with it; when one did, `obj` is told the version of the
  // document as the server stored it (Storable::SetVersion), which the replacement returns in
  // its own round trip. The filter should hold the identifier of `obj`: the server refuses to
  // change a stored document's identifier.
  [[nodiscard]] virtual berrors::Result<bool> ReplaceOne(const bctx::Context& ctx,
                                                         const builder::Query& query,
                                                         storable::Storable& obj) const = 0;

  // Deletes the first document that matches.
  [[nodiscard]] virtual berrors::Result<bool> DeleteOne(const bctx::Context& ctx,
                                                        const builder::Query& query) const = 0;

  // Sets each derived key that the repository keeps (see storable::DerivedKey) on the
  // documents that match `scope` and lack it, from their source key as stored (a missing one
  // counts as empty), without touching "updatedAt" or any other key; a document whose source
  // changes meanwhile is left to the write that changed it. Idempotent. Returns how many
  // documents it changed. A repository without derived keys changes nothing.
  [[nodiscard]] virtual berrors::Result<std::int64_t> BackfillDerivedKeys(
      const bctx::Context& ctx, const builder::Query& scope) const = 0;

  // Stamps the modification time and replaces the stored document with `obj`, which is then
  // told the version of the document as stored (Storable::SetVersion; see ReplaceOne). When no
  // document has its identifier: the driver's no-documents error (mongo::ErrNoDocuments),
  // unchanged. ErrInvalidArg for malformed text or a document over mongo::kMaxDocumentSize.
  [[nodiscard]] virtual berrors::Error Update(const bctx::Context& ctx,
                                              storable::Storable& obj) const = 0;

 protected:
  Repository() = default;
  Repository(const Repository&) = default;
  Repository& operator=(const Repository&) = default;
};

// The checks that the repository makes before any round trip, for callers that must refuse
// bad input before a round trip of their own (a permission check, say).

// The stored form of `obj`; ErrInvalidArg when a text is not valid UTF-8 or the document
// exceeds the server's maximum size (mongo::kMaxDocumentSize), naming the field.
[[nodiscard]] berrors::Result<bson::Document> StoredDocument(const storable::Storable& obj);

// The update document of `patch`; the patch's own Err(), or ErrInvalidArg when the document
// exceeds the server's maximum size, naming its largest field. With `derived` keys, the
// document also keeps them in step (see storable::DerivedKey): ErrInvalidArg, naming the path,
// for a patch that changes a source key other than by "$set" of a text, "$unset" or "$rename"
// away, or that changes a derived key at all.
[[nodiscard]] berrors::Result<bson::Document> UpdateDocument(
    const builder::Patch& patch, std::span<const storable::DerivedKey> derived = {});

}  // namespace tagstore::repository

#endif  // API_PKG_DB_REPOSITORY_REPOSITORY_H_
