// Access-control doubles for the benchmarks: an enforcer that allows everything and a policy
// store that only hands out a built-in policy. Both cost next to nothing, so a protected
// listing measures the store's own work and its server round trips.
#ifndef BENCH_DOUBLES_H_
#define BENCH_DOUBLES_H_

#include <span>
#include <string_view>
#include <vector>

#include "api/pkg/auth/enforcer.h"
#include "api/pkg/db/policy/policy.h"

namespace tagstore::bench {

// Allows everything; the batch decision holds one entry per listed object.
class AllowAllEnforcer final : public auth::Enforcer {
 public:
  // The parameters are unnamed and unread, so the answer cannot depend on the identifiers or the
  // action, and no lookup adds to the measured time.
  berrors::Result<bool> Enforce(const bctx::Context&, const bson::ObjectID&, const bson::ObjectID&,
                                const bson::ObjectID&, const bson::ObjectID&,
                                const model::Action&) const override {
    return {true, {}};
  }
  // Work here grows with the listing: 100 objects mean 100 writes into the decisions. An empty
  // span gives empty decisions and no error.
  berrors::Result<auth::Decisions> EnforceBatch(const bctx::Context&,
                                                std::span<const model::PermissionBound> objectRefs,
                                                const bson::ObjectID&,
                                                const model::Action&) const override {
    auth::Decisions decisions;
    // Entries are keyed by the object's identifier, so an object listed twice ends up with one
    // entry. GetID's result is dereferenced without a check: each object passed in must have an
    // identifier.
    for (const model::PermissionBound& object : objectRefs) decisions[*object.GetID()] = true;
    return {std::move(decisions), {}};
  }
  // Succeeds with an empty role list even though Enforce allows everything, so code run against
  // this double must not derive access from roles.
  berrors::Result<std::vector<model::Role>> GetRoles(const bctx::Context&, const bson::ObjectID&,
                                                     const bson::ObjectID&) const override {
    return {};
  }
  berrors::Result<auth::Permissions> GetPermissions(const bctx::Context&, const bson::ObjectID&,
                                                    const bson::ObjectID&) const override {
    return {};
  }
};

// Hands out a fresh built-in policy identifier; stores nothing.
class StubPolicyDB final : public policy::DB {
 public:
  // Ignores the requested name and sets only the ID; the other fields of `policy` stay as the
  // caller passed them. Two calls with the same name give two different identifiers.
  berrors::Error GetBuiltInPolicy(const bctx::Context&, std::string_view,
                                  model::PolicyDescription& policy) const override {
    policy.ID = bson::ObjectID::New();
    return {};
  }
  // Lookups of a single policy report ErrNoData rather than success, so a caller never mistakes
  // its untouched output argument for a policy that was found.
  berrors::Error Get(const bctx::Context&, const bson::ObjectID&,
                     model::PolicyDescription&) const override {
    return berrors::ErrNoData;
  }
  berrors::Error FindOne(const bctx::Context&, const builder::Query&,
                         model::PolicyDescription&) const override {
    return berrors::ErrNoData;
  }
  // Writes report success and drop their input. The description is not modified either, so a
  // caller gets no identifier back from Create, and a later Get still answers ErrNoData.
  berrors::Error Create(const bctx::Context&, model::PolicyDescription&) const override {
    return {};
  }
  berrors::Error Update(const bctx::Context&, model::PolicyDescription&) const override {
    return {};
  }
  berrors::Error Patch(const bctx::Context&, const bson::ObjectID&,
                       const builder::Patch&) const override {
    return {};
  }
  berrors::Error Delete(const bctx::Context&, const bson::ObjectID&) const override { return {}; }
  berrors::Error DeleteMany(const bctx::Context&, const builder::Query&) const override {
    return {};
  }
  berrors::Error DeleteCascade(const bctx::Context&, const bson::ObjectID&) const override {
    return {};
  }
  // Unlike Get and FindOne, the list reads treat "nothing stored" as success: an empty vector and
  // no error.
  berrors::Result<std::vector<model::PolicyDescription>> All(const bctx::Context&,
                                                             const bson::ObjectID&) const override {
    return {};
  }
  berrors::Result<std::vector<model::PolicyDescription>> Policies(
      const bctx::Context&, std::span<const bson::ObjectID>) const override {
    return {};
  }
};

}  // namespace tagstore::bench

#endif  // BENCH_DOUBLES_H_
