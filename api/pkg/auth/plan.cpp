/*
 * Obtains an enforcer's decision plan, turns it into a query condition, and works out which
 * organization a filter is confined to. CheckedPlan brings a plan into a normal form or refuses
 * it; PlannedQuery relies on that result and does not check the plan again. PinnedOrganization
 * stands apart from both and walks a filter's BSON, gathering what it finds in a Pin.
 */
#include "api/pkg/auth/plan.h"

#include <bson/bson.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "api/pkg/db/repository/builders.h"
#include "api/pkg/mongo/bson/codec.h"

namespace tagstore::auth {
namespace {

// The organizations that the equalities on "organizationRef" of a filter name: none, one, or
// a contradiction.
struct Pin {
  std::optional<bson::ObjectID> id;
  bool conflict = false;

  void Add(const bson::ObjectID& found) {
    // The flag is never cleared: equalities on A, B and A again end with `id` at A and still count
    // as a contradiction.
    if (id && *id != found) conflict = true;
    id = found;
  }
};

// Descends only into "$and", whose branches must all hold; a branch of "$or" need not, so it
// proves nothing.
void CollectPins(const bson_t* filter, Pin& pin) {
  bson_iter_t it;
  if (!bson_iter_init(&it, filter)) return;
  while (bson_iter_next(&it)) {
    const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (key == "organizationRef") {
      if (BSON_ITER_HOLDS_OID(&it)) {
        pin.Add(bson::FromOid(*bson_iter_oid(&it)));
      } else if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
        bson_iter_t eq;
        // bson_iter_find leaves `eq` on the "$eq" element, so the type test judges its value.
        if (bson_iter_recurse(&it, &eq) && bson_iter_find(&eq, "$eq") && BSON_ITER_HOLDS_OID(&eq)) {
          pin.Add(bson::FromOid(*bson_iter_oid(&eq)));
        }
      }
    } else if (key == "$and" && BSON_ITER_HOLDS_ARRAY(&it)) {
      bson_iter_t branch;
      if (!bson_iter_recurse(&it, &branch)) continue;
      while (bson_iter_next(&branch)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&branch)) continue;
        std::uint32_t len = 0;
        const std::uint8_t* data = nullptr;
        bson_iter_document(&branch, &len, &data);
        // `sub` borrows the filter's bytes: it needs no bson_destroy and must not outlive them.
        bson_t sub;
        if (bson_init_static(&sub, data, len)) CollectPins(&sub, pin);
      }
    }
  }
}

}  // namespace

berrors::Result<DecisionPlan> CheckedPlan(const bctx::Context& ctx, const Enforcer& enforcer,
                                          const bson::ObjectID& accountRef,
                                          const bson::ObjectID& organizationRef,
                                          const model::Action& action,
                                          const repository::Repository& repo,
                                          const PlanWarning& warn) {
  // Read once, on the enforcer's first call, and only then.
  std::optional<berrors::Result<std::vector<bson::ObjectID>>> present;
  // The callback captures locals by reference, so it must not be called after this function
  // returns.
  PlanRequest request{
      accountRef, organizationRef, action, [&]() -> berrors::Result<std::vector<bson::ObjectID>> {
        // A failed read is kept too, so asking again repeats its error without another query.
        if (!present) {
          present = repo.DistinctIDs(ctx, "permissionRef", repository::OrgFilter(organizationRef));
        }
        return *present;
      }};
  auto [plan, err] = enforcer.PlanDecisions(ctx, request);
  if (err) {
    warn("Failed to plan object decisions", err);
    return {{}, err};
  }
  const auto refuse = [&](const std::string& why) -> berrors::Result<DecisionPlan> {
    berrors::Error refused = berrors::Error::Wrap(berrors::ErrAccessDenied, why);
    warn("Refused a decision plan", refused);
    return {{}, refused};
  };
  // PerObject() names no organization, so that kind returns before the organization is compared.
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
  // std::unique drops only neighbours, hence the sort: B, A, B becomes A, B, B and then A, B.
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  if (refs.empty()) return {DecisionPlan::DenyAll(organizationRef), {}};
  return {std::move(plan), {}};
}

builderimp::QueryImp PlannedQuery(const builder::Query& selection,
                                  const bson::ObjectID& organizationRef, const DecisionPlan& plan) {
  auto query = repository::Query();
  query.And({selection}).FilterByField(repository::OrgField(), organizationRef);
  // A kDenyAll plan would get the same query as kAllowAll here, so callers must handle it
  // beforehand.
  if (plan.Kind == PlanKind::kAllowPermissionRefs) {
    query.In(repository::Field("permissionRef"),
             std::vector<bson::Value>(plan.PermissionRefs.begin(), plan.PermissionRefs.end()));
  }
  return query;
}

std::optional<bson::ObjectID> PinnedOrganization(bson::DocumentView filter) {
  Pin pin;
  CollectPins(filter.get(), pin);
  // After a contradiction `id` still holds the last identifier found, so the flag is tested first.
  if (pin.conflict) return std::nullopt;
  return pin.id;
}

}  // namespace tagstore::auth
