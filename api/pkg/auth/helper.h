// Permission checks shared by the protected and archivable stores.
#ifndef API_PKG_AUTH_HELPER_H_
#define API_PKG_AUTH_HELPER_H_

#include <optional>

#include "api/pkg/auth/enforcer.h"
#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/butil/blogfields/object.h"
#include "api/pkg/db/repository/builder/patch.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/db/template/template.h"
#include "api/pkg/model/auth.h"
#include "api/pkg/mongo/bson/objectid.h"

namespace auth {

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
// is set is refused with that error.
[[nodiscard]] berrors::Result<RefChanges> InspectRefChanges(const builder::Patch& patch);

// Decides for one stored object named by its identifier, for code that holds only a generic
// store and an enforcer. A missing object and a refused action both give the access-denied
// error; an enforcer or listing error is returned as it is (after a warning), so a decision
// that could not be made never counts as a permission.
template <class T>
[[nodiscard]] berrors::Error enforceObject(const bctx::Context& ctx, const dbtemplate::DBImp<T>& db,
                                           const Enforcer& enforcer, const model::Action& action,
                                           const bson::ObjectID& accountRef,
                                           const bson::ObjectID& objectRef) {
  const blog::Logger& log = db.Logger;
  auto [records, err] = db.ListPermissionBound(ctx, repository::IDFilter(objectRef));
  if (err) {
    log.Warn("Error occured while checking access rights",
             {blog::Err(err), blogfields::ObjRef("account_ref", accountRef),
              blogfields::ObjRef("object_ref", objectRef), blog::String("action", action)});
    return err;
  }
  if (records.empty()) {
    log.Debug("Access denied", {blogfields::ObjRef("account_ref", accountRef),
                                blogfields::ObjRef("object_ref", objectRef)});
    return berrors::AccessDenied("not set", action, objectRef);
  }
  const model::PermissionBound& record = records.front();
  auto [allowed, enforce_err] = enforcer.Enforce(ctx, record.GetPermissionRef(), accountRef,
                                                 record.GetOrganizationRef(), objectRef, action);
  if (enforce_err) {
    log.Warn("Failed to enforce permission",
             {blog::Err(enforce_err), blogfields::ObjRef("account_ref", accountRef),
              blogfields::ObjRef("object_ref", objectRef), blog::String("action", action)});
    return enforce_err;
  }
  if (allowed) return {};
  log.Info("Permission denied",
           {blogfields::ObjRef("account_ref", accountRef),
            blogfields::ObjRef("object_ref", objectRef), blog::String("action", action)});
  return berrors::AccessDenied(record.Collection(), action, objectRef);
}

}  // namespace auth

#endif  // API_PKG_AUTH_HELPER_H_
