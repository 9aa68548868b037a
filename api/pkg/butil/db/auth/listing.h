// The pieces that the protected listings share: their log entries, the decision plan of a
// listing, and the query that a plan makes of a listing's selection.
#ifndef API_PKG_BUTIL_DB_AUTH_LISTING_H_
#define API_PKG_BUTIL_DB_AUTH_LISTING_H_

#include <string_view>

#include "api/pkg/auth/enforcer.h"
#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/query.h"
#include "api/pkg/db/repository/builder/query.h"
#include "api/pkg/db/repository/repository.h"
#include "api/pkg/model/auth.h"
#include "api/pkg/mongo/bson/objectid.h"

namespace tagstore::butil::db::auth {

// The entries of one listing call, each with the fields error, account_ref, organization_ref
// and action, in that order.
class ListingLog {
 public:
  ListingLog(const blog::Logger& logger, const bson::ObjectID& accountRef,
             const bson::ObjectID& organizationRef, const model::Action& action)
      : logger_(logger),
        accountRef_(accountRef),
        organizationRef_(organizationRef),
        action_(action) {}

  void operator()(blog::Level level, std::string_view message, const berrors::Error& err) const;

  // The debug entry "No matching IDs found" for a listing that reports absence (ErrNoData),
  // else the warning "Failed to fetch object IDs".
  void ListingFailed(const berrors::Error& err) const;

 private:
  const blog::Logger& logger_;
  const bson::ObjectID& accountRef_;
  const bson::ObjectID& organizationRef_;
  const model::Action& action_;
};

// Asks `enforcer` for the decision plan of a listing of `organizationRef`'s objects, and
// checks it. The permission references present are read from `repo` (a distinct of
// "permissionRef" among the organization's objects) only if the enforcer asks for them.
//
// Returns the plan, with the references of a kAllowPermissionRefs plan sorted and unique (and
// a plan that allows none made kDenyAll), or:
//  - the enforcer's error, unchanged, after the warning "Failed to plan object decisions";
//  - an error that wraps ErrAccessDenied for a plan made for another organization or of an
//    unknown kind, after the warning "Refused a decision plan". No plan is ever widened.
[[nodiscard]] berrors::Result<::tagstore::auth::DecisionPlan> PlanListing(
    const bctx::Context& ctx, const ListingLog& log, const bson::ObjectID& accountRef,
    const bson::ObjectID& organizationRef, const model::Action& action,
    const ::tagstore::auth::Enforcer& enforcer, const repository::Repository& repo);

// The objects that a plan allows among `selection`: `selection` AND "organizationRef" equal to
// `organizationRef` AND, for kAllowPermissionRefs, "permissionRef" in the plan's references.
// The plan holds for that organization only, so its condition is always added. Not for
// kPerObject or kDenyAll plans.
[[nodiscard]] builderimp::QueryImp PlannedQuery(const builder::Query& selection,
                                                const bson::ObjectID& organizationRef,
                                                const ::tagstore::auth::DecisionPlan& plan);

}  // namespace tagstore::butil::db::auth

#endif  // API_PKG_BUTIL_DB_AUTH_LISTING_H_
