// Getting started: a service's first use of the tag store, through the front door only.
//
//   getting_started mongodb://127.0.0.1:27017
//
// It connects with bounded waits, plugs in an access-control policy ("members of an
// organization may read and write its tags") and a policy store that knows one built-in
// policy, then creates, reads, patches, archives and lists tags, makes a call that is refused,
// and calls a server that is not there. Each step prints one line; the exit status is non-zero
// when any outcome differs from the expected one. Everything it writes goes to a database of
// its own ("tagstore_example_<hex>"), dropped at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tagstore/tagstore.h"

namespace {

namespace ts = tagstore;
using namespace std::chrono_literals;

// ---- Access control -------------------------------------------------------------------

// Members of an organization may create, read, update and delete its tags; nobody else may.
// The store calls Enforce for each single-object operation, PlanDecisions once per listing,
// and EnforceBatch for listings that get no plan, possibly from several threads at once, so
// the membership map is guarded. Decisions depend only on the account, the organization and
// the action, so a listing can be planned whole: a member reads every tag of the
// organization, anyone else none, and a page is then one query.
class MembershipEnforcer final : public ts::auth::Enforcer {
 public:
  void AddMember(const ts::ObjectID& organization, const ts::ObjectID& account) {
    std::unique_lock lock(mu_);
    members_[organization].insert(account);
  }

  ts::berrors::Result<bool> Enforce(const ts::bctx::Context& ctx,
                                    const ts::ObjectID& /*permissionRef*/,
                                    const ts::ObjectID& accountRef, const ts::ObjectID& orgRef,
                                    const ts::ObjectID& /*objectRef*/,
                                    const ts::model::Action& action) const override {
    if (ts::berrors::Error err = ctx.Err()) return {false, err};
    std::shared_lock lock(mu_);
    return {Known(action) && IsMember(orgRef, accountRef), {}};
  }

  ts::berrors::Result<ts::auth::Decisions> EnforceBatch(
      const ts::bctx::Context& ctx, std::span<const ts::model::PermissionBound> objects,
      const ts::ObjectID& accountRef, const ts::model::Action& action) const override {
    if (ts::berrors::Error err = ctx.Err()) return {{}, err};
    ts::auth::Decisions decisions;
    decisions.reserve(objects.size());
    std::shared_lock lock(mu_);
    for (const ts::model::PermissionBound& object : objects) {
      decisions[object.ID] = Known(action) && IsMember(object.OrganizationRef, accountRef);
    }
    return {std::move(decisions), {}};
  }

  ts::berrors::Result<ts::auth::DecisionPlan> PlanDecisions(
      const ts::bctx::Context& ctx, const ts::auth::PlanRequest& request) const override {
    if (ts::berrors::Error err = ctx.Err()) return {{}, err};
    std::shared_lock lock(mu_);
    if (Known(request.Action) && IsMember(request.OrganizationRef, request.AccountRef)) {
      return {ts::auth::DecisionPlan::AllowAll(request.OrganizationRef), {}};
    }
    return {ts::auth::DecisionPlan::DenyAll(request.OrganizationRef), {}};
  }

  // The tag store never asks for roles or permissions.
  ts::berrors::Result<std::vector<ts::model::Role>> GetRoles(
      const ts::bctx::Context& /*ctx*/, const ts::ObjectID& /*accountRef*/,
      const ts::ObjectID& /*organizationRef*/) const override {
    return {{}, ts::berrors::NotImplemented("roles are not kept by the membership enforcer")};
  }
  ts::berrors::Result<ts::auth::Permissions> GetPermissions(
      const ts::bctx::Context& /*ctx*/, const ts::ObjectID& /*accountRef*/,
      const ts::ObjectID& /*organizationRef*/) const override {
    return {{}, ts::berrors::NotImplemented("permissions are not kept by the membership enforcer")};
  }

 private:
  static bool Known(const ts::model::Action& action) {
    return action == ts::auth::ActionCreate || action == ts::auth::ActionRead ||
           action == ts::auth::ActionUpdate || action == ts::auth::ActionDelete;
  }

  // Callers hold mu_.
  bool IsMember(const ts::ObjectID& organization, const ts::ObjectID& account) const {
    const auto it = members_.find(organization);
    return it != members_.end() && it->second.contains(account);
  }

  mutable std::shared_mutex mu_;
  std::unordered_map<ts::ObjectID, std::unordered_set<ts::ObjectID>> members_;  // guarded by mu_
};

// The tag store asks its policy store one thing, once, while it is created: the built-in
// policy of "tags", whose identifier it stamps on new tags as their permission reference.
// Every other operation of the contract is left unimplemented here.
class BuiltInPolicies final : public ts::policy::DB {
 public:
  explicit BuiltInPolicies(ts::ObjectID tagsPolicy) : tagsPolicy_(tagsPolicy) {}

  ts::berrors::Error GetBuiltInPolicy(const ts::bctx::Context& /*ctx*/,
                                      std::string_view resourceType,
                                      ts::model::PolicyDescription& policy) const override {
    if (resourceType != "tags") {
      return ts::berrors::NoData("no built-in policy for resource type '" +
                                 std::string(resourceType) + "'");
    }
    policy = ts::model::PolicyDescription();
    policy.ID = tagsPolicy_;
    policy.Name = "members of the organization";
    policy.ResourceTypes = std::vector<std::string>{"tags"};
    return {};
  }

  ts::berrors::Result<std::vector<ts::model::PolicyDescription>> All(
      const ts::bctx::Context& /*ctx*/, const ts::ObjectID& /*organizationRef*/) const override {
    return {{}, Unsupported("All")};
  }
  ts::berrors::Result<std::vector<ts::model::PolicyDescription>> Policies(
      const ts::bctx::Context& /*ctx*/, std::span<const ts::ObjectID> /*refs*/) const override {
    return {{}, Unsupported("Policies")};
  }
  ts::berrors::Error Create(const ts::bctx::Context& /*ctx*/,
                            ts::model::PolicyDescription& /*object*/) const override {
    return Unsupported("Create");
  }
  ts::berrors::Error Delete(const ts::bctx::Context& /*ctx*/,
                            const ts::ObjectID& /*objectRef*/) const override {
    return Unsupported("Delete");
  }
  ts::berrors::Error DeleteCascade(const ts::bctx::Context& /*ctx*/,
                                   const ts::ObjectID& /*objectRef*/) const override {
    return Unsupported("DeleteCascade");
  }
  ts::berrors::Error DeleteMany(const ts::bctx::Context& /*ctx*/,
                                const ts::builder::Query& /*query*/) const override {
    return Unsupported("DeleteMany");
  }
  ts::berrors::Error FindOne(const ts::bctx::Context& /*ctx*/, const ts::builder::Query& /*query*/,
                             ts::model::PolicyDescription& /*result*/) const override {
    return Unsupported("FindOne");
  }
  ts::berrors::Error Get(const ts::bctx::Context& /*ctx*/, const ts::ObjectID& /*objectRef*/,
                         ts::model::PolicyDescription& /*result*/) const override {
    return Unsupported("Get");
  }
  ts::berrors::Error Patch(const ts::bctx::Context& /*ctx*/, const ts::ObjectID& /*objectRef*/,
                           const ts::builder::Patch& /*patch*/) const override {
    return Unsupported("Patch");
  }
  ts::berrors::Error Update(const ts::bctx::Context& /*ctx*/,
                            ts::model::PolicyDescription& /*object*/) const override {
    return Unsupported("Update");
  }

 private:
  static ts::berrors::Error Unsupported(std::string_view operation) {
    return ts::berrors::NotImplemented("policy store: " + std::string(operation));
  }

  ts::ObjectID tagsPolicy_;
};

// ---- Logging ----------------------------------------------------------------------------

// A sink of the service's own: one plain line per entry on stderr, warnings and errors only.
// The library may log from several threads at once; one write per line keeps lines whole.
class StderrSink final : public ts::blog::Sink {
 public:
  bool Enabled(ts::blog::Level level) const override { return level >= ts::blog::Level::kWarn; }
  void Write(const ts::blog::Entry& entry) override {
    std::string line = "  log " + std::string(ts::blog::LevelName(entry.level)) + " [" +
                       entry.logger + "] " + entry.message;
    for (const ts::blog::Field& field : entry.fields) {
      std::ostringstream text;
      text << field;
      line += " " + text.str();
    }
    std::lock_guard lock(mu_);
    std::cerr << line << '\n';
  }

 private:
  std::mutex mu_;
};

// ---- Steps ------------------------------------------------------------------------------

// Prints one line per step and counts the unexpected outcomes.
class Steps {
 public:
  // Records `ok` for `what`, with `err` shown when there is one.
  bool Check(bool ok, std::string_view what, const ts::berrors::Error& err = {}) {
    std::cout << (ok ? "ok    " : "FAIL  ") << what;
    if (err) std::cout << "  (" << err << ")";
    std::cout << std::endl;
    if (!ok) ++failures_;
    return ok;
  }
  // Records that `err` is success.
  bool Ok(const ts::berrors::Error& err, std::string_view what) { return Check(!err, what, err); }
  // Records that `err` is, or wraps, `want`.
  bool Is(const ts::berrors::Error& err, const ts::berrors::Error& want, std::string_view what) {
    return Check(ts::berrors::Is(err, want), what, err);
  }

  [[nodiscard]] int failures() const { return failures_; }

 private:
  int failures_ = 0;
};

// A loopback port where nothing listens: one the system hands out, closed again at once.
int UnusedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The names of `tags`, in order.
std::vector<std::string> Names(const std::vector<ts::Tag>& tags) {
  std::vector<std::string> names;
  names.reserve(tags.size());
  for (const ts::Tag& tag : tags) names.push_back(tag.Name);
  return names;
}

// Calls a server that is not there: once bounded by the client's own server selection timeout
// (mongo::ErrUnavailable) and once by the call's deadline (bctx::DeadlineExceeded).
void CallStoppedServer(Steps& steps) {
  const int port = UnusedLoopbackPort();
  if (!steps.Check(port != 0, "a free loopback port for the stopped server")) return;
  // The URI's timeouts bound the waits of every call without a deadline of its own.
  const std::string uri = "mongodb://127.0.0.1:" + std::to_string(port) +
                          "/?serverSelectionTimeoutMS=300&connectTimeoutMS=300";
  auto [client, err] = ts::mongo::Client::Connect(ts::bctx::Background(), uri);
  if (!steps.Ok(err, "connect to " + uri + " (no round trip yet)")) return;

  auto start = std::chrono::steady_clock::now();
  err = client.Ping(ts::bctx::WithTimeout(ts::bctx::Background(), 10s));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  steps.Is(err, ts::mongo::ErrUnavailable,
           "ping a stopped server: unavailable after " + std::to_string(took.count()) + " ms");
  if (const ts::mongo::ClientError* details = ts::mongo::AsClientError(err)) {
    std::cout << "      driver: domain " << details->domain << ", code " << details->code
              << std::endl;
  }

  // ClientOptions win over the URI: here the client would wait 5 s for a server, so the
  // call's own deadline of 200 ms ends it first.
  ts::mongo::ClientOptions patient;
  patient.server_selection_timeout = 5s;
  auto [waiting, werr] = ts::mongo::Client::Connect(ts::bctx::Background(), uri, patient);
  if (!steps.Ok(werr, "connect again, waiting up to 5 s for a server")) return;
  start = std::chrono::steady_clock::now();
  err = waiting.Ping(ts::bctx::WithTimeout(ts::bctx::Background(), 200ms));
  took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
  steps.Is(err, ts::bctx::DeadlineExceeded,
           "ping with a 200 ms deadline: deadline exceeded after " + std::to_string(took.count()) +
               " ms");
  (void)client.Disconnect(ts::bctx::Background());
  (void)waiting.Disconnect(ts::bctx::Background());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " mongodb://HOST:PORT[/?OPTIONS]\n";
    return 2;
  }
  const std::string uri = argv[1];
  std::cout << "tagstore " << TAGSTORE_VERSION_STRING << std::endl;
  Steps steps;

  // Connect. No call below waits more than these for a server, a connection or a reply, and
  // each call's context may set a tighter deadline.
  ts::mongo::ClientOptions options;
  options.server_selection_timeout = 5s;
  options.connect_timeout = 2s;
  options.socket_timeout = 10s;
  auto [client, err] = ts::mongo::Client::Connect(ts::bctx::Background(), uri, options);
  if (!steps.Ok(err, "connect")) return 1;
  const ts::bctx::Context ctx = ts::bctx::WithTimeout(ts::bctx::Background(), 60s);
  if (!steps.Ok(client.Ping(ctx), "ping")) return 1;
  const ts::mongo::Database db = client.Database("tagstore_example_" + ts::ObjectID::New().Hex());

  // Two organizations, one member each.
  const ts::ObjectID acme = ts::ObjectID::New();
  const ts::ObjectID globex = ts::ObjectID::New();
  const ts::ObjectID alice = ts::ObjectID::New();  // member of acme
  const ts::ObjectID bob = ts::ObjectID::New();    // member of globex
  auto enforcer = std::make_shared<MembershipEnforcer>();
  enforcer->AddMember(acme, alice);
  enforcer->AddMember(globex, bob);
  const BuiltInPolicies policies(ts::ObjectID::New());

  // What the server promises. Conditional writes (If-Match) rest on the server applying an
  // update's filter and its change as one step; MongoDB does. On a server that does not, the
  // store refuses them unless the service accepts the risk of a lost change: this program is
  // the only writer of its database, so it does.
  auto [server, server_err] = db.Server(ctx);
  if (!steps.Ok(server_err, "ask the server what it is")) return 1;
  std::cout << "      server: " << server.Name() << ", filtered updates "
            << (server.AtomicFilteredUpdate() ? "atomic" : "not promised to be atomic")
            << std::endl;
  ts::TagStoreOptions store_options;
  store_options.AllowNonAtomicConditionalWrites = !server.AtomicFilteredUpdate();

  // The store: the built-in policy of "tags", the index on "organizationRef", the logger.
  const ts::blog::Logger logger(std::make_shared<StderrSink>());
  auto [tags, cerr] = ts::tagdb::Create(ctx, logger, enforcer, policies, db, store_options);
  if (!steps.Ok(cerr, "create the tag store in database " + db.Name())) return 1;

  // Create, read, patch. Every write returns the version it stored, as an ETag would carry it,
  // and a write conditioned on a version is made only while the tag is still in it.
  ts::Tag urgent;
  urgent.Name = "urgent";
  urgent.Description = "needs an answer today";
  urgent.Color = "red";
  steps.Ok(tags.Create(ctx, alice, acme, urgent), "alice creates 'urgent' in acme");
  ts::Tag read;
  err = tags.Get(ctx, alice, urgent.ID, read);
  steps.Check(
      !err && read.Name == "urgent" && read.Color == "red" && read.Version == urgent.Version,
      "alice reads it back, in the version the create returned", err);
  ts::Tag patched;
  err = tags.Patch(ctx, alice, urgent.ID,
                   ts::repository::Patch().Set(ts::repository::Field("color"), "orange"), patched,
                   urgent.Version);
  steps.Check(!err && patched.Color == "orange",
              "alice patches its colour while it is as created; new ETag " + patched.Version.ETag(),
              err);
  err = tags.Patch(ctx, alice, urgent.ID,
                   ts::repository::Patch().Set(ts::repository::Field("color"), "blue"),
                   urgent.Version);
  steps.Check(ts::HttpStatus(ts::Classify(err)) == 412,
              "a patch on the version before it is refused: 412", err);
  err = tags.Get(ctx, alice, urgent.ID, read);
  steps.Check(!err && read.Color == "orange" && read.Version == patched.Version,
              "the patch is stored, in the version it returned", err);

  // A create repeated with the identifier alice chose gives the tag stored the first time.
  ts::Tag posted;
  posted.ID = ts::ObjectID::New();
  posted.Name = "retried";
  steps.Ok(tags.Create(ctx, alice, acme, posted), "alice creates 'retried' under her own ID");
  ts::Tag again;
  again.ID = posted.ID;
  again.Name = "retried";
  ts::CreateOutcome outcome = ts::CreateOutcome::kInserted;
  err = tags.Create(ctx, alice, acme, again, outcome);
  steps.Check(
      !err && outcome == ts::CreateOutcome::kAlreadyStored && again.Version == posted.Version,
      "the repeat finds it stored, identical, in the same version", err);
  steps.Ok(tags.Delete(ctx, alice, posted.ID), "alice deletes 'retried'");

  // Six more tags in acme, one in globex; archive one of acme's.
  std::vector<ts::ObjectID> created{urgent.ID};
  for (int i = 1; i <= 6; ++i) {
    ts::Tag tag;
    tag.Name = "topic-" + std::to_string(i);
    err = tags.Create(ctx, alice, acme, tag);
    if (!steps.Ok(err, "alice creates '" + tag.Name + "'")) return 1;
    created.push_back(tag.ID);
  }
  ts::Tag other;
  other.Name = "globex-only";
  steps.Ok(tags.Create(ctx, bob, globex, other), "bob creates 'globex-only' in globex");
  steps.Ok(tags.Archive(ctx, alice, created[1]), "alice archives 'topic-1'");
  auto [archived, aerr] = tags.IsArchived(ctx, alice, created[1]);
  steps.Check(!aerr && archived, "'topic-1' is archived", aerr);

  // Listings: List reads a page by limit and offset; ListPage walks a page at a time. With the
  // enforcer's plan, each page is one query.
  auto [active, lerr] = tags.List(ctx, alice, acme, ts::ObjectID(), std::nullopt, std::nullopt,
                                  /*isArchived=*/false);
  steps.Check(!lerr && active.size() == 6, "List: acme has 6 tags that are not archived", lerr);
  auto [firstTwo, perr] = tags.List(ctx, alice, acme, ts::ObjectID(), /*limit=*/2,
                                    /*offset=*/0, std::nullopt);
  steps.Check(!perr && firstTwo.size() == 2, "List: a limit of 2 gives 2", perr);

  std::vector<std::string> walked;
  std::string cursor;
  int pages = 0;
  ts::PageOptions withTotal;
  withTotal.WithTotal = true;
  for (;;) {
    auto [page, werr] =
        tags.ListPage(ctx, alice, acme, /*pageSize=*/3, std::nullopt, cursor, withTotal);
    if (!steps.Ok(werr, "ListPage: page " + std::to_string(pages + 1))) break;
    if (pages++ == 0) {
      steps.Check(page.Total && page.Total->Exact && page.Total->Count == 7,
                  "ListPage: the first page counts 7 readable tags in all");
    }
    for (const std::string& name : Names(page.Items)) walked.push_back(name);
    if (!page.HasMore) break;
    cursor = page.NextCursor;
  }
  const std::set<std::string> distinct(walked.begin(), walked.end());
  steps.Check(pages == 3 && walked.size() == 7 && distinct.size() == 7,
              "ListPage: 7 tags in 3 pages of at most 3, none twice");
  auto [bad, berr] = tags.ListPage(ctx, alice, acme, /*pageSize=*/0, std::nullopt, "");
  steps.Is(berr, ts::berrors::ErrInvalidArg, "ListPage: a page size of 0 is refused");

  // Search: what a person types ("TOPIC"), in the order a person reads (Z to A here).
  ts::TagSearch search;
  search.NamePrefix = "TOPIC";
  search.IsArchived = false;
  search.Order = ts::TagOrder::kByNameDescending;
  auto [found, ferr] = tags.Search(ctx, alice, acme, search, /*pageSize=*/10, "", withTotal);
  const std::vector<std::string> want{"topic-6", "topic-5", "topic-4", "topic-3", "topic-2"};
  std::vector<std::string> foundNames;
  for (const ts::Tag& tag : found.Items) foundNames.push_back(tag.Name);
  steps.Check(!ferr && foundNames == want && found.Total && found.Total->Count == 5,
              "Search: 'TOPIC' finds the 5 topics not archived, Z to A", ferr);

  // Refusals: bob is not a member of acme. A missing object is refused the same way.
  err = tags.Get(ctx, bob, urgent.ID, read);
  steps.Is(err, ts::berrors::ErrAccessDenied, "bob may not read acme's 'urgent'");
  auto [seen, serr] =
      tags.List(ctx, bob, acme, ts::ObjectID(), std::nullopt, std::nullopt, std::nullopt);
  steps.Check(!serr && seen.empty(), "bob lists acme: an empty list", serr);
  steps.Ok(tags.Delete(ctx, alice, created[6]), "alice deletes 'topic-6'");
  err = tags.Get(ctx, alice, created[6], read);
  steps.Is(err, ts::berrors::ErrAccessDenied, "reading a deleted tag is refused like a denial");

  // The unprotected listing of an organization.
  auto [all, allErr] = tags.All(ctx, acme, std::nullopt, std::nullopt);
  steps.Check(!allErr && all.size() == 6, "All: acme now holds 6 tags", allErr);

  CallStoppedServer(steps);

  steps.Ok(db.Drop(ts::bctx::WithTimeout(ts::bctx::Background(), 30s)), "drop " + db.Name());
  (void)client.Disconnect(ts::bctx::Background());
  std::cout << (steps.failures() == 0 ? "all steps passed"
                                      : std::to_string(steps.failures()) + " step(s) failed")
            << std::endl;
  return steps.failures() == 0 ? 0 : 1;
}
