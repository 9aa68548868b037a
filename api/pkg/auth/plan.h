// Decision plans in use: asking an enforcer for one, checking it, and turning it into the
// condition of a database query.
#ifndef API_PKG_AUTH_PLAN_H_
#define API_PKG_AUTH_PLAN_H_

#include <functional>
#include <optional>
#include <string_view>

#include "api/pkg/auth/enforcer.h"
#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/query.h"
#include "api/pkg/db/repository/builder/query.h"
#include "api/pkg/db/repository/repository.h"
#include "api/pkg/model/auth.h"
#include "api/pkg/mongo/bson/document.h"
#include "api/pkg/mongo/bson/objectid.h"

namespace tagstore::auth {

// Receives a plan's warnings: "Failed to plan object decisions" with the enforcer's error, and
// "Refused a decision plan" with the refusal.
using PlanWarning = std::function<void(std::string_view message, const berrors::Error& err)>;

// Asks `enforcer` for the decision plan of `action` by `accountRef` on `organizationRef`'s
// objects, and checks it. The permission references present are read from `repo` (a distinct
// of "permissionRef" among the organization's objects) only if the enforcer asks for them.
//
// Returns the plan, with the references of a kAllowPermissionRefs plan sorted and unique (and
// a plan that allows none made kDenyAll), or:
//  - the enforcer's error, unchanged, after the warning "Failed to plan object decisions";
//  - an error that wraps ErrAccessDenied for a plan made for another organization or of an
//    unknown kind, after the warning "Refused a decision plan". No plan is ever widened.
[[nodiscard]] berrors::Result<DecisionPlan> CheckedPlan(
    const bctx::Context& ctx, const Enforcer& enforcer, const bson::ObjectID& accountRef,
    const bson::ObjectID& organizationRef, const model::Action& action,
    const repository::Repository& repo, const PlanWarning& warn);

// The objects that a plan allows among `selection`: `selection` AND "organizationRef" equal to
// `organizationRef` AND, for kAllowPermissionRefs, "permissionRef" in the plan's references.
// The plan holds for that organization only, so its condition is always added. Not for
// kPerObject or kDenyAll plans.
[[nodiscard]] builderimp::QueryImp PlannedQuery(const builder::Query& selection,
                                                const bson::ObjectID& organizationRef,
                                                const DecisionPlan& plan);

// The one organization that every document matching `filter` belongs to, when the filter
// says so by an equality on "organizationRef" at its top level or inside a top-level "$and"
// (at any depth); nothing when it names none, or two different ones.
[[nodiscard]] std::optional<bson::ObjectID> PinnedOrganization(bson::DocumentView filter);

}  // namespace tagstore::auth

#endif  // API_PKG_AUTH_PLAN_H_
