/*
 * Gives the protected listings one form of log entry and one way to obtain a decision plan.
 * ListingLog puts the same four fields on each entry, and PlanListing lends it to CheckedPlan as a
 * callback, so that warnings raised while planning carry the listing's account, organization and
 * action.
 */
#include "api/pkg/butil/db/auth/listing.h"

#include "api/pkg/butil/blogfields/object.h"
#include "api/pkg/db/repository/builders.h"

namespace tagstore::butil::db::auth {

using ::tagstore::auth::DecisionPlan;

void ListingLog::operator()(blog::Level level, std::string_view message,
                            const berrors::Error& err) const {
  // The logger, identifiers and action are references taken at construction, so the caller's
  // objects must outlive this one.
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
  return ::tagstore::auth::CheckedPlan(ctx, enforcer, accountRef, organizationRef, action, repo,
                                       [&](std::string_view message, const berrors::Error& err) {
                                         // The callback receives no level, so whatever CheckedPlan
                                         // reports is logged as a warning.
                                         log(blog::Level::kWarn, message, err);
                                       });
}

}  // namespace tagstore::butil::db::auth
