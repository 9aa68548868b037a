// ArchivableDB: reads and changes the archived flag of stored objects under permission checks.
#ifndef API_PKG_AUTH_ARCHIVABLE_H_
#define API_PKG_AUTH_ARCHIVABLE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/pkg/auth/enforcer.h"
#include "api/pkg/auth/helper.h"
#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/butil/blogfields/object.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/db/storable/version.h"
#include "api/pkg/db/template/template.h"
#include "api/pkg/model/archivable.h"

namespace tagstore::auth {

// Archiving is a soft state of a stored object, not a deletion. The store is generic, so it is
// given the two steps it cannot perform itself: making an empty T for a read to fill, and
// reaching a T's archived flag. The five parts are fixed when the store is built: the store
// can be copied or moved into a new one (a move copies them), not assigned. A store that
// lacks one (default-constructed) answers every operation with berrors::ErrStoreNotMade.
template <class T>
class ArchivableDB {
 public:
  using CreateEmpty = std::function<T()>;
  using GetArchivable = std::function<model::Archivable&(T&)>;
  // A precondition of a write: the version the caller read (see ProtectedDBImp).
  using IfMatch = std::optional<storable::Version>;

  ArchivableDB() = default;
  // `conditionalWritesRefused`, when set, is the error of every write with a precondition: the
  // store's server cannot honour one (see ProtectedDBImp).
  ArchivableDB(std::shared_ptr<dbtemplate::DBImp<T>> dbImp, blog::Logger logger,
               std::shared_ptr<const Enforcer> enforcer, CreateEmpty createEmpty,
               GetArchivable getArchivable, berrors::Error conditionalWritesRefused = {})
      : dbImp_(std::move(dbImp)),
        logger_(std::move(logger)),
        enforcer_(std::move(enforcer)),
        createEmpty_(std::move(createEmpty)),
        getArchivable_(std::move(getArchivable)),
        conditionalWritesRefused_(std::move(conditionalWritesRefused)) {}

  // Whether the object is archived, under the check of "read". A failed check gives false
  // and this store's own access-denied error for an object of type "object" (a refusal, a
  // missing object, an enforcer or storage error), except when the check could not be made
  // at all (IsOutage: the call's deadline or cancellation, an unreachable server, a
  // disconnected client): then the check's own error, so that an outage never reads as a
  // refusal. The object is read once and judged by the references that this read found.
  [[nodiscard]] berrors::Result<bool> IsArchived(const bctx::Context& ctx,
                                                 const bson::ObjectID& accountRef,
                                                 const bson::ObjectID& objectRef) const {
    if (berrors::Error unmade = notMade("IsArchived")) return {false, unmade};
    T obj = createEmpty_();
    ObjectRead read(obj);
    if (berrors::Error err =
            enforceRead(ctx, *dbImp_, *enforcer_, ActionRead, accountRef, objectRef, read)) {
      logger_.Debug(
          "Permission denied for checking archived status",
          {blogfields::ObjRef("account_ref", accountRef),
           blogfields::ObjRef("object_ref", objectRef), blog::String("action", ActionRead)});
      if (IsOutage(err)) return {false, std::move(err)};
      return {false, berrors::AccessDenied("object", ActionRead, objectRef)};
    }
    if (const berrors::Error& err = read.RecordErr()) {
      logger_.Warn("Failed to get object for checking archived status",
                   {blog::Err(err), blogfields::ObjRef("account_ref", accountRef),
                    blogfields::ObjRef("object_ref", objectRef)});
      return {false, err};
    }
    return {getArchivable_(obj).IsArchived(), {}};
  }

  // Sets the object's archived flag under the check of "update" (whose error is returned
  // unchanged). The object is read once and judged by the references that this read found;
  // the flag is written only when it changes (which also stamps "updatedAt"), and only while
  // the object still carries the checked references: otherwise the write is refused with the
  // check's access-denied error for the stored record, and nothing is written.
  //
  // With `ifMatch`, the object must still be in that version (checked after the permission,
  // and before whether there is anything to change, as HTTP judges If-Match first): otherwise
  // ErrPreconditionFailed (an ErrDataConflict) and nothing is written; when it is and the flag
  // is already as asked, nothing is written either. The write's filter then restates the
  // whole document as read, so a change made after the read matches nothing
  // (ErrPreconditionFailed). An unset Version as a precondition is ErrInvalidArg.
  [[nodiscard]] berrors::Error SetArchived(const bctx::Context& ctx,
                                           const bson::ObjectID& accountRef,
                                           const bson::ObjectID& objectRef, bool archived,
                                           const IfMatch& ifMatch = std::nullopt) const {
    return setArchived(ctx, accountRef, objectRef, archived, ifMatch, nullptr);
  }

  // As SetArchived, and fills `result` with the object as it stands after the call, its
  // Version included: as the write left it, returned by the write itself (find-and-modify), or
  // as read when there was nothing to change. On an error `result` is left as it was, except
  // when the document the write left cannot be decoded: the flag was written, and the error
  // says so.
  [[nodiscard]] berrors::Error SetArchived(const bctx::Context& ctx,
                                           const bson::ObjectID& accountRef,
                                           const bson::ObjectID& objectRef, bool archived,
                                           T& result, const IfMatch& ifMatch = std::nullopt) const {
    return setArchived(ctx, accountRef, objectRef, archived, ifMatch, &result);
  }

  [[nodiscard]] berrors::Error Archive(const bctx::Context& ctx, const bson::ObjectID& accountRef,
                                       const bson::ObjectID& objectRef,
                                       const IfMatch& ifMatch = std::nullopt) const {
    if (berrors::Error unmade = notMade("Archive")) return unmade;
    return SetArchived(ctx, accountRef, objectRef, true, ifMatch);
  }
  [[nodiscard]] berrors::Error Archive(const bctx::Context& ctx, const bson::ObjectID& accountRef,
                                       const bson::ObjectID& objectRef, T& result,
                                       const IfMatch& ifMatch = std::nullopt) const {
    if (berrors::Error unmade = notMade("Archive")) return unmade;
    return SetArchived(ctx, accountRef, objectRef, true, result, ifMatch);
  }

  [[nodiscard]] berrors::Error Unarchive(const bctx::Context& ctx, const bson::ObjectID& accountRef,
                                         const bson::ObjectID& objectRef,
                                         const IfMatch& ifMatch = std::nullopt) const {
    if (berrors::Error unmade = notMade("Unarchive")) return unmade;
    return SetArchived(ctx, accountRef, objectRef, false, ifMatch);
  }
  [[nodiscard]] berrors::Error Unarchive(const bctx::Context& ctx, const bson::ObjectID& accountRef,
                                         const bson::ObjectID& objectRef, T& result,
                                         const IfMatch& ifMatch = std::nullopt) const {
    if (berrors::Error unmade = notMade("Unarchive")) return unmade;
    return SetArchived(ctx, accountRef, objectRef, false, result, ifMatch);
  }

 protected:
  // ErrStoreNotMade naming `operation` when the store lacks a part it needs; success otherwise.
  [[nodiscard]] berrors::Error notMade(std::string_view operation) const {
    if (dbImp_ && dbImp_->Repository && enforcer_ && createEmpty_ && getArchivable_) return {};
    return berrors::StoreNotMade(operation);
  }

 private:
  // SetArchived, filling `result` (when not null) with the object after the call.
  [[nodiscard]] berrors::Error setArchived(const bctx::Context& ctx,
                                           const bson::ObjectID& accountRef,
                                           const bson::ObjectID& objectRef, bool archived,
                                           const IfMatch& ifMatch, T* result) const {
    if (berrors::Error unmade = notMade("SetArchived")) return unmade;
    if (berrors::Error refused = checkPrecondition(ifMatch)) return refused;
    if (ifMatch && conditionalWritesRefused_) return conditionalWritesRefused_;
    T obj = createEmpty_();
    ObjectRead read(obj, /*keepDocument=*/ifMatch.has_value());
    if (berrors::Error err =
            enforceRead(ctx, *dbImp_, *enforcer_, ActionUpdate, accountRef, objectRef, read)) {
      return err;
    }
    if (const berrors::Error& err = read.RecordErr()) {
      logger_.Warn("Failed to get object for setting archived status",
                   {blog::Err(err), blogfields::ObjRef("account_ref", accountRef),
                    blogfields::ObjRef("object_ref", objectRef), blog::Bool("archived", archived)});
      return err;
    }
    if (ifMatch && read.Version() != *ifMatch) {
      return conflict(obj.Collection(), accountRef, objectRef, *ifMatch, archived);
    }
    if (getArchivable_(obj).IsArchived() == archived) {
      logger_.Debug(
          "No change needed - same archived status",
          {blogfields::ObjRef("account_ref", accountRef),
           blogfields::ObjRef("object_ref", objectRef), blog::Bool("archived", archived)});
      if (result != nullptr) *result = std::move(obj);
      return {};
    }
    auto patch = repository::Patch();
    patch.Set(repository::IsArchivedField(), archived);
    const auto filter = writeFilter(ifMatch, read);
    berrors::Result<bool> written;
    if (result == nullptr) {
      written = dbImp_->Repository->PatchOne(ctx, filter, patch);
    } else {
      T after = createEmpty_();
      written = dbImp_->Repository->PatchOneAndGet(ctx, filter, patch, after);
      if (written.value && !written.err) *result = std::move(after);
    }
    const bool matched = written.value;
    berrors::Error err = std::move(written.err);
    if (!err && !matched) {
      if (ifMatch) return conflict(obj.Collection(), accountRef, objectRef, *ifMatch, archived);
      err = berrors::AccessDenied(read.Refs().Collection(), ActionUpdate, objectRef);
    }
    if (err) {
      logger_.Warn("Failed to set archived status on object",
                   {blog::Err(err), blogfields::ObjRef("account_ref", accountRef),
                    blogfields::ObjRef("object_ref", objectRef), blog::Bool("archived", archived)});
      return err;
    }
    logger_.Debug("Successfully set archived status on object",
                  {blogfields::ObjRef("account_ref", accountRef),
                   blogfields::ObjRef("object_ref", objectRef), blog::Bool("archived", archived)});
    return {};
  }

  // The filter of the flag's write: the checked references, or with a precondition the whole
  // document as read.
  [[nodiscard]] static builderimp::QueryImp writeFilter(const IfMatch& ifMatch,
                                                        const ObjectRead& read) {
    if (!ifMatch) return checkedFilter(read.Refs());
    static const std::vector<std::string> keys = T::BsonSchema().Keys();
    return unchangedFilter(read, keys);
  }

  // The failure of a write whose precondition no longer holds, logged at debug.
  [[nodiscard]] berrors::Error conflict(std::string_view collection,
                                        const bson::ObjectID& accountRef,
                                        const bson::ObjectID& objectRef,
                                        const storable::Version& ifMatch, bool archived) const {
    logger_.Debug(
        "Object changed since it was read",
        {blogfields::ObjRef("account_ref", accountRef), blogfields::ObjRef("object_ref", objectRef),
         blog::Bool("archived", archived), blog::String("version", ifMatch.Hex())});
    return changedSince(collection, objectRef, ifMatch);
  }

  // Initialized by default, so that a const member of any type leaves the empty store
  // constructible.
  const std::shared_ptr<dbtemplate::DBImp<T>> dbImp_{};
  const blog::Logger logger_{};
  const std::shared_ptr<const Enforcer> enforcer_{};
  const CreateEmpty createEmpty_{};
  const GetArchivable getArchivable_{};
  // The error of every conditional write; empty: they are made.
  const berrors::Error conditionalWritesRefused_{};
};

// Stores its arguments; no validation, no database access.
template <class T>
[[nodiscard]] ArchivableDB<T> NewArchivableDB(std::shared_ptr<dbtemplate::DBImp<T>> dbImp,
                                              blog::Logger logger,
                                              std::shared_ptr<const Enforcer> enforcer,
                                              typename ArchivableDB<T>::CreateEmpty createEmpty,
                                              typename ArchivableDB<T>::GetArchivable getArchivable,
                                              berrors::Error conditionalWritesRefused = {}) {
  return ArchivableDB<T>(std::move(dbImp), std::move(logger), std::move(enforcer),
                         std::move(createEmpty), std::move(getArchivable),
                         std::move(conditionalWritesRefused));
}

}  // namespace tagstore::auth

#endif  // API_PKG_AUTH_ARCHIVABLE_H_
