// Test doubles of the access-control components: a scriptable enforcer that records every
// question it is asked, and a policy store that hands out one built-in policy or fails.
// Test-only; not installed.
#ifndef API_PKG_AUTH_TESTING_DOUBLES_H_
#define API_PKG_AUTH_TESTING_DOUBLES_H_

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "api/pkg/auth/enforcer.h"
#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/errors.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/db/policy/policy.h"
#include "api/pkg/model/auth.h"
#include "api/pkg/model/permission.h"
#include "api/pkg/mongo/bson/objectid.h"

namespace tagstore::authtest {

// What the enforcer answers to one question.
enum class Verdict {
  kAllow,         // allowed, no error
  kDeny,          // not allowed, no error
  kFail,          // not allowed, and the failure (EnforcerFailure() unless SetFailure)
  kFailButAllow,  // allowed, and the failure: a decision that could not be made
};

// The default error of kFail and kFailButAllow; a distinct value, so tests can tell it by
// identity.
inline const berrors::Error& EnforcerFailure() {
  static const berrors::Error err = berrors::Error::New("enforcer unavailable");
  return err;
}

// One call of Enforce, its arguments in order.
struct EnforceCall {
  bson::ObjectID permissionRef;
  bson::ObjectID accountRef;
  bson::ObjectID orgRef;
  bson::ObjectID objectRef;
  model::Action action;
};

// An Enforcer whose answers are set per question. A question is decided by the first rule
// that matches it: a rule for the (permissionRef, orgRef) pair the object is judged under,
// then a rule for the object's identifier, then the default (allow). So an object can be
// allowed where it is and refused under the references it would be moved to. EnforceBatch
// applies the same rules to each record. Every call is recorded; thread-safe.
class ScriptedEnforcer final : public auth::Enforcer {
 public:
  void SetDefault(Verdict verdict) {
    std::lock_guard lock(mu_);
    default_ = verdict;
  }
  void SetObject(const bson::ObjectID& objectRef, Verdict verdict) {
    std::lock_guard lock(mu_);
    objects_[objectRef] = verdict;
  }
  void SetScope(const bson::ObjectID& permissionRef, const bson::ObjectID& orgRef,
                Verdict verdict) {
    std::lock_guard lock(mu_);
    scopes_[{permissionRef, orgRef}] = verdict;
  }
  // The error of kFail and kFailButAllow from now on (an enforcer that ran out of time, say).
  void SetFailure(berrors::Error failure) {
    std::lock_guard lock(mu_);
    failure_ = std::move(failure);
  }
  // Runs `hook` inside each Enforce call, before the answer is returned (without the lock:
  // the hook may use the database).
  void SetHook(std::function<void(const EnforceCall&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  [[nodiscard]] std::vector<EnforceCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The records of each EnforceBatch call, by identifier.
  [[nodiscard]] std::vector<std::vector<bson::ObjectID>> BatchCalls() const {
    std::lock_guard lock(mu_);
    return batch_calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
    batch_calls_.clear();
  }

  berrors::Result<bool> Enforce(const bctx::Context& /*ctx*/, const bson::ObjectID& permissionRef,
                                const bson::ObjectID& accountRef, const bson::ObjectID& orgRef,
                                const bson::ObjectID& objectRef,
                                const model::Action& action) const override {
    EnforceCall call{permissionRef, accountRef, orgRef, objectRef, action};
    std::function<void(const EnforceCall&)> hook;
    Verdict verdict;
    berrors::Error failure;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      hook = hook_;
      verdict = decide(permissionRef, orgRef, objectRef);
      failure = failure_;
    }
    if (hook) hook(call);
    switch (verdict) {
      case Verdict::kAllow:
        return {true, {}};
      case Verdict::kDeny:
        return {false, {}};
      case Verdict::kFail:
        return {false, failure};
      case Verdict::kFailButAllow:
        return {true, failure};
    }
    return {false, {}};
  }

  berrors::Result<auth::Decisions> EnforceBatch(const bctx::Context& /*ctx*/,
                                                std::span<const model::PermissionBound> objectRefs,
                                                const bson::ObjectID& /*accountRef*/,
                                                const model::Action& /*action*/) const override {
    std::lock_guard lock(mu_);
    std::vector<bson::ObjectID> ids;
    auth::Decisions decisions;
    bool failed = false;
    for (const model::PermissionBound& object : objectRefs) {
      ids.push_back(object.ID);
      const Verdict verdict = decide(object.PermissionRef, object.OrganizationRef, object.ID);
      failed = failed || verdict == Verdict::kFail || verdict == Verdict::kFailButAllow;
      decisions[object.ID] = verdict == Verdict::kAllow;
    }
    batch_calls_.push_back(std::move(ids));
    if (failed) return {{}, failure_};
    return {std::move(decisions), {}};
  }

  berrors::Result<std::vector<model::Role>> GetRoles(
      const bctx::Context& /*ctx*/, const bson::ObjectID& /*accountRef*/,
      const bson::ObjectID& /*orgRef*/) const override {
    return {{}, berrors::NotImplemented("test enforcer")};
  }
  berrors::Result<auth::Permissions> GetPermissions(
      const bctx::Context& /*ctx*/, const bson::ObjectID& /*accountRef*/,
      const bson::ObjectID& /*orgRef*/) const override {
    return {{}, berrors::NotImplemented("test enforcer")};
  }

 private:
  Verdict decide(const bson::ObjectID& permissionRef, const bson::ObjectID& orgRef,
                 const bson::ObjectID& objectRef) const {
    if (auto it = scopes_.find({permissionRef, orgRef}); it != scopes_.end()) return it->second;
    if (auto it = objects_.find(objectRef); it != objects_.end()) return it->second;
    return default_;
  }

  mutable std::mutex mu_;
  Verdict default_ = Verdict::kAllow;
  berrors::Error failure_ = EnforcerFailure();
  std::map<bson::ObjectID, Verdict> objects_;
  std::map<std::pair<bson::ObjectID, bson::ObjectID>, Verdict> scopes_;
  std::function<void(const EnforceCall&)> hook_;
  mutable std::vector<EnforceCall> calls_;
  mutable std::vector<std::vector<bson::ObjectID>> batch_calls_;
};

// A policy store whose GetBuiltInPolicy gives every resource type the same built-in policy,
// or fails with `failure` when one is set. Records the resource types asked for, and the
// contexts they were asked with. The other
// operations are never called by the library and fail with ErrNotImlemented.
class FakePolicyDB final : public policy::DB {
 public:
  explicit FakePolicyDB(bson::ObjectID builtInPolicy = bson::ObjectID::New(),
                        berrors::Error failure = {})
      : builtInPolicy_(builtInPolicy), failure_(std::move(failure)) {}

  [[nodiscard]] const bson::ObjectID& BuiltInPolicy() const { return builtInPolicy_; }
  [[nodiscard]] std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  [[nodiscard]] std::vector<bctx::Context> AskedContexts() const {
    std::lock_guard lock(mu_);
    return askedContexts_;
  }

  berrors::Error GetBuiltInPolicy(const bctx::Context& ctx, std::string_view resourceType,
                                  model::PolicyDescription& policy) const override {
    {
      std::lock_guard lock(mu_);
      asked_.emplace_back(resourceType);
      askedContexts_.push_back(ctx);
    }
    if (failure_) return failure_;
    policy.ID = builtInPolicy_;
    return {};
  }

  berrors::Result<std::vector<model::PolicyDescription>> All(
      const bctx::Context& /*ctx*/, const bson::ObjectID& /*organizationRef*/) const override {
    return {{}, Unused()};
  }
  berrors::Result<std::vector<model::PolicyDescription>> Policies(
      const bctx::Context& /*ctx*/, std::span<const bson::ObjectID> /*refs*/) const override {
    return {{}, Unused()};
  }
  berrors::Error Create(const bctx::Context& /*ctx*/,
                        model::PolicyDescription& /*object*/) const override {
    return Unused();
  }
  berrors::Error Delete(const bctx::Context& /*ctx*/,
                        const bson::ObjectID& /*objectRef*/) const override {
    return Unused();
  }
  berrors::Error DeleteCascade(const bctx::Context& /*ctx*/,
                               const bson::ObjectID& /*objectRef*/) const override {
    return Unused();
  }
  berrors::Error DeleteMany(const bctx::Context& /*ctx*/,
                            const builder::Query& /*query*/) const override {
    return Unused();
  }
  berrors::Error FindOne(const bctx::Context& /*ctx*/, const builder::Query& /*query*/,
                         model::PolicyDescription& /*result*/) const override {
    return Unused();
  }
  berrors::Error Get(const bctx::Context& /*ctx*/, const bson::ObjectID& /*objectRef*/,
                     model::PolicyDescription& /*result*/) const override {
    return Unused();
  }
  berrors::Error Patch(const bctx::Context& /*ctx*/, const bson::ObjectID& /*objectRef*/,
                       const builder::Patch& /*patch*/) const override {
    return Unused();
  }
  berrors::Error Update(const bctx::Context& /*ctx*/,
                        model::PolicyDescription& /*object*/) const override {
    return Unused();
  }

 private:
  static berrors::Error Unused() { return berrors::NotImplemented("test policy store"); }

  bson::ObjectID builtInPolicy_;
  berrors::Error failure_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;
  mutable std::vector<bctx::Context> askedContexts_;
};

// An Enforcer whose decisions depend on nothing but the account, the action and the object's
// permission and organization references, as a real policy engine's often do: an account may
// act on every object of an organization it was granted whole, and on the objects under the
// (organization, permissionRef) pairs it was granted. It can therefore answer decision plans,
// and does so exactly, unless planning is switched off or a fault is scripted: a listing
// decided object by object and a planned one must then agree. Thread-safe; counts its calls.
class PolicyEnforcer final : public auth::Enforcer {
 public:
  enum class Planning {
    kExact,                // the plan that matches the grants
    kOff,                  // kPerObject: the listing decides object by object
    kFail,                 // PlanFailure()
    kForeignOrganization,  // allows all, for another organization than asked
  };

  // The error of Planning::kFail.
  static const berrors::Error& PlanFailure() {
    static const berrors::Error err = berrors::Error::New("policy engine cannot plan");
    return err;
  }

  void GrantOrganization(const bson::ObjectID& accountRef, const bson::ObjectID& orgRef,
                         const model::Action& action) {
    std::lock_guard lock(mu_);
    grants_[{accountRef, orgRef, action}].all = true;
  }
  void Grant(const bson::ObjectID& accountRef, const bson::ObjectID& orgRef,
             const bson::ObjectID& permissionRef, const model::Action& action) {
    std::lock_guard lock(mu_);
    grants_[{accountRef, orgRef, action}].refs.insert(permissionRef);
  }
  void Revoke(const bson::ObjectID& accountRef, const bson::ObjectID& orgRef,
              const bson::ObjectID& permissionRef, const model::Action& action) {
    std::lock_guard lock(mu_);
    grants_[{accountRef, orgRef, action}].refs.erase(permissionRef);
  }
  void SetPlanning(Planning planning) {
    std::lock_guard lock(mu_);
    planning_ = planning;
  }
  // Forgets every grant and call, and plans exactly again.
  void Reset() {
    std::lock_guard lock(mu_);
    grants_.clear();
    planning_ = Planning::kExact;
    omit_denied_ = false;
    counts_ = {};
  }
  // Batch decisions hold entries for allowed objects only: a denied one has none.
  void OmitDenied(bool omit) {
    std::lock_guard lock(mu_);
    omit_denied_ = omit;
  }

  // Whether `accountRef` may perform `action` on an object under these references.
  [[nodiscard]] bool Allows(const bson::ObjectID& accountRef, const bson::ObjectID& orgRef,
                            const bson::ObjectID& permissionRef,
                            const model::Action& action) const {
    std::lock_guard lock(mu_);
    return allows(accountRef, orgRef, permissionRef, action);
  }

  struct Counts {
    int enforce = 0;
    int batches = 0;
    int batched_objects = 0;
    int plans = 0;
    int present_reads = 0;  // plans that asked for the references present
  };
  [[nodiscard]] Counts Calls() const {
    std::lock_guard lock(mu_);
    return counts_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    counts_ = {};
  }

  berrors::Result<bool> Enforce(const bctx::Context& /*ctx*/, const bson::ObjectID& permissionRef,
                                const bson::ObjectID& accountRef, const bson::ObjectID& orgRef,
                                const bson::ObjectID& /*objectRef*/,
                                const model::Action& action) const override {
    std::lock_guard lock(mu_);
    ++counts_.enforce;
    return {allows(accountRef, orgRef, permissionRef, action), {}};
  }

  berrors::Result<auth::Decisions> EnforceBatch(const bctx::Context& /*ctx*/,
                                                std::span<const model::PermissionBound> objectRefs,
                                                const bson::ObjectID& accountRef,
                                                const model::Action& action) const override {
    std::lock_guard lock(mu_);
    ++counts_.batches;
    counts_.batched_objects += static_cast<int>(objectRefs.size());
    auth::Decisions decisions;
    for (const model::PermissionBound& object : objectRefs) {
      const bool allowed = allows(accountRef, object.OrganizationRef, object.PermissionRef, action);
      if (allowed || !omit_denied_) decisions[object.ID] = allowed;
    }
    return {std::move(decisions), {}};
  }

  berrors::Result<auth::DecisionPlan> PlanDecisions(
      const bctx::Context& /*ctx*/, const auth::PlanRequest& request) const override {
    Planning planning;
    Granted grant;
    {
      std::lock_guard lock(mu_);
      ++counts_.plans;
      planning = planning_;
      if (auto it = grants_.find({request.AccountRef, request.OrganizationRef, request.Action});
          it != grants_.end()) {
        grant = it->second;
      }
    }
    switch (planning) {
      case Planning::kOff:
        return {auth::DecisionPlan::PerObject(), {}};
      case Planning::kFail:
        return {{}, PlanFailure()};
      case Planning::kForeignOrganization:
        return {auth::DecisionPlan::AllowAll(bson::ObjectID::New()), {}};
      case Planning::kExact:
        break;
    }
    if (grant.all) return {auth::DecisionPlan::AllowAll(request.OrganizationRef), {}};
    if (grant.refs.empty()) return {auth::DecisionPlan::DenyAll(request.OrganizationRef), {}};
    auto [present, err] = request.PresentPermissionRefs();
    {
      std::lock_guard lock(mu_);
      ++counts_.present_reads;
    }
    if (err) return {{}, err};
    std::vector<bson::ObjectID> allowed;
    for (const bson::ObjectID& ref : present) {
      if (grant.refs.contains(ref)) allowed.push_back(ref);
    }
    return {auth::DecisionPlan::AllowPermissionRefs(request.OrganizationRef, std::move(allowed)),
            {}};
  }

  berrors::Result<std::vector<model::Role>> GetRoles(
      const bctx::Context& /*ctx*/, const bson::ObjectID& /*accountRef*/,
      const bson::ObjectID& /*orgRef*/) const override {
    return {{}, berrors::NotImplemented("test enforcer")};
  }
  berrors::Result<auth::Permissions> GetPermissions(
      const bctx::Context& /*ctx*/, const bson::ObjectID& /*accountRef*/,
      const bson::ObjectID& /*orgRef*/) const override {
    return {{}, berrors::NotImplemented("test enforcer")};
  }

 private:
  struct Granted {
    bool all = false;
    std::set<bson::ObjectID> refs;
  };
  using Scope = std::tuple<bson::ObjectID, bson::ObjectID, model::Action>;

  bool allows(const bson::ObjectID& accountRef, const bson::ObjectID& orgRef,
              const bson::ObjectID& permissionRef, const model::Action& action) const {
    const auto it = grants_.find({accountRef, orgRef, action});
    return it != grants_.end() && (it->second.all || it->second.refs.contains(permissionRef));
  }

  mutable std::mutex mu_;
  std::map<Scope, Granted> grants_;
  Planning planning_ = Planning::kExact;
  bool omit_denied_ = false;
  mutable Counts counts_;
};

}  // namespace tagstore::authtest

#endif  // API_PKG_AUTH_TESTING_DOUBLES_H_
