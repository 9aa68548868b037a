// ProtectedDBImp: a permission check in front of every operation of the generic store of one
// collection.
#ifndef API_PKG_AUTH_DBIMP_H_
#define API_PKG_AUTH_DBIMP_H_

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/pkg/auth/enforcer.h"
#include "api/pkg/auth/helper.h"
#include "api/pkg/auth/plan.h"
#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/butil/blogfields/object.h"
#include "api/pkg/db/policy/policy.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/db/storable/version.h"
#include "api/pkg/db/template/template.h"
#include "api/pkg/model/permission.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/mongo/errors.h"

namespace tagstore::auth {

// How a successful Create ended.
enum class CreateOutcome : std::uint8_t {
  // The object was stored by this call.
  kInserted,
  // An object with the identifier the caller chose, and the same content, was stored already (a
  // repeated create, say after a deadline): nothing was written, and the caller's record now
  // holds the stored object.
  kAlreadyStored,
};

// Every operation names the acting account and asks the enforcer whether it may perform the
// operation's action on the object, judged by the references the object carries: those of the
// stored document, or for a create those of the new object once stamped. A refused action and
// a missing object both end in the access-denied error; an enforcer or storage error is
// returned unchanged. The store keeps no mutable state and may be shared between threads.
//
// Its fields are fixed when it is built (CreateDBImp builds it): they can be read, and the
// store copied or moved into a new one, but neither a field nor the whole store can be
// assigned afterwards, so no caller can leave it without its enforcer or its collection.
// Being const, the fields are copied by a move too: a moved-from store works on as before.
// A store that lacks its parts (default-constructed, as a failed CreateDBImp returns it)
// answers every operation with berrors::ErrStoreNotMade, and Unprotected() with a generic
// store that does the same.
//
// Update, Patch (and the archivable store's writes) take an optional precondition, `ifMatch`:
// the Version of the object as the caller last read it (Get and the listings return it on
// the record). The write is then made only while the object is still in that state: the
// permission check reads the whole object, the account is judged first (a refused caller
// learns nothing of versions), the version read is compared with `ifMatch`, and the write's
// filter restates the document as read, so that a change between the check and the write
// matches nothing. Either way the call fails with ErrPreconditionFailed (an ErrDataConflict)
// and nothing is written. An unset Version as a precondition is ErrInvalidArg. Without one,
// nothing changes.
//
// Every write returns what it stored, in the round trips it already makes: Create and Update
// set the Version of the caller's record to that of the document stored (an insert is kept as
// sent; a replacement returns the document as the server stored it); Patch (and the
// archivable store's writes) have forms that fill a `result` with the object as the write
// left it, read back by the write itself (find-and-modify).
//
// A collection may hold a unique index besides the identifier's (the tag store's unique
// names). A write that it refuses fails with the store's UniqueKeyTaken error when one is set,
// which names nothing of the object that holds the key; otherwise with the server's
// duplicate-key error.
//
// A conditional write is only as safe as the server's update: on a server that does not apply
// an update's filter and its change as one step (mongo::ServerInfo::AtomicFilteredUpdate), two
// writers of one version can both succeed and one change is lost. A store built for such a
// server carries ConditionalWritesRefused, and every write with `ifMatch` fails with it before
// anything is read or sent; writes without one are made as always.
template <class T>
requires std::derived_from<T, model::PermissionBoundStorable>
class ProtectedDBImp {
 public:
  // An empty store, as a failed CreateDBImp returns it; it has no generic store to work on.
  ProtectedDBImp() = default;
  ProtectedDBImp(std::shared_ptr<dbtemplate::DBImp<T>> dbImp,
                 std::shared_ptr<const auth::Enforcer> enforcer,
                 const bson::ObjectID& permissionRef, std::string collection,
                 berrors::Error uniqueKeyTaken = {}, berrors::Error conditionalWritesRefused = {})
      : DBImp(std::move(dbImp)),
        Enforcer(std::move(enforcer)),
        PermissionRef(permissionRef),
        Collection(std::move(collection)),
        UniqueKeyTaken(std::move(uniqueKeyTaken)),
        ConditionalWritesRefused(std::move(conditionalWritesRefused)) {}
  // The same store, with `uniqueKeyTaken` as its UniqueKeyTaken and `conditionalWritesRefused`
  // as its ConditionalWritesRefused.
  ProtectedDBImp(const ProtectedDBImp& other, berrors::Error uniqueKeyTaken,
                 berrors::Error conditionalWritesRefused = {})
      : ProtectedDBImp(other.DBImp, other.Enforcer, other.PermissionRef, other.Collection,
                       std::move(uniqueKeyTaken), std::move(conditionalWritesRefused)) {}

  // Each field is initialized by default, so that the empty store stays constructible.
  // The generic store; shared with other stores of the same collection.
  const std::shared_ptr<dbtemplate::DBImp<T>> DBImp{};
  const std::shared_ptr<const auth::Enforcer> Enforcer{};
  // The collection's built-in policy, stamped on new objects that carry none.
  const bson::ObjectID PermissionRef{};
  // The collection name: the object type of access-denied errors.
  const std::string Collection{};
  // The error of a write that a unique index other than the identifier's refused (a name
  // taken, say); empty: the server's duplicate-key error, as it is.
  const berrors::Error UniqueKeyTaken{};
  // The error of every write with a precondition, on a store whose server cannot honour one;
  // empty: conditional writes are made.
  const berrors::Error ConditionalWritesRefused{};

  // The optional precondition of a write: the version of the object that the caller read.
  using IfMatch = std::optional<storable::Version>;

  // Stamps `object` (the store's PermissionRef if it carries none; always `organizationRef`),
  // checks "create" and inserts it; `object` then carries its identifier, timestamps and
  // Version. An identifier the caller chose is kept, and an object that carries one but no
  // creation time gets it now.
  //
  // A create is idempotent under an identifier the caller chose: when an object with that
  // identifier is stored already with the same content (every stored key but the two
  // timestamps), the call succeeds without writing, and `object` becomes the stored object,
  // its Version included. The same identifier with other content is ErrDataConflict with the
  // server's duplicate-key details, as is every other duplicate key unless UniqueKeyTaken
  // says otherwise.
  [[nodiscard]] berrors::Error Create(const bctx::Context& ctx, const bson::ObjectID& accountRef,
                                      const bson::ObjectID& organizationRef, T& object) const {
    CreateOutcome outcome = CreateOutcome::kInserted;
    return Create(ctx, accountRef, organizationRef, object, outcome);
  }

  // As Create, and tells whether this call stored the object or found it stored already.
  // `outcome` is set on success only.
  [[nodiscard]] berrors::Error Create(const bctx::Context& ctx, const bson::ObjectID& accountRef,
                                      const bson::ObjectID& organizationRef, T& object,
                                      CreateOutcome& outcome) const {
    if (berrors::Error unmade = notMade("Create")) return unmade;
    const blog::Logger& log = DBImp->Logger;
    log.Debug("Attempting to create object",
              {blogfields::ObjRef("account_ref", accountRef),
               blogfields::ObjRef("organization_ref", organizationRef),
               blog::String("collection", Collection)});
    if (object.GetPermissionRef().IsZero()) object.SetPermissionRef(PermissionRef);
    object.SetOrganizationRef(organizationRef);
    if (berrors::Error err = enforce(ctx, ActionCreate, object, accountRef, bson::NilObjectID)) {
      return err;
    }
    // The repository stamps a creation time only with an identifier of its own making.
    if constexpr (std::derived_from<T, storable::Base>) {
      if (!object.ID.IsZero() && object.CreatedAt.IsZero()) object.CreatedAt = bson::Time::Now();
    }
    berrors::Error err = DBImp->Create(ctx, object);
    CreateOutcome outcome_now = CreateOutcome::kInserted;
    if (mongo::IsDuplicateKey(err)) {
      auto [stored, settled] = settleDuplicate(ctx, object, err);
      err = std::move(settled);
      if (!err && stored) outcome_now = CreateOutcome::kAlreadyStored;
    }
    if (err) {
      if (isKeyTaken(err)) {
        log.Debug("Unique key taken", {blogfields::ObjRef("account_ref", accountRef),
                                       blogfields::ObjRef("organization_ref", organizationRef),
                                       blog::String("collection", Collection)});
        return err;
      }
      log.Error("Failed to create object",
                {blog::Err(err), blogfields::ObjRef("account_ref", accountRef),
                 blogfields::ObjRef("organization_ref", organizationRef),
                 blog::String("collection", Collection)});
      return err;
    }
    outcome = outcome_now;
    log.Debug(outcome_now == CreateOutcome::kInserted ? "Successfully created object"
                                                      : "Object already stored with this content",
              {blogfields::ObjRef("account_ref", accountRef),
               blogfields::ObjRef("organization_ref", organizationRef),
               blog::String("collection", Collection)});
    return {};
  }

  // Checks "read", then fills `result`; on any error `result` is left untouched. The object
  // is read once, whole, and judged by the references that this read found.
  [[nodiscard]] berrors::Error Get(const bctx::Context& ctx, const bson::ObjectID& accountRef,
                                   const bson::ObjectID& objectRef, T& result) const {
    if (berrors::Error unmade = notMade("Get")) return unmade;
    const blog::Logger& log = DBImp->Logger;
    log.Debug("Attempting to get object", {blogfields::ObjRef("account_ref", accountRef),
                                           blogfields::ObjRef("object_ref", objectRef)});
    T read = result;  // `result` changes only on success
    ObjectRead reading(read);
    if (berrors::Error err = enforceRead(ctx, ActionRead, accountRef, objectRef, reading)) {
      return err;
    }
    if (const berrors::Error& err = reading.RecordErr()) {
      log.Error(
          "Failed to get object",
          {blog::Err(err), blogfields::ObjRef("account_ref", accountRef),
           blogfields::ObjRef("object_ref", objectRef), blog::String("collection", Collection)});
      return err;
    }
    result = std::move(read);
    log.Debug("Successfully retrieved object",
              {blogfields::ObjRef("account_ref", accountRef),
               blogfields::ObjRef("organization_ref", result.GetOrganizationRef()),
               blogfields::StorableRef(result),
               blogfields::ObjRef("permission_ref", result.GetPermissionRef())});
    return {};
  }

  // Checks "update" on the object's own identifier and replaces the stored document with
  // `object`. An object that carries other references than the stored document (a move into
  // another organization or under another policy) is written only if the account may also
  // update it under the new references. The replacement is made only while the stored
  // document still carries the checked references; otherwise it is refused (access-denied)
  // and nothing is written. With `ifMatch`, only while the object is still in that version
  // (see above); otherwise ErrPreconditionFailed. On success `object` carries its new
  // modification time and the Version of what was stored; on an error, the Version it had.
  [[nodiscard]] berrors::Error Update(const bctx::Context& ctx, const bson::ObjectID& accountRef,
                                      T& object, const IfMatch& ifMatch = std::nullopt) const {
    if (berrors::Error unmade = notMade("Update")) return unmade;
    const blog::Logger& log = DBImp->Logger;
    log.Debug("Attempting to update object",
              {blogfields::ObjRef("account_ref", accountRef), blogfields::StorableRef(object)});
    // A record the repository would refuse is refused before the check's read.
    if (berrors::Error refused = repository::StoredDocument(object).err) return refused;
    if (berrors::Error refused = checkPrecondition(ifMatch)) return refused;
    if (ifMatch && ConditionalWritesRefused) return ConditionalWritesRefused;
    const bson::ObjectID objectRef = *object.GetID();
    model::PermissionBound current;
    ObjectRead read(current, /*keepDocument=*/ifMatch.has_value());
    model::PermissionBound stored;
    if (berrors::Error err = enforceWrite(ctx, accountRef, objectRef, ifMatch, read, stored)) {
      return err;
    }
    if (object.GetPermissionRef() != stored.PermissionRef ||
        object.GetOrganizationRef() != stored.OrganizationRef) {
      if (berrors::Error err = enforce(ctx, ActionUpdate, object, accountRef, objectRef)) {
        return err;
      }
    }
    if (berrors::Error err = matchVersion(accountRef, objectRef, ifMatch, read)) return err;
    auto [matched, err] =
        DBImp->Repository->ReplaceOne(ctx, writeFilter(ifMatch, read, stored), object);
    if (!err && !matched) {
      if (ifMatch) return conflict(accountRef, objectRef, *ifMatch);
      err = berrors::AccessDenied(Collection, ActionUpdate, objectRef);
    }
    if (berrors::Error taken = keyTaken(err, accountRef, objectRef)) return taken;
    if (err) {
      log.Error("Failed to update object",
                {blog::Err(err), blogfields::ObjRef("account_ref", accountRef),
                 blogfields::ObjRef("organization_ref", object.GetOrganizationRef()),
                 blogfields::StorableRef(object)});
      return err;
    }
    log.Debug("Successfully updated object",
              {blogfields::ObjRef("account_ref", accountRef),
               blogfields::ObjRef("organization_ref", object.GetOrganizationRef()),
               blogfields::StorableRef(object),
               blogfields::ObjRef("permission_ref", object.GetPermissionRef())});
    return {};
  }

  // Checks "update" on `objectRef` and applies `patch` to it. A patch that sets
  // "permissionRef" or "organizationRef" also needs "update" under the new references; any
  // other change of those keys or of "_id" is ErrInvalidArg. The patch applies only while
  // the stored object still carries the checked references; otherwise it is refused
  // (access-denied). With `ifMatch`, only while the object is still in that version (see
  // above); otherwise ErrPreconditionFailed. Nothing is written on an error.
  [[nodiscard]] berrors::Error Patch(const bctx::Context& ctx, const bson::ObjectID& accountRef,
                                     const bson::ObjectID& objectRef, const builder::Patch& patch,
                                     const IfMatch& ifMatch = std::nullopt) const {
    return patchOne(ctx, accountRef, objectRef, patch, ifMatch, nullptr);
  }

  // As Patch, and fills `result` with the object as the patch left it, its Version included:
  // the write returns the document after it, in the same round trip (find-and-modify), so
  // the version is that of this write even when another writer follows at once. On an error
  // `result` is left as it was, except when the document the patch left cannot be decoded:
  // the patch was applied, and the error says so.
  [[nodiscard]] berrors::Error Patch(const bctx::Context& ctx, const bson::ObjectID& accountRef,
                                     const bson::ObjectID& objectRef, const builder::Patch& patch,
                                     T& result, const IfMatch& ifMatch = std::nullopt) const {
    return patchOne(ctx, accountRef, objectRef, patch, ifMatch, &result);
  }

  // Applies `patch` to the documents that match `query` and that the account may update, and
  // returns how many were modified (0 with every error). The query itself is narrowed to the
  // allowed objects as they were checked: an "$and" is added to it that holds an "$or" of
  // {"_id": {"$in": identifiers}, "permissionRef": p, "organizationRef": o} per pair of
  // references, so an object moved or deleted since its check is left alone. References
  // change as for Patch; if any allowed object may not be moved, nothing is written.
  //
  // A patch that moves no object, over a query that pins one organization (an equality on
  // "organizationRef"), is decided by the enforcer's decision plan for that organization when
  // it has one: one update of the query AND "organizationRef" AND (for a plan of references)
  // "permissionRef" in them, which the query keeps; no listing and no decision per object. A
  // plan that allows nothing writes nothing and refuses the call (ErrAccessDenied): it says
  // what the account may do in the organization, whatever the organization holds, so the
  // refusal tells nothing of its objects. Decided object by object, a query whose matches are
  // all refused modifies 0 and succeeds, as one that matches nothing: a refusal there would
  // tell the caller that objects it may not see match its query.
  [[nodiscard]] berrors::Result<std::int64_t> PatchMany(const bctx::Context& ctx,
                                                        const bson::ObjectID& accountRef,
                                                        builder::Query& query,
                                                        const builder::Patch& patch) const {
    if (berrors::Error unmade = notMade("PatchMany")) return {0, unmade};
    const blog::Logger& log = DBImp->Logger;
    if (log.Enabled(blog::Level::kDebug)) {
      log.Debug("Attempting to patch many objects", {blogfields::ObjRef("account_ref", accountRef),
                                                     blog::Document("filter", query.BuildQuery())});
    }
    auto [changes, invalid] = InspectRefChanges(patch);
    if (invalid) return {0, invalid};
    // A patch that moves objects is decided object by object, under the new references too.
    if (changes.empty()) {
      auto [plan, plan_err] = planPinned(ctx, ActionUpdate, accountRef, query);
      if (plan_err) return {0, plan_err};
      if (plan && plan->Kind == PlanKind::kDenyAll) {
        return {0, deniedAll(ActionUpdate, accountRef, plan->OrganizationRef)};
      }
      if (plan) {
        // The plan's condition narrows the query as the checked identifiers would.
        const auto allowed = PlannedQuery(repository::Query(), plan->OrganizationRef, *plan);
        query.And({allowed});
        return patchNarrowed(ctx, accountRef, query, patch);
      }
    }
    auto [records, err] = listAllowed(ctx, ActionUpdate, accountRef, query);
    if (err) return {0, err};
    if (records.empty()) return {0, {}};
    for (const model::PermissionBound& record : records) {
      if (berrors::Error move_err = enforceMove(ctx, changes, record, accountRef)) {
        return {0, move_err};
      }
    }
    const auto checked = checkedAlternatives(records);
    query.And({checked});
    return patchNarrowed(ctx, accountRef, query, patch);
  }

  // Checks "delete" and deletes the object, only while it still carries the checked
  // references; otherwise the deletion is refused (access-denied).
  [[nodiscard]] berrors::Error Delete(const bctx::Context& ctx, const bson::ObjectID& accountRef,
                                      const bson::ObjectID& objectRef) const {
    if (berrors::Error unmade = notMade("Delete")) return unmade;
    const blog::Logger& log = DBImp->Logger;
    log.Debug("Attempting to delete object", {blogfields::ObjRef("account_ref", accountRef),
                                              blogfields::ObjRef("object_ref", objectRef)});
    model::PermissionBound stored;
    if (berrors::Error err = enforceObject(ctx, ActionDelete, accountRef, objectRef, &stored)) {
      return err;
    }
    auto [deleted, err] = DBImp->Repository->DeleteOne(ctx, checkedFilter(stored));
    if (!err && !deleted) err = berrors::AccessDenied(Collection, ActionDelete, objectRef);
    if (err) {
      log.Error("Failed to delete object",
                {blog::Err(err), blogfields::ObjRef("account_ref", accountRef),
                 blogfields::ObjRef("object_ref", objectRef)});
      return err;
    }
    log.Debug("Successfully deleted object", {blogfields::ObjRef("account_ref", accountRef),
                                              blogfields::ObjRef("object_ref", objectRef)});
    return {};
  }

  // Checks "delete" and runs the generic store's cascade deleter (which, unless one was
  // installed, deletes nothing and fails with ErrNotImlemented).
  [[nodiscard]] berrors::Error DeleteCascadeAuth(const bctx::Context& ctx,
                                                 const bson::ObjectID& accountRef,
                                                 const bson::ObjectID& objectRef) const {
    if (berrors::Error unmade = notMade("DeleteCascadeAuth")) return unmade;
    if (berrors::Error err = enforceObject(ctx, ActionDelete, accountRef, objectRef)) return err;
    if (berrors::Error err = DBImp->DeleteCascade(ctx, objectRef)) {
      DBImp->Logger.Warn("Failed to delete dependent object", {blog::Err(err)});
      return err;
    }
    return {};
  }

  // The identifiers of the stored objects that match `query` and on which the account may
  // perform `action`, in listing order. A query that pins one organization (an equality on
  // "organizationRef") is decided by the enforcer's decision plan for it when it has one: one
  // listing of the query AND the plan's condition, no decision per object; a plan that allows
  // nothing refuses the call (ErrAccessDenied), as for PatchMany. Decided object by object,
  // refused objects are left out silently, as by any listing.
  [[nodiscard]] berrors::Result<std::vector<bson::ObjectID>> ListIDs(
      const bctx::Context& ctx, const model::Action& action, const bson::ObjectID& accountRef,
      const builder::Query& query) const {
    if (berrors::Error unmade = notMade("ListIDs")) return {{}, unmade};
    auto [plan, plan_err] = planPinned(ctx, action, accountRef, query);
    if (plan_err) return {{}, plan_err};
    if (plan && plan->Kind == PlanKind::kDenyAll) {
      return {{}, deniedAll(action, accountRef, plan->OrganizationRef)};
    }
    if (plan) {
      logListing(accountRef, query);
      auto [ids, list_err] =
          DBImp->Repository->ListIDs(ctx, PlannedQuery(query, plan->OrganizationRef, *plan));
      if (list_err) {
        logListingFailure(list_err, action, accountRef);
        return {{}, list_err};
      }
      return {std::move(ids), {}};
    }
    auto [records, err] = listAllowed(ctx, action, accountRef, query);
    if (err) return {{}, err};
    std::vector<bson::ObjectID> ids;
    ids.reserve(records.size());
    for (const model::PermissionBound& record : records) ids.push_back(record.ID);
    return {std::move(ids), {}};
  }

  // The generic store, without any permission check; for a store that was not made, one whose
  // every operation is ErrStoreNotMade.
  [[nodiscard]] const dbtemplate::DB<T>& Unprotected() const {
    if (!DBImp) return dbtemplate::Unmade<T>();
    return *DBImp;
  }

  // ---- Checks (internal) ----------------------------------------------------------------

  // Decides for an object in hand: success, the access-denied error, or the enforcer's error
  // (whatever its verdict).
  [[nodiscard]] berrors::Error enforce(const bctx::Context& ctx, const model::Action& action,
                                       const model::PermissionBoundStorable& object,
                                       const bson::ObjectID& accountRef,
                                       const bson::ObjectID& objectRef) const {
    if (berrors::Error unmade = notMade("enforce")) return unmade;
    const blog::Logger& log = DBImp->Logger;
    auto [allowed, err] = Enforcer->Enforce(ctx, object.GetPermissionRef(), accountRef,
                                            object.GetOrganizationRef(), objectRef, action);
    if (err) {
      log.Warn("Failed to enforce permission",
               {blog::Err(err), blogfields::ObjRef("permission_ref", object.GetPermissionRef()),
                blogfields::ObjRef("account_ref", accountRef),
                blogfields::ObjRef("organization_ref", object.GetOrganizationRef()),
                blogfields::ObjRef("object_ref", objectRef), blog::String("action", action)});
      return err;
    }
    if (allowed) return {};
    log.Debug("Access denied",
              {blogfields::ObjRef("permission_ref", object.GetPermissionRef()),
               blogfields::ObjRef("account_ref", accountRef),
               blogfields::ObjRef("organization_ref", object.GetOrganizationRef()),
               blogfields::ObjRef("object_ref", objectRef), blog::String("action", action)});
    return berrors::AccessDenied(Collection, action, objectRef);
  }

  // Decides for one stored object named by its identifier, reading at most one projected
  // record; a missing object is refused like a denied one. On success `stored` (when given)
  // receives the stored references.
  [[nodiscard]] berrors::Error enforceObject(const bctx::Context& ctx, const model::Action& action,
                                             const bson::ObjectID& accountRef,
                                             const bson::ObjectID& objectRef,
                                             model::PermissionBound* stored = nullptr) const {
    if (berrors::Error unmade = notMade("enforceObject")) return unmade;
    auto [records, err] =
        listAllowed(ctx, action, accountRef, repository::IDFilter(objectRef), /*one=*/true);
    if (berrors::Error verdict =
            objectVerdict(err, !records.empty(), action, accountRef, objectRef)) {
      return verdict;
    }
    if (stored != nullptr) *stored = std::move(records.front());
    return {};
  }

  // As enforceObject, for an operation that needs the whole object: it is read once, into
  // `read`, and judged by the references that this read found (same entries, errors and
  // outcomes as the projected check).
  [[nodiscard]] berrors::Error enforceRead(const bctx::Context& ctx, const model::Action& action,
                                           const bson::ObjectID& accountRef,
                                           const bson::ObjectID& objectRef,
                                           ObjectRead& read) const {
    if (berrors::Error unmade = notMade("enforceRead")) return unmade;
    const auto query = repository::IDFilter(objectRef);
    logListing(accountRef, query);
    std::vector<model::PermissionBound> records;
    berrors::Error err = DBImp->Repository->FindOneByFilter(ctx, query, read);
    if (!err) {
      records.push_back(read.Refs());
    } else if (berrors::Is(err, berrors::ErrNoData)) {
      err = {};  // no such object: nothing to decide on
    } else {
      logListingFailure(err, action, accountRef);
    }
    bool allowed = false;
    if (!err) {
      auto decided = allowedOf(ctx, action, accountRef, std::move(records));
      err = std::move(decided.err);
      allowed = !decided.value.empty();
    }
    return objectVerdict(err, allowed, action, accountRef, objectRef);
  }

 protected:
  // ErrStoreNotMade naming `operation` when the store lacks a part it needs; success otherwise.
  [[nodiscard]] berrors::Error notMade(std::string_view operation) const {
    if (DBImp && DBImp->Repository && Enforcer) return {};
    return berrors::StoreNotMade(operation);
  }

 private:
  // The checked decision plan for `query`, when it pins one organization and the enforcer
  // plans for it (a plan of kind other than kPerObject); nothing otherwise, and the caller
  // decides object by object. A planning error, or a plan that cannot be trusted, fails the
  // call (see CheckedPlan).
  [[nodiscard]] berrors::Result<std::optional<DecisionPlan>> planPinned(
      const bctx::Context& ctx, const model::Action& action, const bson::ObjectID& accountRef,
      const builder::Query& query) const {
    // A query the repository refuses is refused on the per-object path, unplanned.
    if (query.Err()) return {std::nullopt, {}};
    const std::optional<bson::ObjectID> org = PinnedOrganization(query.BuildQuery());
    if (!org) return {std::nullopt, {}};
    auto [plan, err] = CheckedPlan(
        ctx, *Enforcer, accountRef, *org, action, *DBImp->Repository,
        [&](std::string_view message, const berrors::Error& warning) {
          DBImp->Logger.Warn(
              message, {blog::Err(warning), blogfields::ObjRef("account_ref", accountRef),
                        blogfields::ObjRef("organization_ref", *org),
                        blog::String("collection", Collection), blog::String("action", action)});
        });
    if (err) return {std::nullopt, err};
    if (plan.Kind == PlanKind::kPerObject) return {std::nullopt, {}};
    return {std::move(plan), {}};
  }

  // Patch, filling `result` (when not null) with the object as the patch left it.
  [[nodiscard]] berrors::Error patchOne(const bctx::Context& ctx, const bson::ObjectID& accountRef,
                                        const bson::ObjectID& objectRef,
                                        const builder::Patch& patch, const IfMatch& ifMatch,
                                        T* result) const {
    if (berrors::Error unmade = notMade("Patch")) return unmade;
    const blog::Logger& log = DBImp->Logger;
    log.Debug("Attempting to patch object", {blogfields::ObjRef("account_ref", accountRef),
                                             blogfields::ObjRef("object_ref", objectRef)});
    auto [changes, invalid] = InspectRefChanges(patch);
    if (invalid) return invalid;
    if (berrors::Error refused = checkPrecondition(ifMatch)) return refused;
    if (ifMatch && ConditionalWritesRefused) return ConditionalWritesRefused;
    model::PermissionBound current;
    ObjectRead read(current, /*keepDocument=*/ifMatch.has_value());
    model::PermissionBound stored;
    if (berrors::Error err = enforceWrite(ctx, accountRef, objectRef, ifMatch, read, stored)) {
      return err;
    }
    if (berrors::Error err = enforceMove(ctx, changes, stored, accountRef)) return err;
    if (berrors::Error err = matchVersion(accountRef, objectRef, ifMatch, read)) return err;
    const auto filter = writeFilter(ifMatch, read, stored);
    berrors::Result<bool> written;
    if (result == nullptr) {
      written = DBImp->Repository->PatchOne(ctx, filter, patch);
    } else {
      T after;
      written = DBImp->Repository->PatchOneAndGet(ctx, filter, patch, after);
      if (written.value && !written.err) *result = std::move(after);
    }
    const bool matched = written.value;
    berrors::Error err = std::move(written.err);
    if (!err && !matched) {
      if (ifMatch) return conflict(accountRef, objectRef, *ifMatch);
      err = berrors::AccessDenied(Collection, ActionUpdate, objectRef);
    }
    if (berrors::Error taken = keyTaken(err, accountRef, objectRef)) return taken;
    if (err) {
      log.Error("Failed to patch object",
                {blog::Err(err), blogfields::ObjRef("account_ref", accountRef),
                 blogfields::ObjRef("object_ref", objectRef)});
      return err;
    }
    log.Debug("Successfully patched object", {blogfields::ObjRef("account_ref", accountRef),
                                              blogfields::ObjRef("object_ref", objectRef)});
    return {};
  }

  // After a create refused with the duplicate key `dup`: whether an object with the
  // identifier of `object` is stored with the same content. If so, `object` becomes it and the
  // answer is true. If one is stored with other content, `dup`. If none is, the key taken is
  // another unique one: UniqueKeyTaken, or `dup` without one. Nothing of a stored object reaches
  // the caller unless it is the caller's own content. A read that could not be made for an
  // outage gives its error: a repeat of the create settles it.
  [[nodiscard]] berrors::Result<bool> settleDuplicate(const bctx::Context& ctx, T& object,
                                                      const berrors::Error& dup) const {
    T stored;
    ObjectRead read(stored, /*keepDocument=*/true);
    const berrors::Error err =
        DBImp->Repository->FindOneByFilter(ctx, repository::IDFilter(*object.GetID()), read);
    if (berrors::Is(err, berrors::ErrNoData)) return {false, UniqueKeyTaken ? UniqueKeyTaken : dup};
    if (err) return {false, IsOutage(err) ? err : dup};
    if (read.RecordErr()) return {false, dup};
    auto [sent, refused] = repository::StoredDocument(object);
    if (refused || !SameContent(read.Document(), sent)) return {false, dup};
    object = std::move(stored);
    return {true, {}};
  }

  // Whether `err` is the store's error for a taken unique key.
  [[nodiscard]] bool isKeyTaken(const berrors::Error& err) const {
    return err && UniqueKeyTaken && err == UniqueKeyTaken;
  }

  // UniqueKeyTaken when a write of the object `objectRef` (nil for many) failed with a
  // duplicate key and the store has that error; empty otherwise. An update cannot duplicate
  // an identifier, so its duplicate key is always another unique key's. Logged at debug: a
  // taken key is the caller's to resolve, not a failure of the store.
  [[nodiscard]] berrors::Error keyTaken(const berrors::Error& err, const bson::ObjectID& accountRef,
                                        const bson::ObjectID& objectRef) const {
    if (!UniqueKeyTaken || !mongo::IsDuplicateKey(err)) return {};
    DBImp->Logger.Debug("Unique key taken", {blogfields::ObjRef("account_ref", accountRef),
                                             blogfields::ObjRef("object_ref", objectRef),
                                             blog::String("collection", Collection)});
    return UniqueKeyTaken;
  }

  // The refusal of a call over one organization whose decision plan allows nothing.
  [[nodiscard]] berrors::Error deniedAll(const model::Action& action,
                                         const bson::ObjectID& accountRef,
                                         const bson::ObjectID& organizationRef) const {
    DBImp->Logger.Debug("Access denied",
                        {blogfields::ObjRef("account_ref", accountRef),
                         blogfields::ObjRef("organization_ref", organizationRef),
                         blog::String("collection", Collection), blog::String("action", action)});
    return berrors::AccessDenied(Collection, action, bson::NilObjectID);
  }

  // The write of PatchMany, once `query` is narrowed to what the account may update.
  [[nodiscard]] berrors::Result<std::int64_t> patchNarrowed(const bctx::Context& ctx,
                                                            const bson::ObjectID& accountRef,
                                                            const builder::Query& query,
                                                            const builder::Patch& patch) const {
    const blog::Logger& log = DBImp->Logger;
    auto [modified, patch_err] = DBImp->Repository->PatchMany(ctx, query, patch);
    if (berrors::Error taken = keyTaken(patch_err, accountRef, bson::NilObjectID)) {
      return {0, taken};
    }
    if (patch_err) {
      log.Error("Failed to patch many objects",
                {blog::Err(patch_err), blogfields::ObjRef("account_ref", accountRef)});
      return {0, patch_err};
    }
    log.Debug("Successfully patched many objects", {blogfields::ObjRef("account_ref", accountRef),
                                                    blog::Int("modified_count", modified)});
    return {modified, {}};
  }

  // The check of "update" on `objectRef` before a single-object write; `stored` receives the
  // stored references. With a precondition, the whole object is read into `read` (for its
  // version and the write's filter); without one, only the projected references.
  [[nodiscard]] berrors::Error enforceWrite(const bctx::Context& ctx,
                                            const bson::ObjectID& accountRef,
                                            const bson::ObjectID& objectRef, const IfMatch& ifMatch,
                                            ObjectRead& read,
                                            model::PermissionBound& stored) const {
    if (!ifMatch) return enforceObject(ctx, ActionUpdate, accountRef, objectRef, &stored);
    if (berrors::Error err = enforceRead(ctx, ActionUpdate, accountRef, objectRef, read)) {
      return err;
    }
    stored = read.Refs();
    return {};
  }

  // ErrDataConflict when a precondition names another version than the one `read` found.
  [[nodiscard]] berrors::Error matchVersion(const bson::ObjectID& accountRef,
                                            const bson::ObjectID& objectRef, const IfMatch& ifMatch,
                                            const ObjectRead& read) const {
    if (!ifMatch || read.Version() == *ifMatch) return {};
    return conflict(accountRef, objectRef, *ifMatch);
  }

  // The filter of a single-object write: the checked references, or with a precondition the
  // whole document as read.
  [[nodiscard]] static builderimp::QueryImp writeFilter(const IfMatch& ifMatch,
                                                        const ObjectRead& read,
                                                        const model::PermissionBound& stored) {
    if (!ifMatch) return checkedFilter(stored);
    static const std::vector<std::string> keys = T::BsonSchema().Keys();
    return unchangedFilter(read, keys);
  }

  // The failure of a write whose precondition no longer holds: a conflict, not a storage
  // failure, so it is logged at debug.
  [[nodiscard]] berrors::Error conflict(const bson::ObjectID& accountRef,
                                        const bson::ObjectID& objectRef,
                                        const storable::Version& ifMatch) const {
    DBImp->Logger.Debug(
        "Object changed since it was read",
        {blogfields::ObjRef("account_ref", accountRef), blogfields::ObjRef("object_ref", objectRef),
         blog::String("version", ifMatch.Hex())});
    return changedSince(Collection, objectRef, ifMatch);
  }

  // The permission records behind ListIDs: those matching `query` on which the account may
  // perform `action`, in listing order. An access-denied verdict leaves a record out; any
  // other enforcer error ends the listing. `one` reads at most one record, for a check of one
  // object.
  [[nodiscard]] berrors::Result<std::vector<model::PermissionBound>> listAllowed(
      const bctx::Context& ctx, const model::Action& action, const bson::ObjectID& accountRef,
      const builder::Query& query, bool one = false) const {
    logListing(accountRef, query);
    auto [records, err] = one ? DBImp->Repository->ListPermissionBoundByID(
                                    ctx, query, repository::IDRange{std::nullopt, 1})
                              : DBImp->ListPermissionBound(ctx, query);
    if (err) {
      logListingFailure(err, action, accountRef);
      return {{}, err};
    }
    return allowedOf(ctx, action, accountRef, std::move(records));
  }

  // Asks the enforcer about each listed record in turn and keeps the allowed ones.
  [[nodiscard]] berrors::Result<std::vector<model::PermissionBound>> allowedOf(
      const bctx::Context& ctx, const model::Action& action, const bson::ObjectID& accountRef,
      std::vector<model::PermissionBound> records) const {
    const blog::Logger& log = DBImp->Logger;
    const std::size_t fetched = records.size();
    std::vector<model::PermissionBound> allowed;
    allowed.reserve(fetched);
    for (model::PermissionBound& record : records) {
      berrors::Error check = enforce(ctx, action, record, accountRef, record.ID);
      if (!check) {
        allowed.push_back(std::move(record));
        continue;
      }
      if (berrors::Is(check, berrors::ErrAccessDenied)) continue;
      log.Error(
          "Error while enforcing read permission",
          {blog::Err(check), blogfields::ObjRef("permission_ref", record.PermissionRef),
           blog::String("action", action), blogfields::ObjRef("account_ref", accountRef),
           blogfields::ObjRef("organization_ref", record.OrganizationRef),
           blogfields::ObjRef("object_ref", record.ID), blog::String("collection", Collection)});
      return {{}, check};
    }
    log.Debug("Successfully enforced read permission on IDs",
              {blog::Int("fetched_count", static_cast<std::int64_t>(fetched)),
               blog::Int("allowed_count", static_cast<std::int64_t>(allowed.size())),
               blogfields::ObjRef("account_ref", accountRef),
               blog::String("collection", Collection), blog::String("action", action)});
    return {std::move(allowed), {}};
  }

  void logListing(const bson::ObjectID& accountRef, const builder::Query& query) const {
    const blog::Logger& log = DBImp->Logger;
    if (log.Enabled(blog::Level::kDebug)) {
      log.Debug("Attempting to list object IDs", {blogfields::ObjRef("account_ref", accountRef),
                                                  blog::String("collection", Collection),
                                                  blog::Document("filter", query.BuildQuery())});
    }
  }

  void logListingFailure(const berrors::Error& err, const model::Action& action,
                         const bson::ObjectID& accountRef) const {
    DBImp->Logger.Error("Failed to list object IDs",
                        {blog::Err(err), blogfields::ObjRef("account_ref", accountRef),
                         blog::String("collection", Collection), blog::String("action", action)});
  }

  // The outcome of a check of one object: the listing's or enforcer's error `err`, else
  // success when the object was allowed, else the access-denied error.
  [[nodiscard]] berrors::Error objectVerdict(const berrors::Error& err, bool allowed,
                                             const model::Action& action,
                                             const bson::ObjectID& accountRef,
                                             const bson::ObjectID& objectRef) const {
    const blog::Logger& log = DBImp->Logger;
    if (err) {
      internal::logCheckFailure(log, err, accountRef, objectRef, action);
      return err;
    }
    if (allowed) return {};
    log.Debug("Access denied", {blogfields::ObjRef("account_ref", accountRef),
                                blogfields::ObjRef("object_ref", objectRef)});
    return berrors::AccessDenied(Collection, action, objectRef);
  }

  // The condition that restates the checks of many objects: an "$or" of one
  // {"_id": {"$in": identifiers}, "permissionRef": p, "organizationRef": o} per distinct pair
  // of references, in the order the pairs were first listed.
  [[nodiscard]] static builderimp::QueryImp checkedAlternatives(
      const std::vector<model::PermissionBound>& records) {
    std::map<std::pair<bson::ObjectID, bson::ObjectID>, std::size_t> index;
    std::vector<std::vector<bson::Value>> ids;
    std::vector<const model::PermissionBound*> pairs;
    for (const model::PermissionBound& record : records) {
      const auto [it, added] =
          index.try_emplace({record.PermissionRef, record.OrganizationRef}, pairs.size());
      if (added) {
        pairs.push_back(&record);
        ids.emplace_back();
      }
      ids[it->second].emplace_back(record.ID);
    }
    std::vector<builderimp::QueryImp> groups(pairs.size());
    std::vector<const builder::Query*> alternatives;
    alternatives.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
      groups[i]
          .In(repository::IDField(), std::move(ids[i]))
          .FilterByField(repository::Field("permissionRef"), pairs[i]->PermissionRef)
          .FilterByField(repository::OrgField(), pairs[i]->OrganizationRef);
      alternatives.push_back(&groups[i]);
    }
    auto query = repository::Query();
    query.Or(alternatives);
    return query;
  }
  // When a patch moves `stored` to other references, the account must also be allowed to
  // update it under the new ones.
  [[nodiscard]] berrors::Error enforceMove(const bctx::Context& ctx, const RefChanges& changes,
                                           const model::PermissionBound& stored,
                                           const bson::ObjectID& accountRef) const {
    model::PermissionBound moved = stored;
    if (changes.permissionRef) moved.PermissionRef = *changes.permissionRef;
    if (changes.organizationRef) moved.OrganizationRef = *changes.organizationRef;
    if (moved.PermissionRef == stored.PermissionRef &&
        moved.OrganizationRef == stored.OrganizationRef) {
      return {};
    }
    return enforce(ctx, ActionUpdate, moved, accountRef, stored.ID);
  }
};

// The indexes that a protected store's queries need, in the order they are requested:
//   {organizationRef: 1}                        an organization's objects (All);
//   {organizationRef: 1, _id: 1}                an organization's objects in identifier order,
//                                               from a cursor on (the listings decided object
//                                               by object, and planned listings that allow all);
//   {organizationRef: 1, permissionRef: 1, _id: 1}
//                                               the permission references present in an
//                                               organization (one entry per reference), and a
//                                               planned listing of the objects under some of
//                                               them, in identifier order, and its count.
// Single objects are read and written by "_id", through the collection's own index.
[[nodiscard]] inline std::vector<repository::Definition> ProtectedIndexes() {
  const auto index = [](std::vector<std::string> fields) {
    repository::Definition def;
    for (std::string& field : fields) def.Keys.push_back({std::move(field), 1, ""});
    return def;
  };
  return {index({"organizationRef"}), index({"organizationRef", "_id"}),
          index({"organizationRef", "permissionRef", "_id"})};
}

// Builds the protected store for `collection` over `db`, logging through the child
// "protected" of `l`: fetches the collection's built-in policy from `pdb` (its identifier
// becomes the store's PermissionRef) and makes sure of the indexes of ProtectedIndexes.
// Every step is bounded by `ctx`, index requests included. Returns a complete store or, with
// the policy store's or an index's error, none.
template <class T>
requires std::derived_from<T, model::PermissionBoundStorable>
[[nodiscard]] berrors::Result<ProtectedDBImp<T>> CreateDBImp(
    const bctx::Context& ctx, const blog::Logger& l, const policy::DB& pdb,
    const std::shared_ptr<const Enforcer>& enforcer, std::string_view collection,
    const mongo::Database& db) {
  const blog::Logger log = l.Named("protected");
  model::PolicyDescription policy;
  if (berrors::Error err = pdb.GetBuiltInPolicy(ctx, collection, policy)) {
    log.Warn("Failed to fetch policy description",
             {blog::Err(err), blog::String("resource_type", std::string(collection))});
    return {{}, err};
  }
  ProtectedDBImp<T> store(
      std::make_shared<dbtemplate::DBImp<T>>(dbtemplate::Create<T>(log, collection, db)), enforcer,
      policy.ID, std::string(collection));
  for (const repository::Definition& index : ProtectedIndexes()) {
    if (berrors::Error err = store.DBImp->Repository->CreateIndex(ctx, index)) {
      log.Warn("Failed to create index",
               {blog::Err(err), blog::String("resource_type", std::string(collection))});
      return {{}, err};
    }
  }
  return {std::move(store), {}};
}

}  // namespace tagstore::auth

#endif  // API_PKG_AUTH_DBIMP_H_
