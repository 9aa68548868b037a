// Listings with decision plans, against a disposable server: a corpus of random organizations,
// grants, archived flags, caller filters and page sizes, with writes and grant changes between
// pages, on which the planned listing, the listing decided object by object and an oracle
// computed here from every stored object must agree; then the costs of a planned page, and the
// refusals that keep a listing closed when a plan cannot be trusted.
#include <bson/bson.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/pkg/auth/dbimp.h"
#include "api/pkg/auth/testing/doubles.h"
#include "api/pkg/bctx/context.h"
#include "api/pkg/blog/observer.h"
#include "api/pkg/butil/db/auth/protected.h"
#include "api/pkg/db/internal/mongo/repositoryimp/repository.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/model/tag.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/testing/testutil/server.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::butil::db::auth {
namespace {

using authtest::PolicyEnforcer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using TagPage = Page<model::Tag>;

constexpr const char* kRead = "read";

std::vector<bson::ObjectID> IDs(const std::vector<model::Tag>& tags) {
  std::vector<bson::ObjectID> ids;
  ids.reserve(tags.size());
  for (const model::Tag& tag : tags) ids.push_back(tag.ID);
  return ids;
}

// A caller's filter: always the organization, sometimes a condition on the name too, and the
// same condition as a predicate for the oracle.
struct CallerFilter {
  std::optional<std::vector<std::string>> names;

  [[nodiscard]] builderimp::QueryImp Build(const bson::ObjectID& org) const {
    auto filter = repository::OrgFilter(org);
    if (names) {
      filter.In(repository::Field("name"), std::vector<bson::Value>(names->begin(), names->end()));
    }
    return filter;
  }
  [[nodiscard]] bool Matches(const model::Tag& tag) const {
    return !names || std::find(names->begin(), names->end(), tag.Name) != names->end();
  }
};

class World;

class PlanTest : public testutil::ServerTest {
 protected:
  friend class World;

  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    // The protected store's indexes, so that the query-plan check judges the listings as the
    // store sends them.
    repo_ = repositoryimp::CreateMongoRepository(db_, "tags");
    for (const repository::Definition& index : ::tagstore::auth::ProtectedIndexes()) {
      ASSERT_OK(repo_->CreateIndex(ctx_, index));
    }
  }

  model::Tag Insert(const bson::ObjectID& org, const bson::ObjectID& permissionRef,
                    std::string name, bool archived = false) {
    model::Tag tag;
    tag.OrganizationRef = org;
    tag.PermissionRef = permissionRef;
    tag.Name = std::move(name);
    tag.Archived = archived;
    EXPECT_OK(repo_->Insert(ctx_, tag, nullptr));
    return tag;
  }

  // Every stored tag, in identifier order.
  std::vector<model::Tag> Stored() const {
    std::vector<model::Tag> all;
    EXPECT_OK(repo_->FindManyByFilter(ctx_, repository::Query(), [&](const mongo::Cursor& c) {
      return all.emplace_back().UnmarshalBSON(c.Current());
    }));
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    return all;
  }

  // What the account may read of the selection now, in identifier order: the oracle.
  std::vector<bson::ObjectID> Readable(const bson::ObjectID& org, const CallerFilter& filter,
                                       std::optional<bool> isArchived) const {
    std::vector<bson::ObjectID> ids;
    for (const model::Tag& tag : Stored()) {
      if (tag.OrganizationRef == org && filter.Matches(tag) &&
          (!isArchived || tag.Archived == *isArchived) &&
          enforcer_.Allows(account_, org, tag.PermissionRef, kRead)) {
        ids.push_back(tag.ID);
      }
    }
    return ids;
  }

  berrors::Result<TagPage> PageOf(const bson::ObjectID& org, const CallerFilter& filter,
                                  std::int64_t pageSize, std::optional<bool> isArchived,
                                  const std::string& cursor, PolicyEnforcer::Planning planning,
                                  const PageOptions& options = {}) {
    enforcer_.SetPlanning(planning);
    const auto query = filter.Build(org);
    return GetProtectedPage<model::Tag>(ctx_, blog::Nop(), account_, org, kRead, query, pageSize,
                                        isArchived, cursor, enforcer_, *repo_, options);
  }

  berrors::Result<std::vector<model::Tag>> ListOf(const bson::ObjectID& org,
                                                  const CallerFilter& filter,
                                                  std::optional<std::int64_t> limit,
                                                  std::optional<std::int64_t> offset,
                                                  std::optional<bool> isArchived,
                                                  PolicyEnforcer::Planning planning) {
    enforcer_.SetPlanning(planning);
    auto query = filter.Build(org);
    return GetProtectedObjects<model::Tag>(ctx_, blog::Nop(), account_, org, kRead, query, limit,
                                           offset, isArchived, enforcer_, *repo_);
  }

  std::uint64_t RoundTrips() const { return client().Stats().round_trips; }

  const bctx::Context ctx_ = bctx::Background();
  const bson::ObjectID account_ = bson::ObjectID::New();
  PolicyEnforcer enforcer_;
  std::shared_ptr<repository::Repository> repo_;
};

// ---- The corpus ------------------------------------------------------------------------------

// One random world: organizations with objects under a few policies each, some archived; the
// account holds some organizations whole and some policies of others; batch decisions leave
// denied objects out in every other world.
class World {
 public:
  World(PlanTest& test, unsigned seed) : test_(test), rng_(seed) {}

  std::vector<bson::ObjectID> orgs;
  std::vector<std::vector<bson::ObjectID>> policies;  // per organization

  void Build(PolicyEnforcer& enforcer, const bson::ObjectID& account) {
    const int n_orgs = Uniform(1, 3);
    for (int o = 0; o < n_orgs; ++o) {
      orgs.push_back(bson::ObjectID::New());
      policies.emplace_back();
      for (int p = Uniform(1, 5); p > 0; --p) policies.back().push_back(bson::ObjectID::New());
      switch (Uniform(0, 3)) {
        case 0:  // nothing granted
          break;
        case 1:
          enforcer.GrantOrganization(account, orgs.back(), kRead);
          break;
        default:
          for (const bson::ObjectID& policy : policies.back()) {
            if (Chance(0.5)) enforcer.Grant(account, orgs.back(), policy, kRead);
          }
      }
      for (int i = Uniform(0, 40); i > 0; --i) InsertRandom(o);
    }
  }

  void InsertRandom(int o) {
    test_.Insert(orgs[o], Pick(policies[o]), "n" + std::to_string(Uniform(0, 5)), Chance(0.3));
  }

  // A write or a grant change, between two pages.
  void Mutate(PolicyEnforcer& enforcer, const bson::ObjectID& account) {
    const std::vector<model::Tag> stored = test_.Stored();
    const int o = Uniform(0, static_cast<int>(orgs.size()) - 1);
    const int kind = stored.empty() ? 0 : Uniform(0, 6);
    auto& repo = *test_.repo_;
    const bctx::Context ctx = bctx::Background();
    if (kind == 0) {
      InsertRandom(o);
      return;
    }
    const model::Tag& target = Pick(stored);
    switch (kind) {
      case 1:
        EXPECT_OK(repo.Delete(ctx, target.ID));
        break;
      case 2:  // moved to another organization
        EXPECT_OK(repo.Patch(ctx, target.ID,
                             repository::Patch().Set(repository::OrgField(), Pick(orgs))));
        break;
      case 3:  // put under another policy of its organization
        EXPECT_OK(repo.Patch(
            ctx, target.ID,
            repository::Patch().Set(repository::Field("permissionRef"), Pick(policies[o]))));
        break;
      case 4:
        EXPECT_OK(
            repo.Patch(ctx, target.ID,
                       repository::Patch().Set(repository::IsArchivedField(), !target.Archived)));
        break;
      case 5:
        enforcer.Grant(account, orgs[o], Pick(policies[o]), kRead);
        break;
      default:
        enforcer.Revoke(account, orgs[o], Pick(policies[o]), kRead);
    }
  }

  CallerFilter Filter() {
    if (Chance(0.6)) return {};
    std::vector<std::string> names;
    for (int i = 0; i <= 5; ++i) {
      if (Chance(0.5)) names.push_back("n" + std::to_string(i));
    }
    return {names};
  }
  std::optional<bool> Selection() {
    const int pick = Uniform(0, 2);
    if (pick == 2) return std::nullopt;
    return pick == 1;
  }

  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <class T>
  const T& Pick(const std::vector<T>& from) {
    return from[static_cast<std::size_t>(Uniform(0, static_cast<int>(from.size()) - 1))];
  }

 private:
  PlanTest& test_;
  std::mt19937 rng_;
};

// Both listings walk the same selection in lockstep, each following its own cursor, while
// objects are inserted, deleted, moved, re-policied and (un)archived and grants change between
// pages. Every page of each equals the oracle's page at that moment: same objects, same order,
// same continuation; so does every limit/offset listing and every total.
TEST_F(PlanTest, PlannedAndPerObjectListingsAgree) {
  using Planning = PolicyEnforcer::Planning;
  for (unsigned seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_OK(repo_->DeleteMany(ctx_, repository::Query()));
    enforcer_.Reset();
    World world(*this, seed);
    world.Build(enforcer_, account_);
    enforcer_.OmitDenied(seed % 2 == 0);
    const bson::ObjectID org = world.Pick(world.orgs);
    const CallerFilter filter = world.Filter();
    const std::optional<bool> isArchived = world.Selection();
    const std::vector<bson::ObjectID> readable = Readable(org, filter, isArchived);
    const auto n = static_cast<std::int64_t>(readable.size());

    // Limit and offset, over the static world.
    for (const auto& [limit, offset] :
         std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>>{
             {std::nullopt, std::nullopt}, {3, 0}, {3, 2}, {0, n / 2}, {2, n}, {5, n + 3}}) {
      SCOPED_TRACE("limit " + std::to_string(limit.value_or(-1)) + " offset " +
                   std::to_string(offset.value_or(-1)));
      std::vector<bson::ObjectID> want;
      const std::int64_t from = std::min(offset.value_or(0), n);
      const std::int64_t to = limit.value_or(0) > 0 ? std::min(n, from + *limit) : n;
      want.assign(readable.begin() + from, readable.begin() + to);
      for (const Planning planning : {Planning::kExact, Planning::kOff}) {
        auto [got, err] = ListOf(org, filter, limit, offset, isArchived, planning);
        EXPECT_THAT(IDs(got), ElementsAreArray(want));
        if (readable.empty()) {
          EXPECT_ERROR_IS(err, berrors::ErrNoData);
        } else {
          EXPECT_OK(err);
        }
      }
    }

    // Totals.
    for (const Planning planning : {Planning::kExact, Planning::kOff}) {
      enforcer_.SetPlanning(planning);
      auto [total, err] =
          CountProtectedObjects<model::Tag>(ctx_, blog::Nop(), account_, org, kRead,
                                            filter.Build(org), isArchived, enforcer_, *repo_);
      ASSERT_OK(err);
      EXPECT_EQ(total, (ReadableTotal{n, true}));
    }

    // Pages, with writes in between.
    const std::int64_t page_size = world.Uniform(1, 7);
    std::string planned_cursor;
    std::string per_object_cursor;
    std::optional<bson::ObjectID> after;
    for (int call = 0;; ++call) {
      ASSERT_LT(call, 200) << "the walk did not end";
      const std::vector<bson::ObjectID> now = Readable(org, filter, isArchived);
      std::vector<bson::ObjectID> want;
      bool more = false;
      for (const bson::ObjectID& id : now) {
        if (after && !(*after < id)) continue;
        if (static_cast<std::int64_t>(want.size()) == page_size) {
          more = true;
          break;
        }
        want.push_back(id);
      }
      const PageOptions options{.ChunkSize = world.Uniform(1, 9), .WithTotal = call == 0};
      auto [planned, planned_err] =
          PageOf(org, filter, page_size, isArchived, planned_cursor, Planning::kExact, options);
      auto [per_object, per_object_err] =
          PageOf(org, filter, page_size, isArchived, per_object_cursor, Planning::kOff, options);
      ASSERT_OK(planned_err);
      ASSERT_OK(per_object_err);
      EXPECT_THAT(IDs(planned.Items), ElementsAreArray(want));
      EXPECT_THAT(IDs(per_object.Items), ElementsAreArray(want));
      EXPECT_EQ(planned.HasMore, more);
      EXPECT_EQ(per_object.HasMore, more);
      EXPECT_EQ(planned.NextCursor, per_object.NextCursor);
      if (call == 0) {
        EXPECT_EQ(planned.Total, (ReadableTotal{static_cast<std::int64_t>(now.size()), true}));
        EXPECT_EQ(per_object.Total, planned.Total);
      }
      if (!more) break;
      after = want.back();
      planned_cursor = planned.NextCursor;
      per_object_cursor = per_object.NextCursor;
      world.Mutate(enforcer_, account_);
    }
  }
}

// ---- What a planned page costs ---------------------------------------------------------------

// A planned page is one query, plus one for the references present when the plan needs them;
// the enforcer is asked once and never per object. The listing decided object by object pays
// a chunk of permission data and a batch decision per chunk, and a read of the page.
TEST_F(PlanTest, PlannedPageIsOneQuery) {
  const bson::ObjectID org = bson::ObjectID::New();
  const bson::ObjectID open = bson::ObjectID::New();
  const bson::ObjectID closed = bson::ObjectID::New();
  std::vector<bson::ObjectID> allowed;
  for (int i = 0; i < 30; ++i) {
    const model::Tag tag = Insert(org, i % 3 == 0 ? open : closed, "t");
    if (i % 3 == 0) allowed.push_back(tag.ID);
  }
  struct Case {
    const char* name;
    bool whole;  // the organization granted whole
    PolicyEnforcer::Planning planning;
    std::uint64_t round_trips;  // first page
    PolicyEnforcer::Counts calls;
  };
  const Case cases[] = {
      {"PermissionRefs", false, PolicyEnforcer::Planning::kExact, 2, {0, 0, 0, 1, 1}},
      {"AllowAll", true, PolicyEnforcer::Planning::kExact, 1, {0, 0, 0, 1, 0}},
      {"PerObject", false, PolicyEnforcer::Planning::kOff, 2, {0, 1, 30, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enforcer_.Reset();
    if (c.whole) {
      enforcer_.GrantOrganization(account_, org, kRead);
    } else {
      enforcer_.Grant(account_, org, open, kRead);
    }
    const std::uint64_t before = RoundTrips();
    auto [page, err] = PageOf(org, {}, 4, std::nullopt, "", c.planning);
    ASSERT_OK(err);
    EXPECT_EQ(RoundTrips() - before, c.round_trips);
    const PolicyEnforcer::Counts calls = enforcer_.Calls();
    EXPECT_EQ(calls.enforce, c.calls.enforce);
    EXPECT_EQ(calls.batches, c.calls.batches);
    EXPECT_EQ(calls.batched_objects, c.calls.batched_objects);
    EXPECT_EQ(calls.plans, c.calls.plans);
    EXPECT_EQ(calls.present_reads, c.calls.present_reads);
    const std::vector<bson::ObjectID> first(allowed.begin(), allowed.begin() + 4);
    if (c.whole) {
      EXPECT_EQ(page.Items.size(), 4u);
    } else {
      EXPECT_THAT(IDs(page.Items), ElementsAreArray(first));
    }
    EXPECT_TRUE(page.HasMore);
  }
}

// A reader allowed one object in a hundred walks to the end in pages that are always full,
// one query each, however many denied objects lie between.
TEST_F(PlanTest, SparseReaderWalksFullPages) {
  const bson::ObjectID org = bson::ObjectID::New();
  const bson::ObjectID open = bson::ObjectID::New();
  std::vector<bson::ObjectID> allowed;
  for (int i = 0; i < 400; ++i) {
    const bool readable = i % 100 == 7;
    const model::Tag tag = Insert(org, readable ? open : bson::ObjectID::New(), "t");
    if (readable) allowed.push_back(tag.ID);
  }
  enforcer_.Grant(account_, org, open, kRead);
  std::vector<bson::ObjectID> walked;
  std::string cursor;
  int pages = 0;
  const std::uint64_t before = RoundTrips();
  for (bool more = true; more; ++pages) {
    auto [page, err] = PageOf(org, {}, 2, std::nullopt, cursor, PolicyEnforcer::Planning::kExact);
    ASSERT_OK(err);
    for (const bson::ObjectID& id : IDs(page.Items)) walked.push_back(id);
    more = page.HasMore;
    cursor = page.NextCursor;
  }
  EXPECT_THAT(walked, ElementsAreArray(allowed));
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(RoundTrips() - before, 4u);  // per page: the references present, the page
  EXPECT_EQ(enforcer_.Calls().batches, 0);
}

// A planned page of the largest size, and a planned listing of as many, are one round trip
// each: the find asks for all of them in its first reply, not the server's default of 101.
TEST_F(PlanTest, LargestPlannedPageIsOneRoundTrip) {
  const bson::ObjectID org = bson::ObjectID::New();
  const bson::ObjectID policy = bson::ObjectID::New();
  for (std::int64_t i = 0; i <= kMaxPageSize; ++i) Insert(org, policy, "t");
  enforcer_.GrantOrganization(account_, org, kRead);

  std::uint64_t before = RoundTrips();
  auto [page, err] =
      PageOf(org, {}, kMaxPageSize, std::nullopt, "", PolicyEnforcer::Planning::kExact);
  ASSERT_OK(err);
  EXPECT_EQ(page.Items.size(), static_cast<std::size_t>(kMaxPageSize));
  EXPECT_TRUE(page.HasMore);
  EXPECT_EQ(RoundTrips() - before, 1u);

  before = RoundTrips();
  auto [list, list_err] =
      ListOf(org, {}, kMaxPageSize, std::nullopt, std::nullopt, PolicyEnforcer::Planning::kExact);
  ASSERT_OK(list_err);
  EXPECT_EQ(list.size(), static_cast<std::size_t>(kMaxPageSize));
  EXPECT_EQ(RoundTrips() - before, 1u);
}

// A plan holds for the listed organization only: its condition is part of every planned
// query, so a caller's filter that names no organization lists, pages and counts the listed
// organization's objects and no other's, though the account may read both.
TEST_F(PlanTest, PlannedListingsKeepToTheListedOrganization) {
  const bson::ObjectID org = bson::ObjectID::New();
  const bson::ObjectID other = bson::ObjectID::New();
  const bson::ObjectID policy = bson::ObjectID::New();
  std::vector<bson::ObjectID> own;
  for (int i = 0; i < 3; ++i) {
    own.push_back(Insert(org, policy, "shared").ID);
    Insert(other, policy, "shared");
  }
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "AllowAll" : "AllowPermissionRefs");
    enforcer_.Reset();
    for (const bson::ObjectID& o : {org, other}) {
      if (whole) {
        enforcer_.GrantOrganization(account_, o, kRead);
      } else {
        enforcer_.Grant(account_, o, policy, kRead);
      }
    }
    auto filter = repository::Query();
    auto [list, list_err] = GetProtectedObjects<model::Tag>(ctx_, blog::Nop(), account_, org, kRead,
                                                            filter, {}, {}, {}, enforcer_, *repo_);
    ASSERT_OK(list_err);
    EXPECT_THAT(IDs(list), ElementsAreArray(own));
    auto [page, page_err] =
        GetProtectedPage<model::Tag>(ctx_, blog::Nop(), account_, org, kRead, repository::Query(),
                                     10, {}, "", enforcer_, *repo_, {.WithTotal = true});
    ASSERT_OK(page_err);
    EXPECT_THAT(IDs(page.Items), ElementsAreArray(own));
    EXPECT_FALSE(page.HasMore);
    EXPECT_EQ(page.Total, (ReadableTotal{3, true}));
    auto [total, total_err] = CountProtectedObjects<model::Tag>(
        ctx_, blog::Nop(), account_, org, kRead, repository::Query(), {}, enforcer_, *repo_);
    ASSERT_OK(total_err);
    EXPECT_EQ(total, (ReadableTotal{3, true}));
    EXPECT_EQ(enforcer_.Calls().plans, 3);
  }
}

// ---- A plan that cannot be trusted -----------------------------------------------------------

// An enforcer that answers every plan request with the plan `make` gives for it.
class FixedPlanEnforcer final : public ::tagstore::auth::Enforcer {
 public:
  using Make = std::function<::tagstore::auth::DecisionPlan(const ::tagstore::auth::PlanRequest&)>;
  explicit FixedPlanEnforcer(Make make) : make_(std::move(make)) {}

  berrors::Result<bool> Enforce(const bctx::Context&, const bson::ObjectID&, const bson::ObjectID&,
                                const bson::ObjectID&, const bson::ObjectID&,
                                const model::Action&) const override {
    return {true, {}};
  }
  berrors::Result<::tagstore::auth::Decisions> EnforceBatch(const bctx::Context&,
                                                            std::span<const model::PermissionBound>,
                                                            const bson::ObjectID&,
                                                            const model::Action&) const override {
    return {};
  }
  berrors::Result<::tagstore::auth::DecisionPlan> PlanDecisions(
      const bctx::Context&, const ::tagstore::auth::PlanRequest& request) const override {
    return {make_(request), {}};
  }
  berrors::Result<std::vector<model::Role>> GetRoles(const bctx::Context&, const bson::ObjectID&,
                                                     const bson::ObjectID&) const override {
    return {};
  }
  berrors::Result<::tagstore::auth::Permissions> GetPermissions(
      const bctx::Context&, const bson::ObjectID&, const bson::ObjectID&) const override {
    return {};
  }

 private:
  Make make_;
};

// A planning error, a plan for another organization (of any kind) and a plan of an unknown
// kind each end every listing with an error and nothing read: never a wider listing, nor an
// empty one that hides the refusal.
TEST_F(PlanTest, UntrustworthyPlansAreRefused) {
  const bson::ObjectID org = bson::ObjectID::New();
  Insert(org, bson::ObjectID::New(), "t");
  enforcer_.GrantOrganization(account_, org, kRead);
  using ::tagstore::auth::DecisionPlan;
  const FixedPlanEnforcer unknown([](const ::tagstore::auth::PlanRequest& request) {
    DecisionPlan plan;
    plan.Kind = static_cast<::tagstore::auth::PlanKind>(42);
    plan.OrganizationRef = request.OrganizationRef;
    return plan;
  });
  const FixedPlanEnforcer foreign_refs([](const ::tagstore::auth::PlanRequest&) {
    return DecisionPlan::AllowPermissionRefs(bson::ObjectID::New(), {bson::ObjectID::New()});
  });
  const FixedPlanEnforcer foreign_deny_all([](const ::tagstore::auth::PlanRequest&) {
    return DecisionPlan::DenyAll(bson::ObjectID::New());
  });
  struct Case {
    const char* name;
    const ::tagstore::auth::Enforcer* enforcer;
    PolicyEnforcer::Planning planning;
    const berrors::Error* want;  // the very error, or one that wraps it
    const char* entry;
  };
  const Case cases[] = {
      {"PlanningFails", &enforcer_, PolicyEnforcer::Planning::kFail, &PolicyEnforcer::PlanFailure(),
       "Failed to plan object decisions"},
      {"ForeignOrganization", &enforcer_, PolicyEnforcer::Planning::kForeignOrganization,
       &berrors::ErrAccessDenied, "Refused a decision plan"},
      {"ForeignPermissionRefs", &foreign_refs, PolicyEnforcer::Planning::kExact,
       &berrors::ErrAccessDenied, "Refused a decision plan"},
      {"ForeignDenyAll", &foreign_deny_all, PolicyEnforcer::Planning::kExact,
       &berrors::ErrAccessDenied, "Refused a decision plan"},
      {"UnknownKind", &unknown, PolicyEnforcer::Planning::kExact, &berrors::ErrAccessDenied,
       "Refused a decision plan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enforcer_.SetPlanning(c.planning);
    const auto obs = std::make_shared<blog::Observer>();
    const blog::Logger logger(obs);
    const std::uint64_t before = RoundTrips();

    auto filter = repository::OrgFilter(org);
    auto [list, list_err] = GetProtectedObjects<model::Tag>(
        ctx_, logger, account_, org, kRead, filter, {}, {}, {}, *c.enforcer, *repo_);
    EXPECT_ERROR_IS(list_err, *c.want);
    EXPECT_THAT(list, IsEmpty());
    auto [page, page_err] =
        GetProtectedPage<model::Tag>(ctx_, logger, account_, org, kRead, repository::OrgFilter(org),
                                     5, {}, "", *c.enforcer, *repo_);
    EXPECT_ERROR_IS(page_err, *c.want);
    EXPECT_THAT(page.Items, IsEmpty());
    EXPECT_FALSE(page.HasMore);
    auto [total, total_err] = CountProtectedObjects<model::Tag>(
        ctx_, logger, account_, org, kRead, repository::OrgFilter(org), {}, *c.enforcer, *repo_);
    EXPECT_ERROR_IS(total_err, *c.want);

    EXPECT_EQ(RoundTrips(), before);
    const auto entries = obs->Entries();
    ASSERT_EQ(entries.size(), 3u);
    const berrors::Error errors[] = {list_err, page_err, total_err};
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].level, blog::Level::kWarn);
      EXPECT_EQ(entries[i].message, c.entry);
      EXPECT_THAT(
          entries[i].fields,
          ElementsAre(blog::Err(errors[i]), blogfields::ObjRef("account_ref", account_),
                      blogfields::ObjRef("organization_ref", org), blog::String("action", kRead)));
    }
  }
}

// ---- Rough edges of the keyset-paged listing -------------------------------------------------

// The listing leaves its caller's filter as it was, so the same filter object serves the next
// page under an archived selection; the nil organization is refused before any round trip.
TEST_F(PlanTest, PageLeavesTheFilterAndRefusesTheNilOrganization) {
  const bson::ObjectID org = bson::ObjectID::New();
  enforcer_.GrantOrganization(account_, org, kRead);
  for (int i = 0; i < 5; ++i) Insert(org, bson::ObjectID::New(), "t", i == 2);
  for (const auto planning : {PolicyEnforcer::Planning::kExact, PolicyEnforcer::Planning::kOff}) {
    enforcer_.SetPlanning(planning);
    const auto filter = repository::OrgFilter(org);
    const bson::Document as_given = filter.BuildQuery();
    std::string cursor;
    std::size_t listed = 0;
    for (bool more = true; more;) {
      auto [page, err] = GetProtectedPage<model::Tag>(ctx_, blog::Nop(), account_, org, kRead,
                                                      filter, 2, false, cursor, enforcer_, *repo_);
      ASSERT_OK(err);
      EXPECT_EQ(filter.BuildQuery(), as_given);
      listed += page.Items.size();
      more = page.HasMore;
      cursor = page.NextCursor;
    }
    EXPECT_EQ(listed, 4u);
  }

  enforcer_.ClearCalls();
  const std::uint64_t before = RoundTrips();
  auto [page, err] = GetProtectedPage<model::Tag>(ctx_, blog::Nop(), account_, bson::NilObjectID,
                                                  kRead, repository::OrgFilter(bson::NilObjectID),
                                                  2, {}, "", enforcer_, *repo_);
  EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
  auto [total, total_err] = CountProtectedObjects<model::Tag>(
      ctx_, blog::Nop(), account_, bson::NilObjectID, kRead,
      repository::OrgFilter(bson::NilObjectID), {}, enforcer_, *repo_);
  EXPECT_ERROR_IS(total_err, berrors::ErrInvalidArg);
  EXPECT_EQ(RoundTrips(), before);
  EXPECT_EQ(enforcer_.Calls().plans, 0);
}

// A stored object that cannot be decoded ends its page, named by the error, and the cursor
// goes on after it: the walk reaches every other object, on both paths, whether the object
// falls inside a page or just past a full one.
TEST_F(PlanTest, UndecodableObjectIsNamedAndPassed) {
  const bson::ObjectID org = bson::ObjectID::New();
  const bson::ObjectID policy = bson::ObjectID::New();
  enforcer_.Grant(account_, org, policy, kRead);
  std::vector<bson::ObjectID> good;
  bson::ObjectID bad;
  for (int i = 0; i < 5; ++i) {
    if (i == 2) {
      bad = bson::ObjectID::New();
      // A name that is not a string.
      ASSERT_OK(db_.Collection("tags").InsertOne(
          ctx_,
          bson::MakeDocument(
              {{"_id", bad}, {"permissionRef", policy}, {"organizationRef", org}, {"name", 7}})));
      continue;
    }
    good.push_back(Insert(org, policy, "t").ID);
  }
  struct Case {
    const char* name;
    std::int64_t pageSize;
    std::vector<std::vector<bson::ObjectID>> pages;  // a page with the error is empty-marked
    std::vector<bool> failed;
  };
  const Case cases[] = {
      {"InsideAPage", 3, {{good[0], good[1]}, {good[2], good[3]}}, {true, false}},
      {"PastAFullPage", 2, {{good[0], good[1]}, {}, {good[2], good[3]}}, {false, true, false}},
  };
  for (const auto planning : {PolicyEnforcer::Planning::kExact, PolicyEnforcer::Planning::kOff}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (planning == PolicyEnforcer::Planning::kExact ? " planned" : " per object"));
      std::string cursor;
      for (std::size_t i = 0; i < c.pages.size(); ++i) {
        auto [page, err] = PageOf(org, {}, c.pageSize, std::nullopt, cursor, planning);
        EXPECT_THAT(IDs(page.Items), ElementsAreArray(c.pages[i]));
        if (c.failed[i]) {
          ASSERT_TRUE(err);
          EXPECT_THAT(err.Text(), HasSubstr(bad.Hex()));
          EXPECT_TRUE(page.HasMore);
        } else {
          EXPECT_OK(err);
        }
        EXPECT_EQ(page.HasMore, i + 1 < c.pages.size());
        cursor = page.NextCursor;
      }
    }
  }
}

// Several stored objects of one page cannot be decoded: the error names the first in listing
// (identifier) order, whatever order the server returns them in, the page holds the objects
// before it, and the cursor continues right after it, to the next one and past it.
TEST_F(PlanTest, FirstOfSeveralUndecodableObjectsIsNamed) {
  const bson::ObjectID org = bson::ObjectID::New();
  const bson::ObjectID policy = bson::ObjectID::New();
  enforcer_.Grant(account_, org, policy, kRead);
  std::vector<bson::ObjectID> ids(5);
  for (bson::ObjectID& id : ids) id = bson::ObjectID::New();  // ascending
  const auto good = [&](std::size_t i) {
    model::Tag tag;
    tag.ID = ids[i];
    tag.OrganizationRef = org;
    tag.PermissionRef = policy;
    tag.Name = "t";
    ASSERT_OK(repo_->Insert(ctx_, tag, nullptr));
  };
  const auto bad = [&](std::size_t i) {  // a name that is not a string
    ASSERT_OK(db_.Collection("tags").InsertOne(
        ctx_,
        bson::MakeDocument(
            {{"_id", ids[i]}, {"permissionRef", policy}, {"organizationRef", org}, {"name", 7}})));
  };
  // Stored out of identifier order: a server that returns them as stored meets ids[3] first.
  bad(3);
  good(0);
  good(2);
  bad(1);
  good(4);
  struct Want {
    std::vector<bson::ObjectID> items;
    std::optional<bson::ObjectID> named;
  };
  const Want pages[] = {{{ids[0]}, ids[1]}, {{ids[2]}, ids[3]}, {{ids[4]}, std::nullopt}};
  for (const auto planning : {PolicyEnforcer::Planning::kExact, PolicyEnforcer::Planning::kOff}) {
    SCOPED_TRACE(planning == PolicyEnforcer::Planning::kExact ? "planned" : "per object");
    std::string cursor;
    for (std::size_t i = 0; i < std::size(pages); ++i) {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      auto [page, err] = PageOf(org, {}, 10, std::nullopt, cursor, planning);
      EXPECT_THAT(IDs(page.Items), ElementsAreArray(pages[i].items));
      if (pages[i].named) {
        ASSERT_TRUE(err);
        EXPECT_THAT(err.Text(), HasSubstr(pages[i].named->Hex()));
        EXPECT_TRUE(page.HasMore);
      } else {
        EXPECT_OK(err);
        EXPECT_FALSE(page.HasMore);
      }
      cursor = page.NextCursor;
    }
  }
}

// A walk that asks for the total gets it on every page, counted anew at each call: a readable
// object added during the walk shows in the next page's total, on both paths.
TEST_F(PlanTest, TotalIsOnEveryPageOfAWalk) {
  const bson::ObjectID org = bson::ObjectID::New();
  const bson::ObjectID open = bson::ObjectID::New();
  enforcer_.Grant(account_, org, open, kRead);
  for (int i = 0; i < 6; ++i) Insert(org, i % 3 == 2 ? bson::ObjectID::New() : open, "t");
  for (const auto planning : {PolicyEnforcer::Planning::kExact, PolicyEnforcer::Planning::kOff}) {
    SCOPED_TRACE(planning == PolicyEnforcer::Planning::kExact ? "planned" : "per object");
    std::string cursor;
    int pages = 0;
    for (bool more = true; more; ++pages) {
      ASSERT_LT(pages, 10) << "the walk did not end";
      const auto readable = static_cast<std::int64_t>(Readable(org, {}, std::nullopt).size());
      auto [page, err] =
          PageOf(org, {}, 2, std::nullopt, cursor, planning, {.ChunkSize = 2, .WithTotal = true});
      ASSERT_OK(err);
      EXPECT_EQ(page.Total, (ReadableTotal{readable, true}));
      more = page.HasMore;
      cursor = page.NextCursor;
      if (pages < 2) Insert(org, open, "added");
    }
    EXPECT_GE(pages, 3);
  }
}

// Decided object by object, a total stops at the cap on examined objects and says so.
TEST_F(PlanTest, TotalBoundedByTheCapIsMarked) {
  const bson::ObjectID org = bson::ObjectID::New();
  const bson::ObjectID open = bson::ObjectID::New();
  for (int i = 0; i < 12; ++i) Insert(org, i % 2 == 0 ? open : bson::ObjectID::New(), "t");
  enforcer_.Grant(account_, org, open, kRead);
  const PageOptions options{.ChunkSize = 2, .MaxExamined = 5};
  for (const auto& [planning, want] :
       {std::pair{PolicyEnforcer::Planning::kOff, ReadableTotal{3, false}},
        std::pair{PolicyEnforcer::Planning::kExact, ReadableTotal{6, true}}}) {
    enforcer_.SetPlanning(planning);
    auto [total, err] = CountProtectedObjects<model::Tag>(ctx_, blog::Nop(), account_, org, kRead,
                                                          repository::OrgFilter(org), {}, enforcer_,
                                                          *repo_, options);
    ASSERT_OK(err);
    EXPECT_EQ(total, want);
  }
}

}  // namespace
}  // namespace tagstore::butil::db::auth
