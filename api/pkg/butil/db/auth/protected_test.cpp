// Tests of the protected listing against a disposable server, with a scripted enforcer: one
// server for the executable, one database per test, one collection per test (or per table row).
#include "api/pkg/butil/db/auth/protected.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/blog/observer.h"
#include "api/pkg/db/internal/mongo/repositoryimp/repository.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/model/tag.h"
#include "api/pkg/mongo/testing/faults.h"
#include "api/pkg/testing/testutil/server.h"
#include "api/pkg/testing/testutil/subtest.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::butil::db::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using testutil::Subtest;

// ---- Enforcer double -------------------------------------------------------------------------

// Decides per object as scripted (allowed unless told otherwise) and records its calls.
class ScriptedEnforcer final : public ::tagstore::auth::Enforcer {
 public:
  enum class Verdict {
    kAllow,
    kDeny,     // an entry false
    kMissing,  // no entry in a batch decision
    kFail,     // the whole call fails with `failure`
  };
  struct BatchCall {
    std::vector<bson::ObjectID> ids;
    bson::ObjectID accountRef;
    model::Action action;
  };

  const berrors::Error failure = berrors::Error::New("enforcer unavailable");

  void Set(const bson::ObjectID& id, Verdict verdict) {
    std::lock_guard<std::mutex> lock(mu_);
    verdicts_[id] = verdict;
  }
  // Adds a true entry for `id` to every batch decision, listed or not.
  void AlsoAllow(const bson::ObjectID& id) {
    std::lock_guard<std::mutex> lock(mu_);
    extra_.push_back(id);
  }
  // Runs during every batch decision, before it returns.
  void OnBatch(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    on_batch_ = std::move(hook);
  }

  // Forgets the script and the recorded calls.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    verdicts_.clear();
    extra_.clear();
    on_batch_ = nullptr;
    batch_calls_.clear();
    enforce_calls_ = 0;
  }

  [[nodiscard]] std::vector<BatchCall> BatchCalls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return batch_calls_;
  }
  [[nodiscard]] int EnforceCalls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return enforce_calls_;
  }

  berrors::Result<bool> Enforce(const bctx::Context&, const bson::ObjectID&, const bson::ObjectID&,
                                const bson::ObjectID&, const bson::ObjectID& objectRef,
                                const model::Action&) const override {
    std::lock_guard<std::mutex> lock(mu_);
    ++enforce_calls_;
    switch (VerdictOf(objectRef)) {
      case Verdict::kAllow:
        return {true, {}};
      case Verdict::kFail:
        return {false, failure};
      default:
        return {false, {}};
    }
  }

  berrors::Result<::tagstore::auth::Decisions> EnforceBatch(
      const bctx::Context&, std::span<const model::PermissionBound> objectRefs,
      const bson::ObjectID& accountRef, const model::Action& action) const override {
    std::function<void()> hook;
    ::tagstore::auth::Decisions decisions;
    bool failed = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      BatchCall call{{}, accountRef, action};
      for (const model::PermissionBound& object : objectRefs) {
        call.ids.push_back(object.ID);
        switch (VerdictOf(object.ID)) {
          case Verdict::kAllow:
            decisions[object.ID] = true;
            break;
          case Verdict::kDeny:
            decisions[object.ID] = false;
            break;
          case Verdict::kMissing:
            break;
          case Verdict::kFail:
            failed = true;
            break;
        }
      }
      for (const bson::ObjectID& id : extra_) decisions[id] = true;
      batch_calls_.push_back(std::move(call));
      hook = on_batch_;
    }
    if (hook) hook();
    if (failed) return {{}, failure};
    return {std::move(decisions), {}};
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
  Verdict VerdictOf(const bson::ObjectID& id) const {  // mu_ held
    const auto it = verdicts_.find(id);
    return it == verdicts_.end() ? Verdict::kAllow : it->second;
  }

  mutable std::mutex mu_;
  std::unordered_map<bson::ObjectID, Verdict> verdicts_;
  std::vector<bson::ObjectID> extra_;
  std::function<void()> on_batch_;
  mutable std::vector<BatchCall> batch_calls_;
  mutable int enforce_calls_ = 0;
};

// ---- Fixture ---------------------------------------------------------------------------------

class GetProtectedObjectsTest : public testutil::ServerTest {
 protected:
  using Verdict = ScriptedEnforcer::Verdict;

  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    obs_ = std::make_shared<blog::Observer>();
    logger_ = blog::Logger(obs_);
  }

  // A repository over a collection of this test's own; `suffix` tells table rows apart.
  std::shared_ptr<repository::Repository> NewRepo(const std::string& suffix = "") const {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return repositoryimp::CreateMongoRepository(db_, suffix.empty() ? name : name + "_" + suffix);
  }

  // Stores `n` tags of `org`, in identifier order (tags[i] has the i-th smallest identifier),
  // inserted in reverse so that the server's natural order is not the identifier order. Those
  // whose index is in `archived` are archived.
  std::vector<model::Tag> Seed(const repository::Repository& repo, int n,
                               const std::set<int>& archived = {},
                               std::optional<bson::ObjectID> org = std::nullopt) const {
    std::vector<bson::ObjectID> ids(n);
    for (bson::ObjectID& id : ids) id = bson::ObjectID::New();
    std::sort(ids.begin(), ids.end());
    std::vector<model::Tag> tags(n);
    for (int i = n - 1; i >= 0; --i) {
      tags[i].ID = ids[i];
      tags[i].OrganizationRef = org.value_or(org_);
      tags[i].PermissionRef = bson::ObjectID::New();
      tags[i].Name = "Tag " + std::to_string(i);
      tags[i].Archived = archived.contains(i);
      EXPECT_OK(repo.Insert(ctx_, tags[i], nullptr));
    }
    return tags;
  }

  // Lists as the tag store does: the organization's tags, action "read".
  berrors::Result<std::vector<model::Tag>> List(const repository::Repository& repo,
                                                std::optional<std::int64_t> limit,
                                                std::optional<std::int64_t> offset,
                                                std::optional<bool> isArchived,
                                                const bctx::Context& ctx) const {
    auto filter = repository::OrgFilter(org_);
    return GetProtectedObjects<model::Tag>(ctx, logger_, account_, org_,
                                           ::tagstore::auth::ActionRead, filter, limit, offset,
                                           isArchived, enforcer_, repo);
  }
  berrors::Result<std::vector<model::Tag>> List(const repository::Repository& repo,
                                                std::optional<std::int64_t> limit = {},
                                                std::optional<std::int64_t> offset = {},
                                                std::optional<bool> isArchived = {}) const {
    return List(repo, limit, offset, isArchived, ctx_);
  }

  // Arms a fault on the next cursor opened through the client when the enforcer decides.
  // `ExpectNoReadAfterDecision` then finds it still armed only if no read followed.
  void ArmReadProbe() {
    enforcer_.OnBatch([this] {
      mongotesting::Faults::InjectCursorFault(client(), {.after_documents = 0, .error = probe_});
    });
  }
  void ExpectNoReadAfterDecision(const repository::Repository& repo) const {
    auto [ids, err] = repo.ListIDs(ctx_, repository::Query());
    EXPECT_EQ(err, probe_) << "a read followed the decision";
  }

  static std::vector<bson::ObjectID> IDs(const std::vector<model::Tag>& tags) {
    std::vector<bson::ObjectID> ids;
    ids.reserve(tags.size());
    for (const model::Tag& tag : tags) ids.push_back(tag.ID);
    return ids;
  }

  const bctx::Context ctx_ = bctx::Background();
  const bson::ObjectID org_ = bson::ObjectID::New();
  const bson::ObjectID account_ = bson::ObjectID::New();
  const berrors::Error probe_ = berrors::Error::New("read probe");
  ScriptedEnforcer enforcer_;
  std::shared_ptr<blog::Observer> obs_;
  blog::Logger logger_;
};

// ---- Tests -----------------------------------------------------------------------------------

// Paging counts allowed objects only. The page is the slice [offset, offset + limit) of the
// allowed objects in identifier order, whatever order the server keeps them in.
TEST_F(GetProtectedObjectsTest, PagingCountsAllowedObjectsOnly) {
  struct Case {
    const char* name;
    int objects;
    std::set<int> denied;
    std::optional<std::int64_t> limit, offset;
    std::size_t from, count;  // the expected slice of the allowed objects
  };
  const std::vector<Case> cases = {
      {"SevenAllowedLimit", 7, {}, 3, {}, 0, 3},
      {"SevenAllowedLimitOffset", 7, {}, 3, 2, 2, 3},
      {"TwoOfFiveDeniedLimitOffset", 5, {1, 3}, 2, 1, 1, 2},
      {"OffsetPastTheAllowed", 5, {1, 3}, {}, 3, 0, 0},
      {"LimitPastTheAllowed", 5, {1, 3}, 10, 1, 1, 2},
      {"LimitZeroReadsToTheEnd", 7, {}, 0, 2, 2, 5},
  };
  for (const Case& c : cases) {
    Subtest(c.name, [&] {
      const auto repo = NewRepo(c.name);
      const std::vector<model::Tag> tags = Seed(*repo, c.objects);
      std::vector<bson::ObjectID> allowed;
      for (int i = 0; i < c.objects; ++i) {
        if (c.denied.contains(i)) {
          enforcer_.Set(tags[i].ID, Verdict::kDeny);
        } else {
          allowed.push_back(tags[i].ID);
        }
      }

      auto [all, all_err] = List(*repo);
      ASSERT_OK(all_err);
      ASSERT_THAT(IDs(all), ElementsAreArray(allowed));

      auto [page, err] = List(*repo, c.limit, c.offset);
      ASSERT_OK(err);
      const auto from = allowed.begin() + static_cast<std::ptrdiff_t>(c.from);
      const std::vector<bson::ObjectID> want(from, from + static_cast<std::ptrdiff_t>(c.count));
      EXPECT_THAT(IDs(page), ElementsAreArray(want));

      // The permission listing is unpaged: every matching object is decided on, once per
      // call, in identifier order.
      const auto calls = enforcer_.BatchCalls();
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_THAT(calls[1].ids, ElementsAreArray(IDs(tags)));
      EXPECT_EQ(calls[1].accountRef, account_);
      EXPECT_EQ(calls[1].action, "read");
      EXPECT_EQ(enforcer_.EnforceCalls(), 0);
    });
    enforcer_.Reset();
  }
  EXPECT_THAT(obs_->Entries(), IsEmpty());
}

// Consecutive pages cover the allowed objects once each, and the same call gives the same
// page again.
TEST_F(GetProtectedObjectsTest, PagesAreStable) {
  const auto repo = NewRepo();
  const std::vector<model::Tag> tags = Seed(*repo, 10);
  std::vector<bson::ObjectID> allowed;
  for (int i = 0; i < 10; ++i) {
    if (i % 3 == 1) {
      enforcer_.Set(tags[i].ID, Verdict::kDeny);
    } else {
      allowed.push_back(tags[i].ID);
    }
  }
  std::vector<bson::ObjectID> walked;
  for (std::int64_t offset = 0; offset < 9; offset += 3) {
    auto [page, err] = List(*repo, 3, offset);
    ASSERT_OK(err);
    auto [again, again_err] = List(*repo, 3, offset);
    ASSERT_OK(again_err);
    EXPECT_THAT(IDs(again), ElementsAreArray(IDs(page)));
    for (const bson::ObjectID& id : IDs(page)) walked.push_back(id);
  }
  EXPECT_THAT(walked, ElementsAreArray(allowed));
}

// The final read is the caller's filter AND the page's identifiers: an object moved out of the
// organization or deleted while the enforcer decides is not listed, and one changed within
// it is listed as it now is.
TEST_F(GetProtectedObjectsTest, ObjectsChangedDuringTheDecision) {
  const auto repo = NewRepo();
  const std::vector<model::Tag> tags = Seed(*repo, 4);
  enforcer_.OnBatch([&] {
    EXPECT_OK(repo->Patch(ctx_, tags[1].ID,
                          repository::Patch().Set(repository::OrgField(), bson::ObjectID::New())));
    EXPECT_OK(repo->Delete(ctx_, tags[2].ID));
    EXPECT_OK(repo->Patch(ctx_, tags[3].ID,
                          repository::Patch().Set(repository::Field("name"), "renamed")));
  });
  auto [got, err] = List(*repo);
  ASSERT_OK(err);
  EXPECT_THAT(IDs(got), ElementsAre(tags[0].ID, tags[3].ID));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Name, "renamed");
  EXPECT_EQ(got[1].OrganizationRef, org_);
}

// An empty filter lists every allowed object of the collection; the final read then holds
// "$and": [{}] beside the page's identifiers.
TEST_F(GetProtectedObjectsTest, EmptyFilter) {
  const auto repo = NewRepo();
  const std::vector<model::Tag> ours = Seed(*repo, 2);
  const std::vector<model::Tag> theirs = Seed(*repo, 1, {}, bson::ObjectID::New());
  auto filter = repository::Query();
  auto [got, err] =
      GetProtectedObjects<model::Tag>(ctx_, logger_, account_, org_, ::tagstore::auth::ActionRead,
                                      filter, 2, 1, {}, enforcer_, *repo);
  ASSERT_OK(err);
  std::vector<bson::ObjectID> all = IDs(ours);
  all.push_back(theirs[0].ID);
  std::sort(all.begin(), all.end());
  EXPECT_THAT(IDs(got), ElementsAre(all[1], all[2]));
}

// Paging input that cannot be a position is refused before any round trip (the context has
// ended, so a round trip would fail otherwise); an offset past the allowed objects reads
// nothing after the decision.
TEST_F(GetProtectedObjectsTest, PagingEdges) {
  const auto repo = NewRepo();
  Seed(*repo, 3);
  auto [ended, cancel] = bctx::WithCancel(ctx_);
  cancel();
  struct Case {
    const char* name;
    std::optional<std::int64_t> limit, offset;
  };
  for (const Case& c : {Case{"negative limit", -1, {}}, Case{"negative offset", 1, -2}}) {
    SCOPED_TRACE(c.name);
    auto [got, err] = List(*repo, c.limit, c.offset, {}, ended);
    EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
    EXPECT_THAT(got, IsEmpty());
  }
  EXPECT_THAT(enforcer_.BatchCalls(), IsEmpty());

  ArmReadProbe();
  auto [got, err] = List(*repo, 2, 3);
  EXPECT_OK(err);
  EXPECT_THAT(got, IsEmpty());
  ExpectNoReadAfterDecision(*repo);
  EXPECT_THAT(obs_->Entries(), IsEmpty());
}

// Only listed identifiers that the decision maps to true are read: a missing or false entry
// leaves its object out, and an entry for an object that was not listed admits nothing.
TEST_F(GetProtectedObjectsTest, OnlyListedAndAllowedObjectsAreRead) {
  const auto repo = NewRepo();
  const std::vector<model::Tag> tags = Seed(*repo, 4);
  const std::vector<model::Tag> foreign = Seed(*repo, 1, {}, bson::ObjectID::New());
  enforcer_.Set(tags[1].ID, Verdict::kDeny);
  enforcer_.Set(tags[2].ID, Verdict::kMissing);
  enforcer_.AlsoAllow(foreign[0].ID);

  auto [got, err] = List(*repo);
  ASSERT_OK(err);
  EXPECT_THAT(IDs(got), UnorderedElementsAreArray({tags[0].ID, tags[3].ID}));
}

TEST_F(GetProtectedObjectsTest, NothingToShowIsNoData) {
  Subtest("NothingMatches", [&] {
    const auto repo = NewRepo("none");
    Seed(*repo, 2, {}, bson::ObjectID::New());  // another organization's
    auto [got, err] = List(*repo, 3, 1, {});
    EXPECT_ERROR_IS(err, berrors::ErrNoData);
    EXPECT_EQ(err.Text(), "noData: no_data_found_or_allowed");
    EXPECT_THAT(got, IsEmpty());
    const auto calls = enforcer_.BatchCalls();
    ASSERT_EQ(calls.size(), 1u);  // asked all the same, about nothing
    EXPECT_THAT(calls[0].ids, IsEmpty());
  });
  Subtest("AllDenied", [&] {
    const auto repo = NewRepo("denied");
    for (const model::Tag& tag : Seed(*repo, 3)) enforcer_.Set(tag.ID, Verdict::kDeny);
    ArmReadProbe();
    auto [got, err] = List(*repo);
    EXPECT_ERROR_IS(err, berrors::ErrNoData);
    EXPECT_EQ(err.Text(), "noData: no_data_found_or_allowed");
    EXPECT_THAT(got, IsEmpty());
    ExpectNoReadAfterDecision(*repo);
  });
  EXPECT_THAT(obs_->Entries(), IsEmpty());
}

TEST_F(GetProtectedObjectsTest, ArchivedSelectionAppliesToBothReads) {
  struct Case {
    const char* name;
    std::optional<bool> isArchived;
    std::vector<int> want;  // indices of the tags decided on and returned
  };
  const std::vector<Case> cases = {
      {"Absent", {}, {0, 1, 2, 3}},
      {"Unarchived", false, {0, 3}},
      {"Archived", true, {1, 2}},
  };
  for (const Case& c : cases) {
    Subtest(c.name, [&] {
      const auto repo = NewRepo(c.name);
      const std::vector<model::Tag> tags = Seed(*repo, 4, {1, 2});
      std::vector<bson::ObjectID> want;
      for (int i : c.want) want.push_back(tags[i].ID);

      auto filter = repository::OrgFilter(org_);
      auto [got, err] = GetProtectedObjects<model::Tag>(ctx_, logger_, account_, org_,
                                                        ::tagstore::auth::ActionRead, filter, {},
                                                        {}, c.isArchived, enforcer_, *repo);
      ASSERT_OK(err);
      EXPECT_THAT(IDs(got), UnorderedElementsAreArray(want));
      const auto calls = enforcer_.BatchCalls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_THAT(calls[0].ids, UnorderedElementsAreArray(want));
      // The caller's filter carries the archived condition afterwards.
      auto want_filter = repository::OrgFilter(org_);
      want_filter.Archived(c.isArchived);
      EXPECT_EQ(filter.BuildQuery(), want_filter.BuildQuery());
    });
    enforcer_.Reset();
  }

  Subtest("ArchivedAfterTheDecision", [&] {
    // The final read selects again: an object archived after it was allowed is left out.
    const auto repo = NewRepo("late");
    const std::vector<model::Tag> tags = Seed(*repo, 3);
    enforcer_.OnBatch([&] {
      EXPECT_OK(repo->Patch(ctx_, tags[0].ID,
                            repository::Patch().Set(repository::IsArchivedField(), true)));
    });
    auto [got, err] = List(*repo, {}, {}, false);
    ASSERT_OK(err);
    EXPECT_THAT(IDs(got), UnorderedElementsAreArray({tags[1].ID, tags[2].ID}));
  });
}

TEST_F(GetProtectedObjectsTest, EnforcerFailureEndsTheListing) {
  const auto repo = NewRepo();
  const std::vector<model::Tag> tags = Seed(*repo, 3);
  enforcer_.Set(tags[1].ID, Verdict::kFail);
  ArmReadProbe();

  auto [got, err] = List(*repo);
  EXPECT_EQ(err, enforcer_.failure);  // the very error, not wrapped
  EXPECT_THAT(got, IsEmpty());
  ExpectNoReadAfterDecision(*repo);

  const std::vector<blog::Entry> entries = obs_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, blog::Level::kWarn);
  EXPECT_EQ(entries[0].message, "Failed to enforce object IDs");
  EXPECT_THAT(
      entries[0].fields,
      ElementsAre(blog::Err(err), blogfields::ObjRef("account_ref", account_),
                  blogfields::ObjRef("organization_ref", org_), blog::String("action", "read")));
}

TEST_F(GetProtectedObjectsTest, ListingFailureEndsTheListing) {
  const auto repo = NewRepo();
  Seed(*repo, 2);
  auto [cancelled, cancel] = bctx::WithCancel(ctx_);
  cancel();

  auto [got, err] = List(*repo, {}, {}, {}, cancelled);
  EXPECT_EQ(err, bctx::Canceled);
  EXPECT_THAT(got, IsEmpty());
  EXPECT_THAT(enforcer_.BatchCalls(), IsEmpty());
  const std::vector<blog::Entry> entries = obs_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, blog::Level::kWarn);
  EXPECT_EQ(entries[0].message, "Failed to fetch object IDs");
  EXPECT_EQ(entries[0].fields.at(0), blog::Err(bctx::Canceled));
}

// ---- Keyset pages ----------------------------------------------------------------------------

class GetProtectedPageTest : public GetProtectedObjectsTest {
 protected:
  using TagPage = Page<model::Tag>;

  // One page of the organization's tags, action "read", as the tag store asks for it.
  berrors::Result<TagPage> NextPage(const repository::Repository& repo, std::int64_t pageSize,
                                    std::string_view cursor, std::optional<bool> isArchived = {},
                                    const PageOptions& options = {}) const {
    auto filter = repository::OrgFilter(org_);
    return GetProtectedPage<model::Tag>(ctx_, logger_, account_, org_, ::tagstore::auth::ActionRead,
                                        filter, pageSize, isArchived, cursor, enforcer_, repo,
                                        options);
  }

  // The pages of a whole walk, following each cursor to the end; `between` runs after each
  // page but the last. Fails the test when a page breaks the contract of Page.
  std::vector<TagPage> Walk(const repository::Repository& repo, std::int64_t pageSize,
                            std::optional<bool> isArchived = {}, const PageOptions& options = {},
                            const std::function<void()>& between = nullptr) const {
    std::vector<TagPage> pages;
    std::string cursor;
    for (int call = 0; call < 100; ++call) {
      auto [page, err] = NextPage(repo, pageSize, cursor, isArchived, options);
      EXPECT_OK(err);
      if (err) break;
      EXPECT_LE(page.Items.size(), static_cast<std::size_t>(pageSize));
      EXPECT_EQ(page.NextCursor.empty(), !page.HasMore);
      cursor = page.NextCursor;
      const bool more = page.HasMore;
      pages.push_back(std::move(page));
      if (!more) return pages;
      if (between) between();
    }
    ADD_FAILURE() << "the walk did not end";
    return pages;
  }

  static std::vector<std::size_t> Sizes(const std::vector<TagPage>& pages) {
    std::vector<std::size_t> sizes;
    sizes.reserve(pages.size());
    for (const TagPage& page : pages) sizes.push_back(page.Items.size());
    return sizes;
  }
  static std::vector<bson::ObjectID> Joined(const std::vector<TagPage>& pages) {
    std::vector<bson::ObjectID> ids;
    for (const TagPage& page : pages) {
      for (const bson::ObjectID& id : IDs(page.Items)) ids.push_back(id);
    }
    return ids;
  }
};

// Pages hold allowed objects only, in identifier order, and a walk lists each exactly once.
// Where a page ends at a chunk's end the one more allowed object comes from the next chunk;
// the cap ends a call early, with what it has and a cursor, however few that is.
TEST_F(GetProtectedPageTest, PagesHoldAllowedObjectsOnly) {
  struct Case {
    const char* name;
    int objects;
    std::set<int> denied;
    std::int64_t pageSize;
    PageOptions options;
    std::vector<std::size_t> sizes;    // of the pages of the walk
    std::vector<std::size_t> batches;  // batch decisions per page, when it matters
  };
  std::set<int> first25;
  for (int i = 0; i < 25; ++i) first25.insert(i);
  const std::vector<Case> cases = {
      {"AllAllowed", 7, {}, 3, {}, {3, 3, 1}, {}},
      {"DeniedNeverCount", 10, {1, 3, 4, 8}, 2, {3, 100}, {2, 2, 2}, {}},
      {"PageEndsAtChunkEnd", 8, {}, 4, {4, 100}, {4, 4}, {2, 1}},
      {"PageEndsWithTheObjects", 4, {}, 4, {4, 100}, {4}, {1}},
      // The second page starts right after the first page's last object.
      {"NextAllowedTwoChunksOn", 9, {4, 5, 6, 7}, 4, {4, 100}, {4, 1}, {3, 2}},
      {"NothingAllowed", 5, {0, 1, 2, 3, 4}, 2, {}, {0}, {1}},
      {"NothingMatches", 0, {}, 2, {}, {0}, {0}},
      {"CapGivesEmptyPages", 30, first25, 3, {4, 10}, {0, 0, 3, 2}, {3, 3, 3, 1}},
      {"CapGivesAShortPage", 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 2, {5, 5}, {1, 0, 1}, {}},
  };
  for (const Case& c : cases) {
    Subtest(c.name, [&] {
      const auto repo = NewRepo(c.name);
      const std::vector<model::Tag> tags = Seed(*repo, c.objects);
      std::vector<bson::ObjectID> allowed;
      for (int i = 0; i < c.objects; ++i) {
        if (c.denied.contains(i)) {
          enforcer_.Set(tags[i].ID, Verdict::kDeny);
        } else {
          allowed.push_back(tags[i].ID);
        }
      }
      std::vector<std::size_t> batches;
      std::size_t before = 0;
      const std::vector<TagPage> pages = Walk(*repo, c.pageSize, {}, c.options, [&] {
        batches.push_back(enforcer_.BatchCalls().size() - before);
        before = enforcer_.BatchCalls().size();
      });
      batches.push_back(enforcer_.BatchCalls().size() - before);

      EXPECT_THAT(Joined(pages), ElementsAreArray(allowed));
      EXPECT_THAT(Sizes(pages), ElementsAreArray(c.sizes));
      if (!c.batches.empty()) {
        EXPECT_THAT(batches, ElementsAreArray(c.batches));
      }
      // No chunk exceeds its size, and no call examines more than the cap.
      const auto calls = enforcer_.BatchCalls();
      std::size_t call = 0;
      for (const std::size_t n : batches) {
        std::size_t examined = 0;
        for (std::size_t i = 0; i < n; ++i, ++call) {
          EXPECT_LE(calls[call].ids.size(), static_cast<std::size_t>(c.options.ChunkSize));
          EXPECT_EQ(calls[call].action, "read");
          examined += calls[call].ids.size();
        }
        EXPECT_LE(examined, static_cast<std::size_t>(c.options.MaxExamined));
      }
      EXPECT_EQ(enforcer_.EnforceCalls(), 0);
    });
    enforcer_.Reset();
  }
  EXPECT_THAT(obs_->Entries(), IsEmpty());
}

// A page continues right after the last object the previous call examined: objects deleted
// before they were reached are not listed, objects inserted ahead are listed once, objects
// inserted behind the cursor are not listed, and no object is listed twice.
TEST_F(GetProtectedPageTest, PagesNeitherOverlapNorSkipUnderWrites) {
  const auto repo = NewRepo();
  const std::vector<model::Tag> tags = Seed(*repo, 9);
  enforcer_.Set(tags[2].ID, Verdict::kDeny);
  std::vector<model::Tag> added;
  const auto add = [&](const bson::ObjectID& id) {
    model::Tag tag;
    tag.ID = id;
    tag.OrganizationRef = org_;
    tag.Name = "added";
    EXPECT_OK(repo->Insert(ctx_, tag, nullptr));
    added.push_back(tag);
  };
  int page = 0;
  const std::vector<TagPage> pages = Walk(*repo, 3, {}, {2, 100}, [&] {
    if (++page == 1) {
      EXPECT_OK(repo->Delete(ctx_, tags[0].ID));  // listed already
      EXPECT_OK(repo->Delete(ctx_, tags[4].ID));  // not reached yet
      add(bson::ObjectID::New());                 // ahead of the cursor
      bson::ObjectID::Bytes early{};
      early.back() = 1;
      add(bson::ObjectID(early));  // behind it
    } else {
      add(bson::ObjectID::New());
    }
  });
  EXPECT_THAT(Sizes(pages), ElementsAre(3, 3, 3));
  EXPECT_THAT(Joined(pages), ElementsAre(tags[0].ID, tags[1].ID, tags[3].ID, tags[5].ID, tags[6].ID,
                                         tags[7].ID, tags[8].ID, added[0].ID, added[2].ID));
}

// The page's read is the caller's filter AND its identifiers: an object moved out of the
// organization while the enforcer decides is left out, and the page is short for it.
TEST_F(GetProtectedPageTest, ObjectMovedDuringTheDecisionIsLeftOut) {
  const auto repo = NewRepo();
  const std::vector<model::Tag> tags = Seed(*repo, 4);
  enforcer_.OnBatch([&] {
    EXPECT_OK(repo->Patch(ctx_, tags[1].ID,
                          repository::Patch().Set(repository::OrgField(), bson::ObjectID::New())));
  });
  auto [page, err] = NextPage(*repo, 3, "");
  ASSERT_OK(err);
  EXPECT_THAT(IDs(page.Items), ElementsAre(tags[0].ID, tags[2].ID));
  EXPECT_TRUE(page.HasMore);
}

TEST_F(GetProtectedPageTest, ArchivedSelectionIsKeptAcrossTheCursor) {
  const auto repo = NewRepo();
  const std::vector<model::Tag> tags = Seed(*repo, 8, {1, 2, 5});
  struct Case {
    const char* name;
    std::optional<bool> isArchived;
    std::vector<int> want;
  };
  for (const Case& c :
       {Case{"Unarchived", false, {0, 3, 4, 6, 7}}, Case{"Archived", true, {1, 2, 5}},
        Case{"Absent", {}, {0, 1, 2, 3, 4, 5, 6, 7}}}) {
    SCOPED_TRACE(c.name);
    std::vector<bson::ObjectID> want;
    for (int i : c.want) want.push_back(tags[i].ID);
    EXPECT_THAT(Joined(Walk(*repo, 2, c.isArchived, {3, 100})), ElementsAreArray(want));
  }
}

// Input that cannot start or continue this listing is refused before any round trip (the
// context has ended, so a round trip would fail otherwise) and before the enforcer is asked.
TEST_F(GetProtectedPageTest, RefusedBeforeAnyRoundTrip) {
  const auto repo = NewRepo();
  Seed(*repo, 3, {2});
  auto [first, first_err] = NextPage(*repo, 1, "", false);
  ASSERT_OK(first_err);
  ASSERT_TRUE(first.HasMore);
  const std::string cursor = first.NextCursor;
  std::string upper = cursor;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string altered = cursor;
  altered.back() = altered.back() == '0' ? '1' : '0';
  enforcer_.Reset();

  auto [ended, cancel] = bctx::WithCancel(ctx_);
  cancel();
  const bson::ObjectID other_org = bson::ObjectID::New();
  struct Case {
    const char* name;
    std::function<builderimp::QueryImp()> filter;
    bson::ObjectID org;
    model::Action action;
    std::int64_t pageSize;
    std::optional<bool> isArchived;
    std::string cursor;
    PageOptions options;
  };
  const auto ours = [&] { return repository::OrgFilter(org_); };
  const std::vector<Case> cases = {
      {"PageSizeZero", ours, org_, ::tagstore::auth::ActionRead, 0, false, "", {}},
      {"PageSizeNegative", ours, org_, ::tagstore::auth::ActionRead, -1, false, "", {}},
      {"PageSizeTooLarge",
       ours,
       org_,
       ::tagstore::auth::ActionRead,
       kMaxPageSize + 1,
       false,
       "",
       {}},
      {"ChunkSizeZero", ours, org_, ::tagstore::auth::ActionRead, 1, false, "", {0, 10}},
      {"CapNegative", ours, org_, ::tagstore::auth::ActionRead, 1, false, "", {10, -1}},
      {"FilterRefused",
       [&] { return repository::OrgFilter(org_).RegEx(repository::Field("name"), "a", "q"); },
       org_,
       ::tagstore::auth::ActionRead,
       1,
       false,
       "",
       {}},
      {"NotACursor", ours, org_, ::tagstore::auth::ActionRead, 1, false, "next", {}},
      {"OtherVersion",
       ours,
       org_,
       ::tagstore::auth::ActionRead,
       1,
       false,
       "2" + cursor.substr(1),
       {}},
      {"Truncated", ours, org_, ::tagstore::auth::ActionRead, 1, false, cursor.substr(1), {}},
      {"UpperCase", ours, org_, ::tagstore::auth::ActionRead, 1, false, upper, {}},
      {"AlteredFingerprint", ours, org_, ::tagstore::auth::ActionRead, 1, false, altered, {}},
      {"OtherOrganization",
       [&] { return repository::OrgFilter(other_org); },
       other_org,
       ::tagstore::auth::ActionRead,
       1,
       false,
       cursor,
       {}},
      {"OtherFilter",
       [&] { return repository::OrgFilter(org_).Filter(repository::Field("name"), "Tag 1"); },
       org_,
       ::tagstore::auth::ActionRead,
       1,
       false,
       cursor,
       {}},
      {"OtherSelection", ours, org_, ::tagstore::auth::ActionRead, 1, true, cursor, {}},
      {"NoSelection", ours, org_, ::tagstore::auth::ActionRead, 1, {}, cursor, {}},
      {"OtherAction", ours, org_, ::tagstore::auth::ActionUpdate, 1, false, cursor, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = c.filter();
    auto [page, err] =
        GetProtectedPage<model::Tag>(ended, logger_, account_, c.org, c.action, filter, c.pageSize,
                                     c.isArchived, c.cursor, enforcer_, *repo, c.options);
    EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
    EXPECT_THAT(page.Items, IsEmpty());
    EXPECT_FALSE(page.HasMore);
    EXPECT_THAT(page.NextCursor, IsEmpty());
    EXPECT_EQ(filter.BuildQuery(), c.filter().BuildQuery());  // left as it was
  }
  EXPECT_THAT(enforcer_.BatchCalls(), IsEmpty());
  EXPECT_THAT(obs_->Entries(), IsEmpty());

  // The same cursor continues its own listing, with another page size too.
  auto [next, err] = NextPage(*repo, 5, cursor, false);
  ASSERT_OK(err);
  EXPECT_EQ(next.Items.size(), 1u);
  EXPECT_FALSE(next.HasMore);
}

// Enforcer and listing failures are logged and returned as GetProtectedObjects does; a failed
// read of the page gives no cursor to continue past it.
TEST_F(GetProtectedPageTest, Failures) {
  const auto repo = NewRepo();
  const std::vector<model::Tag> tags = Seed(*repo, 6);
  const std::vector<blog::Field> fields = {blogfields::ObjRef("account_ref", account_),
                                           blogfields::ObjRef("organization_ref", org_),
                                           blog::String("action", "read")};
  Subtest("EnforcerInTheSecondChunk", [&] {
    enforcer_.Set(tags[4].ID, Verdict::kFail);
    auto [page, err] = NextPage(*repo, 5, "", {}, {3, 100});
    EXPECT_EQ(err, enforcer_.failure);  // the very error, not wrapped
    EXPECT_THAT(page.Items, IsEmpty());
    EXPECT_FALSE(page.HasMore);
    EXPECT_EQ(enforcer_.BatchCalls().size(), 2u);
    const std::vector<blog::Entry> entries = obs_->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, blog::Level::kWarn);
    EXPECT_EQ(entries[0].message, "Failed to enforce object IDs");
    EXPECT_EQ(entries[0].fields.at(0), blog::Err(err));
    EXPECT_THAT(std::vector<blog::Field>(entries[0].fields.begin() + 1, entries[0].fields.end()),
                ElementsAreArray(fields));
  });
  enforcer_.Reset();
  obs_->Clear();
  Subtest("Listing", [&] {
    auto [cancelled, cancel] = bctx::WithCancel(ctx_);
    cancel();
    auto filter = repository::OrgFilter(org_);
    auto [page, err] = GetProtectedPage<model::Tag>(cancelled, logger_, account_, org_,
                                                    ::tagstore::auth::ActionRead, filter, 2, {}, "",
                                                    enforcer_, *repo);
    EXPECT_EQ(err, bctx::Canceled);
    EXPECT_THAT(page.Items, IsEmpty());
    EXPECT_THAT(enforcer_.BatchCalls(), IsEmpty());
    const std::vector<blog::Entry> entries = obs_->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, blog::Level::kWarn);
    EXPECT_EQ(entries[0].message, "Failed to fetch object IDs");
    EXPECT_EQ(entries[0].fields.at(0), blog::Err(bctx::Canceled));
  });
  enforcer_.Reset();
  Subtest("PageRead", [&] {
    // One chunk holds every object, so the next cursor opened is the page's read.
    ArmReadProbe();
    auto [page, err] = NextPage(*repo, 2, "");
    EXPECT_EQ(err, probe_);
    EXPECT_FALSE(page.HasMore);
    EXPECT_THAT(page.NextCursor, IsEmpty());
  });
}

}  // namespace
}  // namespace tagstore::butil::db::auth
