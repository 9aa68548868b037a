// Permission checks shared by the protected and archivable stores.
#ifndef API_PKG_AUTH_HELPER_H_
#define API_PKG_AUTH_HELPER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/auth/enforcer.h"
#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/butil/blogfields/object.h"
#include "api/pkg/db/repository/builder/patch.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/db/repository/repository.h"
#include "api/pkg/db/storable/storable.h"
#include "api/pkg/db/storable/version.h"
#include "api/pkg/db/template/template.h"
#include "api/pkg/model/auth.h"
#include "api/pkg/model/permission.h"
#include "api/pkg/mongo/bson/objectid.h"

namespace tagstore::auth {

// The permission and organization references that a patch assigns.
struct RefChanges {
  std::optional<bson::ObjectID> permissionRef;
  std::optional<bson::ObjectID> organizationRef;

  [[nodiscard]] bool empty() const noexcept { return !permissionRef && !organizationRef; }
};

// The references that `patch` assigns with "$set". A patch may change "permissionRef" and
// "organizationRef" only by setting an identifier, and "_id" not at all: any other operator on
// those keys (or below them, or renaming onto them) is an ErrInvalidArg error, and so is an
// update that is not made of operators alone (a replacement document). A patch whose Err()
// is set is refused with that error, and one whose update exceeds the server's maximum size
// with ErrInvalidArg.
[[nodiscard]] berrors::Result<RefChanges> InspectRefChanges(const builder::Patch& patch);

// Whether `err` says that a decision could not be made at all, as opposed to a refusal: the
// call's context ended (bctx::DeadlineExceeded, bctx::Canceled), the server could not be
// reached or did not answer (mongo::ErrUnavailable), or the client was disconnected
// (mongo::ErrClientDisconnected; to the caller the store's server is gone just the same).
// Each is tested through the wrapping chain, so an enforcer error that wraps one counts.
// Such an error keeps its identity wherever a failed check would otherwise be reported as
// access-denied.
[[nodiscard]] bool IsOutage(const berrors::Error& err);

// The filter of a write that follows a check: the object's identifier and the two references
// the check judged. Once the object is deleted, or moved to other references, it matches
// nothing, so nothing is written on a decision about what the object no longer is.
[[nodiscard]] builderimp::QueryImp checkedFilter(const model::PermissionBound& checked);

// One read of a stored object that serves both a check and its caller. The check's view (the
// identifier and the two references) is decoded apart, as a projected listing reads it, so a
// decision never rests on what the caller's record held before the read. The whole document
// is decoded into the caller's record; a failure there does not fail the read but is kept
// for the caller to report after the decision, where a separate read would have met it.
// With `keepDocument`, the document itself is kept as well, for a write conditioned on it.
class ObjectRead final : public storable::Storable {
 public:
  explicit ObjectRead(storable::Storable& record, bool keepDocument = false)
      : record_(record), keepDocument_(keepDocument) {}
  ObjectRead(const ObjectRead&) = delete;
  ObjectRead& operator=(const ObjectRead&) = delete;
  ~ObjectRead() override = default;

  // The stored identifier and references (a bare permission-bound record, whose collection
  // text is "base"); meaningful once a read has succeeded.
  [[nodiscard]] const model::PermissionBound& Refs() const noexcept { return refs_; }
  // Why the whole document could not be decoded into the caller's record; empty if it could.
  [[nodiscard]] const berrors::Error& RecordErr() const noexcept { return recordErr_; }
  // The document read, and its version, when it was kept; empty and unset otherwise.
  [[nodiscard]] const bson::Document& Document() const noexcept { return document_; }
  [[nodiscard]] const storable::Version& Version() const noexcept { return version_; }

  [[nodiscard]] std::string Collection() const override { return record_.Collection(); }
  [[nodiscard]] bson::ObjectID* GetID() override { return record_.GetID(); }
  [[nodiscard]] const bson::ObjectID* GetID() const override {
    return static_cast<const storable::Storable&>(record_).GetID();
  }
  void SetID(const bson::ObjectID& objID) override { record_.SetID(objID); }
  void Update() override { record_.Update(); }
  void SetVersion(const storable::Version& version) override { record_.SetVersion(version); }
  [[nodiscard]] berrors::Error MarshalBSON(bson::Document& out) const override {
    return record_.MarshalBSON(out);
  }
  // Fails only when the check's view cannot be decoded.
  [[nodiscard]] berrors::Error UnmarshalBSON(bson::DocumentView doc) override;

 private:
  storable::Storable& record_;
  const bool keepDocument_;
  model::PermissionBound refs_;
  berrors::Error recordErr_;
  bson::Document document_;
  storable::Version version_;
};

// ErrInvalidArg for a write precondition that names no version (an unset Version, as a
// record that was never read carries); success for none or a set one.
[[nodiscard]] berrors::Error checkPrecondition(const std::optional<storable::Version>& ifMatch);

// ErrPreconditionFailed (an ErrDataConflict): the object is no longer in the state of version
// `ifMatch`, so a write conditioned on that state was not made.
[[nodiscard]] berrors::Error changedSince(std::string_view collection,
                                          const bson::ObjectID& objectRef,
                                          const storable::Version& ifMatch);

// The filter of a write conditioned on the object as `read` found it (a read that kept its
// document): the checkedFilter of its references, and "$and" of every other top-level key
// equal to the value read and of each of `keys` (the stored keys of the record type) that the
// document lacked still absent. Once the object is deleted or anything of it has changed, it
// matches nothing, even when the change fell within the millisecond of the previous write and
// so left "updatedAt" as it was. What it cannot see: a key that `keys` does not name, added
// within that millisecond, and keys that a filter cannot name (starting with "$" or holding
// a "."); the record type neither reads nor writes either.
[[nodiscard]] builderimp::QueryImp unchangedFilter(const ObjectRead& read,
                                                   const std::vector<std::string>& keys);

// Whether the stored document `stored` holds what storing `sent` would have stored, apart from
// the moment: every key but "createdAt" and "updatedAt" present in both, in the same order,
// with the same value and type. What tells a repeated create from a clash of identifiers.
[[nodiscard]] bool SameContent(bson::DocumentView stored, bson::DocumentView sent);

namespace internal {

// The free check's decision on one stored object, logged to `log`: `record` holds its stored
// references, or is null when there is no such object.
[[nodiscard]] berrors::Error decideStored(const bctx::Context& ctx, const blog::Logger& log,
                                          const Enforcer& enforcer, const model::Action& action,
                                          const bson::ObjectID& accountRef,
                                          const bson::ObjectID& objectRef,
                                          const model::PermissionBound* record);

// The warning of a check that could not read the object.
void logCheckFailure(const blog::Logger& log, const berrors::Error& err,
                     const bson::ObjectID& accountRef, const bson::ObjectID& objectRef,
                     const model::Action& action);

}  // namespace internal

// Decides for one stored object named by its identifier, for code that holds only a generic
// store and an enforcer; reads at most one projected record. A missing object and a refused
// action both give the access-denied error (object types "not set" and "base"); an enforcer
// or listing error is returned as it is (after a warning), so a decision that could not be
// made never counts as a permission.
template <class T>
[[nodiscard]] berrors::Error enforceObject(const bctx::Context& ctx, const dbtemplate::DBImp<T>& db,
                                           const Enforcer& enforcer, const model::Action& action,
                                           const bson::ObjectID& accountRef,
                                           const bson::ObjectID& objectRef) {
  auto [records, err] = db.Repository->ListPermissionBoundByID(
      ctx, repository::IDFilter(objectRef), repository::IDRange{std::nullopt, 1});
  if (err) {
    internal::logCheckFailure(db.Logger, err, accountRef, objectRef, action);
    return err;
  }
  return internal::decideStored(ctx, db.Logger, enforcer, action, accountRef, objectRef,
                                records.empty() ? nullptr : &records.front());
}

// As enforceObject, for a caller that needs the whole object too: the object is read once,
// into `read`, and the decision rests on the references that this read found. On success the
// caller's record holds the stored object, unless `read.RecordErr()` says why it could not
// be decoded.
template <class T>
[[nodiscard]] berrors::Error enforceRead(const bctx::Context& ctx, const dbtemplate::DBImp<T>& db,
                                         const Enforcer& enforcer, const model::Action& action,
                                         const bson::ObjectID& accountRef,
                                         const bson::ObjectID& objectRef, ObjectRead& read) {
  berrors::Error err = db.Repository->FindOneByFilter(ctx, repository::IDFilter(objectRef), read);
  const bool missing = berrors::Is(err, berrors::ErrNoData);
  if (err && !missing) {
    internal::logCheckFailure(db.Logger, err, accountRef, objectRef, action);
    return err;
  }
  return internal::decideStored(ctx, db.Logger, enforcer, action, accountRef, objectRef,
                                missing ? nullptr : &read.Refs());
}

}  // namespace tagstore::auth

#endif  // API_PKG_AUTH_HELPER_H_
