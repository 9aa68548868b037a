#include "api/pkg/butil/db/auth/listing.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/pkg/butil/blogfields/object.h"
#include "api/pkg/db/repository/builders.h"

namespace tagstore::butil::db::auth {

using ::tagstore::auth::DecisionPlan;
using ::tagstore::auth::PlanKind;

void ListingLog::operator()(blog::Level level, std::string_view message,
                            const berrors::Error& err) const {
  logger_.Log(
      level, message,
      {blog::Err(err), blogfields::ObjRef("account_ref", accountRef_),
       blogfields::ObjRef("organization_ref", organizationRef_), blog::String("action", action_)});
}

void ListingLog::ListingFailed(const berrors::Error& err) const {
  if (berrors::Is(err, berrors::ErrNoData)) {
    (*this)(blog::Level::kDebug, "No matching IDs found", err);
  } else {
    (*this)(blog::Level::kWarn, "Failed to fetch object IDs", err);
  }
}

berrors::Result<DecisionPlan> PlanListing(const bctx::Context& ctx, const ListingLog& log,
                                          const bson::ObjectID& accountRef,
                                          const bson::ObjectID& organizationRef,
                                          const model::Action& action,
                                          const ::tagstore::auth::Enforcer& enforcer,
                                          const repository::Repository& repo) {
  // Read once, on the enforcer's first call, and only then.
  std::optional<berrors::Result<std::vector<bson::ObjectID>>> present;
  ::tagstore::auth::PlanRequest request{
      accountRef, organizationRef, action, [&]() -> berrors::Result<std::vector<bson::ObjectID>> {
        if (!present) {
          present = repo.DistinctIDs(ctx, "permissionRef", repository::OrgFilter(organizationRef));
        }
        return *present;
      }};
  auto [plan, err] = enforcer.PlanDecisions(ctx, request);
  if (err) {
    log(blog::Level::kWarn, "Failed to plan object decisions", err);
    return {{}, err};
  }
  const auto refuse = [&](const std::string& why) -> berrors::Result<DecisionPlan> {
    berrors::Error refused = berrors::Error::Wrap(berrors::ErrAccessDenied, why);
    log(blog::Level::kWarn, "Refused a decision plan", refused);
    return {{}, refused};
  };
  switch (plan.Kind) {
    case PlanKind::kPerObject:
      return {DecisionPlan::PerObject(), {}};
    case PlanKind::kAllowAll:
    case PlanKind::kDenyAll:
    case PlanKind::kAllowPermissionRefs:
      break;
    default:
      return refuse("decision plan of an unknown kind");
  }
  if (plan.OrganizationRef != organizationRef) {
    return refuse("decision plan made for organization '" + plan.OrganizationRef.Hex() +
                  "', not for the listed organization '" + organizationRef.Hex() + "'");
  }
  if (plan.Kind != PlanKind::kAllowPermissionRefs) {
    plan.PermissionRefs.clear();
    return {std::move(plan), {}};
  }
  std::vector<bson::ObjectID>& refs = plan.PermissionRefs;
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  if (refs.empty()) return {DecisionPlan::DenyAll(organizationRef), {}};
  return {std::move(plan), {}};
}

builderimp::QueryImp PlannedQuery(const builder::Query& selection,
                                  const bson::ObjectID& organizationRef, const DecisionPlan& plan) {
  auto query = repository::Query();
  query.And({selection}).FilterByField(repository::OrgField(), organizationRef);
  if (plan.Kind == PlanKind::kAllowPermissionRefs) {
    query.In(repository::Field("permissionRef"),
             std::vector<bson::Value>(plan.PermissionRefs.begin(), plan.PermissionRefs.end()));
  }
  return query;
}

}  // namespace tagstore::butil::db::auth
