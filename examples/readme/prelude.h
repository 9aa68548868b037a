// The names that the README's C++ snippets take as given: what a service has at hand before
// the snippet's lines run (its URI, its enforcer and policy store, accounts, a context...).
// Pasted by extract.cpp after the front door, with the snippets' file-scope lines after it;
// nothing here is run. Declared with the front door's names only, as a service would.
//
// A new snippet that uses another such name declares it here, once for every snippet.

namespace readme {

inline const std::string uri = "mongodb://127.0.0.1:27017";

// The service's enforcer (examples/getting_started.cpp has a real one).
class MembershipEnforcer final : public tagstore::auth::Enforcer {
 public:
  tagstore::berrors::Result<bool> Enforce(const tagstore::bctx::Context&, const tagstore::ObjectID&,
                                          const tagstore::ObjectID&, const tagstore::ObjectID&,
                                          const tagstore::ObjectID&,
                                          const tagstore::model::Action&) const override {
    return {false, {}};
  }
  tagstore::berrors::Result<tagstore::auth::Decisions> EnforceBatch(
      const tagstore::bctx::Context&, std::span<const tagstore::model::PermissionBound>,
      const tagstore::ObjectID&, const tagstore::model::Action&) const override {
    return {};
  }
  tagstore::berrors::Result<std::vector<tagstore::model::Role>> GetRoles(
      const tagstore::bctx::Context&, const tagstore::ObjectID&,
      const tagstore::ObjectID&) const override {
    return {{}, tagstore::berrors::NotImplemented("GetRoles")};
  }
  tagstore::berrors::Result<tagstore::auth::Permissions> GetPermissions(
      const tagstore::bctx::Context&, const tagstore::ObjectID&,
      const tagstore::ObjectID&) const override {
    return {{}, tagstore::berrors::NotImplemented("GetPermissions")};
  }
};

// The service's policy store, which knows the built-in policy of tags.
class BuiltInPolicies final : public tagstore::policy::DB {
 public:
  explicit BuiltInPolicies(tagstore::ObjectID tags) : tags_(tags) {}

  tagstore::berrors::Error GetBuiltInPolicy(
      const tagstore::bctx::Context&, std::string_view resourceType,
      tagstore::model::PolicyDescription& policy) const override {
    if (resourceType != "tags") return tagstore::berrors::NoData("no built-in policy");
    policy.ID = tags_;
    return {};
  }
  tagstore::berrors::Result<std::vector<tagstore::model::PolicyDescription>> All(
      const tagstore::bctx::Context&, const tagstore::ObjectID&) const override {
    return {{}, Unused()};
  }
  tagstore::berrors::Result<std::vector<tagstore::model::PolicyDescription>> Policies(
      const tagstore::bctx::Context&, std::span<const tagstore::ObjectID>) const override {
    return {{}, Unused()};
  }
  tagstore::berrors::Error Get(const tagstore::bctx::Context&, const tagstore::ObjectID&,
                               tagstore::model::PolicyDescription&) const override {
    return Unused();
  }
  tagstore::berrors::Error FindOne(const tagstore::bctx::Context&, const tagstore::builder::Query&,
                                   tagstore::model::PolicyDescription&) const override {
    return Unused();
  }
  tagstore::berrors::Error Create(const tagstore::bctx::Context&,
                                  tagstore::model::PolicyDescription&) const override {
    return Unused();
  }
  tagstore::berrors::Error Update(const tagstore::bctx::Context&,
                                  tagstore::model::PolicyDescription&) const override {
    return Unused();
  }
  tagstore::berrors::Error Patch(const tagstore::bctx::Context&, const tagstore::ObjectID&,
                                 const tagstore::builder::Patch&) const override {
    return Unused();
  }
  tagstore::berrors::Error Delete(const tagstore::bctx::Context&,
                                  const tagstore::ObjectID&) const override {
    return Unused();
  }
  tagstore::berrors::Error DeleteMany(const tagstore::bctx::Context&,
                                      const tagstore::builder::Query&) const override {
    return Unused();
  }
  tagstore::berrors::Error DeleteCascade(const tagstore::bctx::Context&,
                                         const tagstore::ObjectID&) const override {
    return Unused();
  }

 private:
  static tagstore::berrors::Error Unused() { return tagstore::berrors::NotImplemented("unused"); }
  tagstore::ObjectID tags_;
};

inline const tagstore::ObjectID tagsPolicyID = tagstore::ObjectID::New();
inline const tagstore::ObjectID alice = tagstore::ObjectID::New();
inline const tagstore::ObjectID bob = tagstore::ObjectID::New();
inline const tagstore::ObjectID acme = tagstore::ObjectID::New();
inline const tagstore::blog::Logger logger = tagstore::blog::Nop();
inline const tagstore::bctx::Context ctx = tagstore::bctx::Background();
inline const std::shared_ptr<MembershipEnforcer> enforcer = std::make_shared<MembershipEnforcer>();
inline const BuiltInPolicies policies(tagsPolicyID);
inline const tagstore::mongo::Client client;
inline const tagstore::mongo::Database db;
// What the getting-started snippet made: the store, a tag of acme's, the last call's error.
inline const tagstore::TagsDB tags;
inline tagstore::Tag urgent;
inline tagstore::berrors::Error err;
// The If-Match header of a request, as the service received it.
inline const std::string ifMatchHeader = "\"4b9952b9d52fbb61\"";

}  // namespace readme

using namespace readme;  // NOLINT(google-build-using-namespace): the snippets' given names
