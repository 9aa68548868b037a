// Enforcer: the access-decision component, and the actions it decides on.
#ifndef API_PKG_AUTH_ENFORCER_H_
#define API_PKG_AUTH_ENFORCER_H_

#include <span>
#include <unordered_map>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/model/auth.h"
#include "api/pkg/model/permission.h"
#include "api/pkg/mongo/bson/objectid.h"

namespace tagstore::auth {

inline const model::Action ActionCreate = "create";
inline const model::Action ActionRead = "read";
inline const model::Action ActionUpdate = "update";
inline const model::Action ActionDelete = "delete";

// Decisions per object identifier: true means allowed; a missing entry counts as denied.
using Decisions = std::unordered_map<bson::ObjectID, bool>;

struct Permissions {
  std::vector<model::Role> roles;
  std::vector<model::Permission> permissions;
};

// Implementations live outside this library and must be safe to call from several threads.
class Enforcer {
 public:
  virtual ~Enforcer() = default;

  // May `accountRef` perform `action` on the object `objectRef` of the organization `orgRef`,
  // governed by the policy `permissionRef`? `objectRef` is the nil identifier for an object
  // being created. An error means no decision could be made, whatever the verdict.
  [[nodiscard]] virtual berrors::Result<bool> Enforce(const bctx::Context& ctx,
                                                      const bson::ObjectID& permissionRef,
                                                      const bson::ObjectID& accountRef,
                                                      const bson::ObjectID& orgRef,
                                                      const bson::ObjectID& objectRef,
                                                      const model::Action& action) const = 0;

  // One decision over many listed objects (each carrying its identifier, permission and
  // organization references).
  [[nodiscard]] virtual berrors::Result<Decisions> EnforceBatch(
      const bctx::Context& ctx, std::span<const model::PermissionBound> objectRefs,
      const bson::ObjectID& accountRef, const model::Action& action) const = 0;

  [[nodiscard]] virtual berrors::Result<std::vector<model::Role>> GetRoles(
      const bctx::Context& ctx, const bson::ObjectID& accountRef,
      const bson::ObjectID& organizationRef) const = 0;

  [[nodiscard]] virtual berrors::Result<Permissions> GetPermissions(
      const bctx::Context& ctx, const bson::ObjectID& accountRef,
      const bson::ObjectID& organizationRef) const = 0;

 protected:
  Enforcer() = default;
  Enforcer(const Enforcer&) = default;
  Enforcer& operator=(const Enforcer&) = default;
};

}  // namespace tagstore::auth

#endif  // API_PKG_AUTH_ENFORCER_H_
