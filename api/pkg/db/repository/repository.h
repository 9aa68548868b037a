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

// One step of a walk that sets derived keys (see storable::DerivedKey) on stored documents, in
// identifier order (Repository::DeriveKeys).
struct DeriveStep {
  // The most documents a step may read.
  static constexpr std::int64_t kMaxLimit = 10000;

  // Only documents whose identifier is greater than this one; from the first when absent.
  std::optional<bson::ObjectID> After{};
  // At most this many documents, in [1, kMaxLimit].
  std::int64_t Limit = 1000;
  // Also documents whose derived key differs from what their source derives (a source that a
  // writer which did not know the key changed); otherwise only documents that lack a derived
  // key are read. A recheck reads every document in scope.
  bool Recheck = false;
  // Reads and compares, and writes nothing.
  bool DryRun = false;
};

// What one step did.
struct DeriveStepResult {
  // Documents read.
  std::int64_t Examined = 0;
  // Of those, documents with a derived key missing (or, rechecked, not what their source
  // derives): the documents the step set keys on, or would set them on in a dry run.
  std::int64_t Outdated = 0;
  // Of the outdated ones, documents changed (none in a dry run). The others changed between
  // the read and the write (a writer that keeps the keys in step, or one that changed the
  // source), and are left to that writer or to the next walk.
  std::int64_t Modified = 0;
  // Of those read, documents left alone: their source is neither a text nor absent, or the
  // document could not hold its derived key within mongo::kMaxDocumentSize.
  std::int64_t Skipped = 0;
  // The greatest identifier read, where the next step starts; absent when none was read.
  std::optional<bson::ObjectID> Last{};
  // Whether the read found no more documents in scope after Last: the walk has ended.
  bool End = false;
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
  // documents it changed. A repository without derived keys changes nothing. It walks the
  // whole scope in steps of DeriveKeys, in the caller's context: an operator's migration, not
  // a step of a service's start.
  [[nodiscard]] virtual berrors::Result<std::int64_t> BackfillDerivedKeys(
      const bctx::Context& ctx, const builder::Query& scope) const = 0;

  // One step of setting derived keys: reads the documents that match `scope` and lack a
  // derived key (all of them with step.Recheck) after step.After, in identifier order, at
  // most step.Limit of them and a few MiB of their sources and keys, then sets the keys on
  // them in one bulk write (no write when none is needed, or in a dry run). Each document is
  // written only while its sources and derived keys are still as read, so a concurrent write
  // is never overwritten with a key derived from a stale source; "updatedAt" and every other
  // key are left alone. About two round trips a step. A read that fails writes nothing and
  // gives an empty result with its error; a failed write gives what it did with its error.
  // ErrInvalidArg for a limit outside [1, DeriveStep::kMaxLimit]. A repository without
  // derived keys reads nothing and reports the end.
  [[nodiscard]] virtual berrors::Result<DeriveStepResult> DeriveKeys(
      const bctx::Context& ctx, const builder::Query& scope, const DeriveStep& step) const = 0;

  // The number of documents that match `scope` and lack a derived key, counting at most
  // `limit` of them (0: all). A limit of 1 asks whether there is any, reading one identifier.
  // Negative is ErrInvalidArg. A repository without derived keys counts 0 without a round
  // trip.
  [[nodiscard]] virtual berrors::Result<std::int64_t> CountMissingDerivedKeys(
      const bctx::Context& ctx, const builder::Query& scope, std::int64_t limit) const = 0;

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
