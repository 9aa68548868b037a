// The pieces that the protected listings share: their log entries, the decision plan of a
// listing, and the query that a plan makes of a listing's selection.
#ifndef API_PKG_BUTIL_DB_AUTH_LISTING_H_
#define API_PKG_BUTIL_DB_AUTH_LISTING_H_

#include <string_view>

#include "api/pkg/auth/enforcer.h"
#include "api/pkg/auth/plan.h"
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

// Asks `enforcer` for the decision plan of a listing of `organizationRef`'s objects and checks
// it (see auth::CheckedPlan), logging its warnings as this listing's entries.
[[nodiscard]] berrors::Result<::tagstore::auth::DecisionPlan> PlanListing(
    const bctx::Context& ctx, const ListingLog& log, const bson::ObjectID& accountRef,
    const bson::ObjectID& organizationRef, const model::Action& action,
    const ::tagstore::auth::Enforcer& enforcer, const repository::Repository& repo);

using ::tagstore::auth::PlannedQuery;

}  // namespace tagstore::butil::db::auth

#endif  // API_PKG_BUTIL_DB_AUTH_LISTING_H_
