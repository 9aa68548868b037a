// The tag store's own edge cases, against a real server with the scripted enforcer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/pkg/auth/testing/doubles.h"
#include "api/pkg/auth/testing/fixture.h"
#include "api/pkg/blog/observer.h"
#include "api/pkg/db/internal/mongo/repositoryimp/repository.h"
#include "api/pkg/db/internal/mongo/tagdb/db.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/mongo/bson/time.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/testing/faults.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::tagdb {
namespace {

using authtest::Verdict;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

std::vector<std::string> Names(const std::vector<model::Tag>& tags) {
  std::vector<std::string> names;
  for (const model::Tag& tag : tags) names.push_back(tag.Name);
  std::sort(names.begin(), names.end());
  return names;
}

class TagStoreTest : public authtest::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    auto [store, err] = Create(ctx_, logger_, enforcer_, policies_, db_);
    ASSERT_OK(err);
    tags_ = std::move(store);
  }

  // A tag of `organizationRef` created through the store.
  model::Tag New(const bson::ObjectID& organizationRef, std::string name) {
    model::Tag tag;
    tag.Name = std::move(name);
    EXPECT_OK(tags_.Create(ctx_, account_, organizationRef, tag));
    return tag;
  }

  const std::shared_ptr<blog::Observer> obs_ = std::make_shared<blog::Observer>();
  const blog::Logger logger_{obs_};
  const std::shared_ptr<authtest::ScriptedEnforcer> enforcer_ =
      std::make_shared<authtest::ScriptedEnforcer>();
  const authtest::FakePolicyDB policies_;
  const bson::ObjectID account_ = bson::ObjectID::New();
  const bson::ObjectID org_ = bson::ObjectID::New();
  TagsDB tags_;
};

TEST_F(TagStoreTest, CreateBuildsTheStoreOverTags) {
  EXPECT_EQ(tags_.Collection, "tags");
  EXPECT_EQ(tags_.PermissionRef, policies_.BuiltInPolicy());
  EXPECT_THAT(policies_.Asked(), ElementsAre("tags"));
  const auto indexes = IndexKeys("tags");
  EXPECT_EQ(indexes.at("organizationRef_1"), R"({ "organizationRef" : 1 })");
  EXPECT_EQ(indexes.at("organizationRef_1__id_1"), R"({ "organizationRef" : 1, "_id" : 1 })");
  EXPECT_EQ(indexes.at("organizationRef_1_permissionRef_1__id_1"),
            R"({ "organizationRef" : 1, "permissionRef" : 1, "_id" : 1 })");

  // Asking again finds them in place.
  auto [again, again_err] = Create(ctx_, logger_, enforcer_, policies_, db_);
  EXPECT_OK(again_err);
  EXPECT_EQ(IndexKeys("tags"), indexes);

  // The joined parts log under their own names.
  const bson::ObjectID missing = bson::ObjectID::New();
  EXPECT_TRUE(tags_.IsArchived(ctx_, account_, missing).err);
  const auto denied = obs_->FilterMessage("Permission denied for checking archived status");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].logger, "archivable");
  EXPECT_TRUE(tags_.SetArchived(ctx_, account_, org_, missing, true, false));
  const auto attempt = obs_->FilterMessage("Attempting to set archived status for tag");
  ASSERT_EQ(attempt.size(), 1u);
  EXPECT_EQ(attempt[0].logger, "protected.tags");
}

TEST_F(TagStoreTest, NothingToListIsAnEmptyList) {
  (void)New(bson::ObjectID::New(), "another organization's");
  struct Case {
    const char* name;
    bson::ObjectID org;
    Verdict verdict;
  };
  const bson::ObjectID refusedOrg = bson::ObjectID::New();
  (void)New(refusedOrg, "refused");
  const Case cases[] = {
      {"organization without tags", org_, Verdict::kAllow},
      {"every tag refused", refusedOrg, Verdict::kDeny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enforcer_->SetDefault(c.verdict);
    auto [listed, listErr] = tags_.List(ctx_, account_, c.org, bson::NilObjectID, std::nullopt,
                                        std::nullopt, std::nullopt);
    EXPECT_OK(listErr);
    EXPECT_THAT(listed, IsEmpty());
  }
  auto [all, allErr] = tags_.All(ctx_, org_, std::nullopt, std::nullopt);
  EXPECT_OK(allErr);
  EXPECT_THAT(all, IsEmpty());
}

TEST_F(TagStoreTest, ListIgnoresParentRef) {
  for (const char* name : {"a", "b", "c"}) (void)New(org_, name);
  for (const bson::ObjectID& parent : {bson::NilObjectID, org_, account_, bson::ObjectID::New()}) {
    SCOPED_TRACE(parent.Hex());
    auto [listed, err] =
        tags_.List(ctx_, account_, org_, parent, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_OK(err);
    EXPECT_THAT(Names(listed), ElementsAre("a", "b", "c"));
  }
}

TEST_F(TagStoreTest, ArchivedSelection) {
  (void)New(org_, "active 1");
  const model::Tag archived = New(org_, "archived");
  (void)New(org_, "active 2");
  ASSERT_OK(tags_.SetArchived(ctx_, account_, org_, archived.ID, true, false));

  auto [all, allErr] = tags_.All(ctx_, org_, std::nullopt, std::nullopt);
  ASSERT_OK(allErr);
  EXPECT_THAT(Names(all), ElementsAre("active 1", "active 2", "archived"));

  struct Case {
    const char* name;
    std::optional<bool> isArchived;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, {"active 1", "active 2", "archived"}},
      {"true", true, {"archived"}},
      {"false", false, {"active 1", "active 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [listed, err] = tags_.List(ctx_, account_, org_, bson::NilObjectID, std::nullopt,
                                    std::nullopt, c.isArchived);
    ASSERT_OK(err);
    EXPECT_EQ(Names(listed), c.want);
  }
}

// ListPage walks the readable tags of the organization a page at a time, keeps the archived
// selection and the organization across its cursor, and shows nothing as an empty page.
TEST_F(TagStoreTest, ListPage) {
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) {
    const model::Tag tag = New(org_, "tag " + std::to_string(i));
    if (i == 1) enforcer_->SetObject(tag.ID, Verdict::kDeny);
    if (i == 4) {
      ASSERT_OK(tags_.SetArchived(ctx_, account_, org_, tag.ID, true, false));
    }
    if (i != 1 && i != 4) want.push_back(tag.Name);
  }
  (void)New(bson::ObjectID::New(), "another organization's");

  std::vector<std::string> walked;
  std::string cursor;
  std::vector<std::size_t> sizes;
  do {
    auto [page, err] = tags_.ListPage(ctx_, account_, org_, 2, false, cursor, {.ChunkSize = 3});
    ASSERT_OK(err);
    sizes.push_back(page.Items.size());
    for (const model::Tag& tag : page.Items) walked.push_back(tag.Name);
    cursor = page.NextCursor;
    if (!page.HasMore) break;
    auto [foreign, foreign_err] =
        tags_.ListPage(ctx_, account_, bson::ObjectID::New(), 2, false, cursor);
    EXPECT_ERROR_IS(foreign_err, berrors::ErrInvalidArg);
    auto [other, other_err] = tags_.ListPage(ctx_, account_, org_, 2, true, cursor);
    EXPECT_ERROR_IS(other_err, berrors::ErrInvalidArg);
  } while (sizes.size() < 10);
  EXPECT_EQ(walked, want);
  EXPECT_THAT(sizes, ElementsAre(2, 2));

  enforcer_->SetDefault(Verdict::kDeny);
  for (const bson::ObjectID& org : {org_, bson::ObjectID::New()}) {
    auto [page, err] = tags_.ListPage(ctx_, account_, org, 10, std::nullopt, "");
    EXPECT_OK(err);
    EXPECT_THAT(page.Items, IsEmpty());
    EXPECT_FALSE(page.HasMore);
  }
  auto [page, err] = tags_.ListPage(ctx_, account_, org_, 0, std::nullopt, "");
  EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
}

TEST_F(TagStoreTest, SetArchivedIgnoresCascade) {
  for (bool cascade : {false, true}) {
    SCOPED_TRACE(cascade ? "cascade" : "no cascade");
    const model::Tag tag = New(org_, "tag");
    for (bool archived : {true, false}) {
      ASSERT_OK(tags_.SetArchived(ctx_, account_, org_, tag.ID, archived, cascade));
      auto [got, err] = tags_.IsArchived(ctx_, account_, tag.ID);
      ASSERT_OK(err);
      EXPECT_EQ(got, archived);
    }
  }
}

TEST_F(TagStoreTest, SetArchivedOnMissingIDFails) {
  const bson::ObjectID missing = bson::ObjectID::New();
  const berrors::Error err = tags_.SetArchived(ctx_, account_, org_, missing, true, false);
  EXPECT_ERROR_IS(err, berrors::ErrAccessDenied);
  // The attempt is logged before the archivable part fails.
  const auto entries = obs_->FilterMessage("Attempting to set archived status for tag");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(blog::FindField(entries[0], "object_ref")->string_value(), missing.Hex());
  EXPECT_EQ(blog::FindField(entries[0], "organization_ref")->string_value(), org_.Hex());
  EXPECT_TRUE(blog::FindField(entries[0], "isArchived")->bool_value());
}

// Bad input through the tag store, under a cancelled context: a call that reached the server
// would fail with the context's error, so ErrInvalidArg shows that nothing was sent. The
// listings refuse before the enforcer is asked, and nothing is stored or changed.
TEST_F(TagStoreTest, BadInputIsRefusedBeforeAnyRoundTrip) {
  const model::Tag kept = New(org_, "kept");
  const bson::Document before = Raw(kept.ID);
  const bctx::WithCancelResult ended = bctx::WithCancel(ctx_);
  ended.cancel();
  const bctx::Context cancelled = ended.ctx;
  enforcer_->ClearCalls();
  const auto name = repository::Field("name");
  struct Case {
    std::string name;
    std::function<berrors::Error()> call;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Create with a malformed name",
       [&] {
         model::Tag tag;
         tag.Name = "\xc3(";
         return tags_.Create(cancelled, account_, org_, tag);
       },
       R"(invalidArgError: field "name": string "\xc3(" is not valid UTF-8)"},
      {"Patch with a malformed value",
       [&] {
         return tags_.Patch(cancelled, account_, kept.ID, repository::Patch().Set(name, "\xff"));
       },
       R"(invalidArgError: value of "name": string "\xff" is not valid UTF-8)"},
      {"Patch that sets one path twice",
       [&] {
         return tags_.Patch(cancelled, account_, kept.ID,
                            repository::Patch().Set(name, "a").Set(name, "b"));
       },
       R"(invalidArgError: patch uses the path "name" twice ($set, then $set))"},
      {"List with a negative limit",
       [&] {
         return tags_
             .List(cancelled, account_, org_, bson::NilObjectID, -1, std::nullopt, std::nullopt)
             .err;
       },
       "invalidArgError: limit -1 is negative"},
      {"List with a negative offset",
       [&] { return tags_.List(cancelled, account_, org_, bson::NilObjectID, 5, -2, false).err; },
       "invalidArgError: offset -2 is negative"},
      {"All with a negative limit",
       [&] { return tags_.All(cancelled, org_, std::numeric_limits<std::int64_t>::min(), 0).err; },
       "invalidArgError: limit -9223372036854775808 is negative"},
      {"All with a negative offset",
       [&] { return tags_.All(cancelled, org_, std::nullopt, -1).err; },
       "invalidArgError: offset -1 is negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const berrors::Error err = c.call();
    EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
    EXPECT_EQ(err.Text(), c.text);
  }
  EXPECT_THAT(enforcer_->BatchCalls(), IsEmpty());
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Raw(kept.ID), before);
}

// A limit of 0 keeps the server's meaning: no limit.
TEST_F(TagStoreTest, LimitZeroMeansNoLimit) {
  for (const char* tag : {"a", "b", "c"}) (void)New(org_, tag);
  auto [all, allErr] = tags_.All(ctx_, org_, 0, 1);
  ASSERT_OK(allErr);
  EXPECT_EQ(all.size(), 2u);
  auto [listed, listErr] =
      tags_.List(ctx_, account_, org_, bson::NilObjectID, 0, std::nullopt, std::nullopt);
  ASSERT_OK(listErr);
  EXPECT_THAT(Names(listed), ElementsAre("a", "b", "c"));
}

// Stored dates at either end of the 64-bit millisecond range read back exactly (the
// conversion once overflowed there), and an update writes them back unchanged.
TEST_F(TagStoreTest, DatesAtEitherEndOfTheRangeReadBack) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const model::Tag tag = New(org_, "dated");
  for (const std::int64_t edge : {kMin, kMin + 1, kMin + 807, kMax - 1, kMax}) {
    SCOPED_TRACE(edge);
    const bson::Document set = bson::MakeDocument(
        {{"$set", bson::MakeDocument({{"createdAt", bson::Time::FromUnixMillis(edge)}})}});
    ASSERT_OK(
        db_.Collection("tags").UpdateOne(ctx_, bson::MakeDocument({{"_id", tag.ID}}), set).err);
    bson_iter_t it;
    const bson::Document raw = Raw(tag.ID);
    ASSERT_TRUE(bson_iter_init_find(&it, raw.get(), "createdAt"));
    if (bson_iter_date_time(&it) != edge) {
      GTEST_SKIP() << "the server stored " << bson_iter_date_time(&it) << " for " << edge;
    }

    model::Tag read;
    ASSERT_OK(tags_.Get(ctx_, account_, tag.ID, read));
    EXPECT_EQ(read.CreatedAt.UnixMillis(), edge);
    EXPECT_FALSE(read.CreatedAt.String().empty());
    ASSERT_OK(tags_.Update(ctx_, account_, read));
    const bson::Document rewritten = Raw(tag.ID);
    ASSERT_TRUE(bson_iter_init_find(&it, rewritten.get(), "createdAt"));
    EXPECT_EQ(bson_iter_date_time(&it), edge);
  }
}

class CreateTest : public authtest::ServerTest {};

// A failed index request gives no store and the repository's error unchanged. The store asks
// for the index once, through its protected part, so it is that request which fails and logs.
TEST_F(CreateTest, FailedIndexRequestGivesNoStore) {
  const berrors::Error refused = berrors::Error::New("index refused");
  mongotesting::Faults::InjectFault(
      *testutil::Server().client(),
      {.operation = mongo::Operation::kCreateIndex, .error = refused});

  const auto obs = std::make_shared<blog::Observer>();
  const authtest::FakePolicyDB policies;
  auto [store, err] = Create(ctx_, blog::Logger(obs),
                             std::make_shared<authtest::ScriptedEnforcer>(), policies, db_);
  EXPECT_EQ(err, refused);
  EXPECT_EQ(store.DBImp, nullptr);
  const auto entries = obs->FilterMessage("Failed to create index");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].logger, "protected");
  EXPECT_EQ(blog::FindField(entries[0], "error")->error_value(), refused);
  EXPECT_THAT(obs->FilterMessage("Failed to create organization index"), IsEmpty());
  EXPECT_THAT(IndexKeys("tags"), Not(Contains(Key("organizationRef_1"))));
}

// The caller's deadline bounds the whole creation, index requests included: a server that
// cannot be reached ends it with the deadline's error, not with the client's own bound.
TEST_F(CreateTest, DeadlineBoundsTheIndexRequests) {
  // Nothing listens on port 1 of the loopback.
  auto [client, connect_err] = mongo::Client::Connect(ctx_, "mongodb://127.0.0.1:1/");
  ASSERT_OK(connect_err);
  const authtest::FakePolicyDB policies;
  const bctx::Context ctx = bctx::WithTimeout(bctx::Background(), std::chrono::milliseconds(300));
  auto [store, err] = Create(ctx, blog::Nop(), std::make_shared<authtest::ScriptedEnforcer>(),
                             policies, client.Database("unreachable"));
  EXPECT_ERROR_IS(err, bctx::DeadlineExceeded);
  EXPECT_EQ(store.DBImp, nullptr);
}

}  // namespace
}  // namespace tagstore::tagdb
