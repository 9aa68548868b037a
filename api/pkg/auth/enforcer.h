// Enforcer: the access-decision component, and the actions it decides on.
#ifndef API_PKG_AUTH_ENFORCER_H_
#define API_PKG_AUTH_ENFORCER_H_

#include <functional>
#include <span>
#include <unordered_map>
#include <utility>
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

// How a listing may decide, at once, which objects of one organization an account may act on.
enum class PlanKind {
  kPerObject,            // no plan: every object is decided on its own (the default)
  kAllowAll,             // every object of the organization is allowed
  kDenyAll,              // no object of the organization is allowed
  kAllowPermissionRefs,  // exactly the objects whose permissionRef is in PermissionRefs
};

// An enforcer's answer to "which objects of this organization may the account act on", which
// a listing turns into its database query, so that a page costs one page of work on the
// server and no decision per object.
struct DecisionPlan {
  PlanKind Kind = PlanKind::kPerObject;
  // The organization the plan is made for; a listing refuses a plan for another one.
  bson::ObjectID OrganizationRef;
  // kAllowPermissionRefs: the allowed references (empty: none is allowed).
  std::vector<bson::ObjectID> PermissionRefs;

  [[nodiscard]] static DecisionPlan PerObject() { return {}; }
  [[nodiscard]] static DecisionPlan AllowAll(const bson::ObjectID& organizationRef) {
    return {PlanKind::kAllowAll, organizationRef, {}};
  }
  [[nodiscard]] static DecisionPlan DenyAll(const bson::ObjectID& organizationRef) {
    return {PlanKind::kDenyAll, organizationRef, {}};
  }
  [[nodiscard]] static DecisionPlan AllowPermissionRefs(const bson::ObjectID& organizationRef,
                                                        std::vector<bson::ObjectID> refs) {
    return {PlanKind::kAllowPermissionRefs, organizationRef, std::move(refs)};
  }
};

// What a listing asks a plan for. `PresentPermissionRefs` reads, on its first call, the
// permission references that the organization's stored objects carry (a superset of those in
// the listing's selection; one round trip, served by an index); an enforcer that can answer
// without them never calls it and saves the round trip. It is valid only during the
// PlanDecisions call and, like the rest of the call, runs on the caller's thread.
struct PlanRequest {
  bson::ObjectID AccountRef;
  bson::ObjectID OrganizationRef;
  model::Action Action;
  std::function<berrors::Result<std::vector<bson::ObjectID>>()> PresentPermissionRefs;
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

  // Optional: a decision plan for a whole listing (see DecisionPlan). The default answers
  // kPerObject, and the listing decides object by object through EnforceBatch, as an enforcer
  // that does not implement this expects.
  //
  // An enforcer may answer with another kind only when its decisions about the objects of
  // `request.OrganizationRef` depend on nothing but the account, the action, the object's
  // permissionRef and its organizationRef: never on the object's identifier or other fields.
  // The plan must then allow exactly the objects that Enforce and EnforceBatch would allow.
  // An error fails the listing with that error; it is never taken for a wider plan. A plan
  // made for another organization is refused.
  [[nodiscard]] virtual berrors::Result<DecisionPlan> PlanDecisions(
      const bctx::Context& /*ctx*/, const PlanRequest& /*request*/) const {
    return {DecisionPlan::PerObject(), {}};
  }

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
