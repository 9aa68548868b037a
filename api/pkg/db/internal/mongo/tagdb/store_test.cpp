// The tag store's own edge cases, against a real server with the scripted enforcer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/pkg/auth/testing/doubles.h"
#include "api/pkg/auth/testing/fixture.h"
#include "api/pkg/blog/observer.h"
#include "api/pkg/butil/errcode/errcode.h"
#include "api/pkg/db/internal/mongo/repositoryimp/repository.h"
#include "api/pkg/db/internal/mongo/tagdb/db.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/db/storable/version.h"
#include "api/pkg/mongo/bson/time.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/errors.h"
#include "api/pkg/mongo/testing/faults.h"
#include "api/pkg/testing/mongotest/mongotest.h"
#include "api/pkg/testing/testutil/subtest.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::tagdb {
namespace {

using authtest::Verdict;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;

std::vector<std::string> Names(const std::vector<model::Tag>& tags) {
  std::vector<std::string> names;
  names.reserve(tags.size());
  for (const model::Tag& tag : tags) names.push_back(tag.Name);
  std::sort(names.begin(), names.end());
  return names;
}

// The test servers do not promise atomic filtered updates (mongo::ServerInfo); the tests of
// conditional writes accept that, and the race that would lose a change skips where one is
// lost.
Options ConditionalWritesAccepted() {
  Options options;
  options.AllowNonAtomicConditionalWrites = true;
  return options;
}

class TagStoreTest : public authtest::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    auto [store, err] =
        Create(ctx_, logger_, enforcer_, policies_, db_, ConditionalWritesAccepted());
    ASSERT_OK(err);
    tags_.emplace(std::move(store));
  }

  // A tag of `organizationRef` created through the store.
  model::Tag New(const bson::ObjectID& organizationRef, std::string name) {
    model::Tag tag;
    tag.Name = std::move(name);
    EXPECT_OK(tags_->Create(ctx_, account_, organizationRef, tag));
    return tag;
  }

  const std::shared_ptr<blog::Observer> obs_ = std::make_shared<blog::Observer>();
  const blog::Logger logger_{obs_};
  const std::shared_ptr<authtest::ScriptedEnforcer> enforcer_ =
      std::make_shared<authtest::ScriptedEnforcer>();
  const authtest::FakePolicyDB policies_;
  const bson::ObjectID account_ = bson::ObjectID::New();
  const bson::ObjectID org_ = bson::ObjectID::New();
  std::optional<TagsDB> tags_;
};

// The store's fields are fixed once it is built: each reads as before, none can be assigned
// (so `store.Enforcer = nullptr` does not compile), and a store is copied or moved into a new
// one, as Create returns it, never assigned over.
using Store = TagsDB;
static_assert(!std::is_assignable_v<decltype((std::declval<Store&>().DBImp)), std::nullptr_t>);
static_assert(!std::is_assignable_v<decltype((std::declval<Store&>().Enforcer)), std::nullptr_t>);
static_assert(
    !std::is_assignable_v<decltype((std::declval<Store&>().PermissionRef)), bson::ObjectID>);
static_assert(!std::is_assignable_v<decltype((std::declval<Store&>().Collection)), std::string>);
static_assert(!std::is_assignable_v<decltype((std::declval<Store&>().Collection)), const char*>);
static_assert(std::is_same_v<decltype((std::declval<Store&>().Collection)), const std::string&>);
static_assert(!std::is_copy_assignable_v<Store> && !std::is_move_assignable_v<Store>);
static_assert(!std::is_copy_assignable_v<auth::ProtectedDBImp<model::Tag>>);
static_assert(!std::is_copy_assignable_v<auth::ArchivableDB<model::Tag>> &&
              !std::is_move_assignable_v<auth::ArchivableDB<model::Tag>>);
static_assert(std::is_copy_constructible_v<Store> && std::is_move_constructible_v<Store>);
static_assert(std::is_default_constructible_v<Store>);  // the value of a failed Create

TEST_F(TagStoreTest, CreateBuildsTheStoreOverTags) {
  EXPECT_EQ(tags_->Collection, "tags");
  EXPECT_EQ(tags_->PermissionRef, policies_.BuiltInPolicy());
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
  EXPECT_TRUE(tags_->IsArchived(ctx_, account_, missing).err);
  const auto denied = obs_->FilterMessage("Permission denied for checking archived status");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].logger, "archivable");
  EXPECT_TRUE(tags_->SetArchived(ctx_, account_, org_, missing, true, false));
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
    auto [listed, listErr] = tags_->List(ctx_, account_, c.org, bson::NilObjectID, std::nullopt,
                                         std::nullopt, std::nullopt);
    EXPECT_OK(listErr);
    EXPECT_THAT(listed, IsEmpty());
  }
  auto [all, allErr] = tags_->All(ctx_, org_, std::nullopt, std::nullopt);
  EXPECT_OK(allErr);
  EXPECT_THAT(all, IsEmpty());
}

TEST_F(TagStoreTest, ListIgnoresParentRef) {
  for (const char* name : {"a", "b", "c"}) (void)New(org_, name);
  for (const bson::ObjectID& parent : {bson::NilObjectID, org_, account_, bson::ObjectID::New()}) {
    SCOPED_TRACE(parent.Hex());
    auto [listed, err] =
        tags_->List(ctx_, account_, org_, parent, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_OK(err);
    EXPECT_THAT(Names(listed), ElementsAre("a", "b", "c"));
  }
}

TEST_F(TagStoreTest, ArchivedSelection) {
  (void)New(org_, "active 1");
  const model::Tag archived = New(org_, "archived");
  (void)New(org_, "active 2");
  ASSERT_OK(tags_->SetArchived(ctx_, account_, org_, archived.ID, true, false));

  auto [all, allErr] = tags_->All(ctx_, org_, std::nullopt, std::nullopt);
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
    auto [listed, err] = tags_->List(ctx_, account_, org_, bson::NilObjectID, std::nullopt,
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
      ASSERT_OK(tags_->SetArchived(ctx_, account_, org_, tag.ID, true, false));
    }
    if (i != 1 && i != 4) want.push_back(tag.Name);
  }
  (void)New(bson::ObjectID::New(), "another organization's");

  std::vector<std::string> walked;
  std::string cursor;
  std::vector<std::size_t> sizes;
  do {
    auto [page, err] = tags_->ListPage(ctx_, account_, org_, 2, false, cursor, {.ChunkSize = 3});
    ASSERT_OK(err);
    sizes.push_back(page.Items.size());
    for (const model::Tag& tag : page.Items) walked.push_back(tag.Name);
    cursor = page.NextCursor;
    if (!page.HasMore) break;
    auto [foreign, foreign_err] =
        tags_->ListPage(ctx_, account_, bson::ObjectID::New(), 2, false, cursor);
    EXPECT_ERROR_IS(foreign_err, berrors::ErrInvalidArg);
    auto [other, other_err] = tags_->ListPage(ctx_, account_, org_, 2, true, cursor);
    EXPECT_ERROR_IS(other_err, berrors::ErrInvalidArg);
  } while (sizes.size() < 10);
  EXPECT_EQ(walked, want);
  EXPECT_THAT(sizes, ElementsAre(2, 2));

  enforcer_->SetDefault(Verdict::kDeny);
  for (const bson::ObjectID& org : {org_, bson::ObjectID::New()}) {
    auto [page, err] = tags_->ListPage(ctx_, account_, org, 10, std::nullopt, "");
    EXPECT_OK(err);
    EXPECT_THAT(page.Items, IsEmpty());
    EXPECT_FALSE(page.HasMore);
  }
  auto [page, err] = tags_->ListPage(ctx_, account_, org_, 0, std::nullopt, "");
  EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
}

// CountReadable counts within the archived selection it is given (none, archived, active),
// whether the enforcer plans the count (allow all, or by permission reference) or the tags
// are decided one by one.
TEST_F(TagStoreTest, CountReadableHonoursTheArchivedSelection) {
  (void)New(org_, "active 1");
  const model::Tag archived = New(org_, "archived");
  (void)New(org_, "active 2");
  ASSERT_OK(tags_->SetArchived(ctx_, account_, org_, archived.ID, true, false));
  (void)New(bson::ObjectID::New(), "another organization's");

  const auto enforcer = std::make_shared<authtest::PolicyEnforcer>();
  auto [store, err] = Create(ctx_, logger_, enforcer, policies_, db_);
  ASSERT_OK(err);
  using Planning = authtest::PolicyEnforcer::Planning;
  struct Path {
    const char* name;
    bool whole;  // the organization granted whole, else its tags' policy
    Planning planning;
  };
  const Path paths[] = {
      {"AllowAll", true, Planning::kExact},
      {"AllowPermissionRefs", false, Planning::kExact},
      {"PerObject", false, Planning::kOff},
  };
  struct Case {
    const char* name;
    std::optional<bool> isArchived;
    std::int64_t want;
  };
  const Case cases[] = {{"absent", std::nullopt, 3}, {"true", true, 1}, {"false", false, 2}};
  for (const Path& path : paths) {
    enforcer->Reset();
    enforcer->SetPlanning(path.planning);
    if (path.whole) {
      enforcer->GrantOrganization(account_, org_, auth::ActionRead);
    } else {
      enforcer->Grant(account_, org_, policies_.BuiltInPolicy(), auth::ActionRead);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", archived " + c.name);
      auto [total, count_err] = store.CountReadable(ctx_, account_, org_, c.isArchived);
      ASSERT_OK(count_err);
      EXPECT_EQ(total, (butil::db::auth::ReadableTotal{c.want, true}));
    }
    EXPECT_EQ(enforcer->Calls().batches, path.planning == Planning::kOff ? 3 : 0);
  }
}

TEST_F(TagStoreTest, SetArchivedIgnoresCascade) {
  for (bool cascade : {false, true}) {
    SCOPED_TRACE(cascade ? "cascade" : "no cascade");
    const model::Tag tag = New(org_, "tag");
    for (bool archived : {true, false}) {
      ASSERT_OK(tags_->SetArchived(ctx_, account_, org_, tag.ID, archived, cascade));
      auto [got, err] = tags_->IsArchived(ctx_, account_, tag.ID);
      ASSERT_OK(err);
      EXPECT_EQ(got, archived);
    }
  }
}

TEST_F(TagStoreTest, SetArchivedOnMissingIDFails) {
  const bson::ObjectID missing = bson::ObjectID::New();
  const berrors::Error err = tags_->SetArchived(ctx_, account_, org_, missing, true, false);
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
         return tags_->Create(cancelled, account_, org_, tag);
       },
       R"(invalidArgError: field "name": string "\xc3(" is not valid UTF-8)"},
      {"Patch with a malformed value",
       [&] {
         return tags_->Patch(cancelled, account_, kept.ID, repository::Patch().Set(name, "\xff"));
       },
       R"(invalidArgError: value of "name": string "\xff" is not valid UTF-8)"},
      {"Patch that sets one path twice",
       [&] {
         return tags_->Patch(cancelled, account_, kept.ID,
                             repository::Patch().Set(name, "a").Set(name, "b"));
       },
       R"(invalidArgError: patch uses the path "name" twice ($set, then $set))"},
      {"List with a negative limit",
       [&] {
         return tags_
             ->List(cancelled, account_, org_, bson::NilObjectID, -1, std::nullopt, std::nullopt)
             .err;
       },
       "invalidArgError: limit -1 is negative"},
      {"List with a negative offset",
       [&] { return tags_->List(cancelled, account_, org_, bson::NilObjectID, 5, -2, false).err; },
       "invalidArgError: offset -2 is negative"},
      {"All with a negative limit",
       [&] { return tags_->All(cancelled, org_, std::numeric_limits<std::int64_t>::min(), 0).err; },
       "invalidArgError: limit -9223372036854775808 is negative"},
      {"All with a negative offset",
       [&] { return tags_->All(cancelled, org_, std::nullopt, -1).err; },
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
  auto [all, allErr] = tags_->All(ctx_, org_, 0, 1);
  ASSERT_OK(allErr);
  EXPECT_EQ(all.size(), 2u);
  auto [listed, listErr] =
      tags_->List(ctx_, account_, org_, bson::NilObjectID, 0, std::nullopt, std::nullopt);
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
    ASSERT_OK(tags_->Get(ctx_, account_, tag.ID, read));
    EXPECT_EQ(read.CreatedAt.UnixMillis(), edge);
    EXPECT_FALSE(read.CreatedAt.String().empty());
    ASSERT_OK(tags_->Update(ctx_, account_, read));
    const bson::Document rewritten = Raw(tag.ID);
    ASSERT_TRUE(bson_iter_init_find(&it, rewritten.get(), "createdAt"));
    EXPECT_EQ(bson_iter_date_time(&it), edge);
  }
}

// Records the name of every command that a client sends.
class CommandRecorder final : public mongo::CommandObserver {
 public:
  void OnCommandStarted(const mongo::CommandStarted& command) override {
    std::lock_guard lock(mu_);
    names_.emplace_back(command.command_name);
  }
  [[nodiscard]] std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    names_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// The recorded entries whose message starts with "Failed to".
std::vector<std::string> FailureMessages(const blog::Observer& obs) {
  std::vector<std::string> failures;
  for (const blog::Entry& entry : obs.Entries()) {
    if (entry.message.starts_with("Failed to")) failures.push_back(entry.message);
  }
  return failures;
}

// A refused operation, or one on an object that does not exist, ends at its check: no write
// command reaches the server (only the check's read does) and no storage failure is logged.
// The commands are those of a client of the test's own, which the store under test uses.
TEST_F(TagStoreTest, RefusedOperationsSendNoWrite) {
  const auto recorder = std::make_shared<CommandRecorder>();
  mongo::ClientOptions options;
  options.command_observer = recorder;
  auto [client, connect_err] =
      mongo::Client::Connect(ctx_, "mongodb://" + testutil::Server().endpoint(), options);
  ASSERT_OK(connect_err);
  const testutil::Deferred disconnect([&c = client] { (void)c.Disconnect(bctx::Background()); });
  auto [recording, create_err] = Create(ctx_, logger_, enforcer_, policies_,
                                        client.Database(db_.Name()), ConditionalWritesAccepted());
  ASSERT_OK(create_err);
  const TagsDB& store = recording;
  int cascades = 0;
  store.DBImp->SetDeleter([&](const bctx::Context&, const bson::ObjectID&) {
    ++cascades;
    return berrors::Error();
  });
  const model::Tag tag = New(org_, "kept");
  const bson::Document before = Raw(tag.ID);
  const std::int64_t stored = Count();

  using ID = bson::ObjectID;
  // Each operation on the object `id` of the organization `org` (PatchMany: on every tag of
  // `org`, where a missing object is an organization without tags).
  struct Op {
    const char* name;
    bool onMissing;       // also run on an identifier that no object has
    bool reads;           // its check reads the stored object (a create judges the new one)
    berrors::Error want;  // ErrAccessDenied, or success for PatchMany, which patches nothing
    std::function<berrors::Error(const ID& id, const ID& org)> run;
  };
  const berrors::Error denied = berrors::ErrAccessDenied;
  const auto& archivable = static_cast<const auth::ArchivableDB<model::Tag>&>(store);
  const auto rename = [] { return repository::Patch().Set(repository::Field("name"), "changed"); };
  const Op ops[] = {
      {"Create", false, false, denied,
       [&](const ID&, const ID& org) {
         model::Tag created;
         created.Name = "refused";
         return store.Create(ctx_, account_, org, created);
       }},
      {"Update", true, true, denied,
       [&](const ID& id, const ID& org) {
         model::Tag changed = tag;
         changed.ID = id;
         changed.OrganizationRef = org;
         changed.Name = "changed";
         return store.Update(ctx_, account_, changed);
       }},
      {"Patch", true, true, denied,
       [&](const ID& id, const ID&) { return store.Patch(ctx_, account_, id, rename()); }},
      {"PatchMany",
       true,
       true,
       {},
       [&](const ID&, const ID& org) {
         auto query = repository::OrgFilter(org);
         auto [modified, err] = store.PatchMany(ctx_, account_, query, rename());
         EXPECT_EQ(modified, 0);
         return err;
       }},
      {"Delete", true, true, denied,
       [&](const ID& id, const ID&) { return store.Delete(ctx_, account_, id); }},
      {"DeleteCascadeAuth", true, true, denied,
       [&](const ID& id, const ID&) { return store.DeleteCascadeAuth(ctx_, account_, id); }},
      {"SetArchived (tag store)", true, true, denied,
       [&](const ID& id, const ID& org) {
         return store.SetArchived(ctx_, account_, org, id, true, false);
       }},
      {"SetArchived (archivable part)", true, true, denied,
       [&](const ID& id, const ID&) { return archivable.SetArchived(ctx_, account_, id, true); }},
      {"Archive", true, true, denied,
       [&](const ID& id, const ID&) { return store.Archive(ctx_, account_, id); }},
      {"Unarchive", true, true, denied,
       [&](const ID& id, const ID&) { return store.Unarchive(ctx_, account_, id); }},
  };
  const std::set<std::string> writes = {"insert", "update", "delete", "findAndModify"};
  for (const Op& op : ops) {
    for (const bool missing : {false, true}) {
      if (missing && !op.onMissing) continue;
      SCOPED_TRACE(std::string(op.name) + (missing ? ", missing object" : ", refused"));
      enforcer_->SetDefault(missing ? Verdict::kAllow : Verdict::kDeny);
      recorder->Clear();
      obs_->Clear();
      // A missing object for PatchMany: an organization without tags.
      const berrors::Error err = op.run(missing ? ID::New() : tag.ID, missing ? ID::New() : org_);
      if (op.want) {
        EXPECT_ERROR_IS(err, op.want);
      } else {
        EXPECT_OK(err);
      }
      const std::vector<std::string> sent = recorder->Names();
      if (op.reads) {
        EXPECT_THAT(sent, Contains("find")) << "the check reads through the recording client";
      } else {
        EXPECT_THAT(sent, IsEmpty());
      }
      for (const std::string& name : sent) {
        EXPECT_EQ(writes.count(name), 0u) << name << " was sent";
      }
      EXPECT_THAT(FailureMessages(*obs_), IsEmpty());
    }
  }
  EXPECT_EQ(cascades, 0);
  EXPECT_EQ(Count(), stored);
  EXPECT_EQ(Raw(tag.ID), before);
}

// An expected log entry.
struct WantEntry {
  blog::Level level;
  std::string logger;
  std::string message;
  std::vector<blog::Field> fields;
};

// `got` holds exactly the entries of `want`, in order, each with its level, logger, message and
// every field (key and value) in order.
void ExpectEntries(const std::vector<blog::Entry>& got, const std::vector<WantEntry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].message);
    EXPECT_EQ(got[i].level, want[i].level);
    EXPECT_EQ(got[i].logger, want[i].logger);
    EXPECT_EQ(got[i].message, want[i].message);
    EXPECT_THAT(got[i].fields, ElementsAreArray(want[i].fields));
  }
}

// Every entry that the tag store's SetArchived leaves, on each way through it: its own
// attempt, then the check's or the archivable part's entry. Each names the acting account.
TEST_F(TagStoreTest, SetArchivedLogEntries) {
  const model::Tag tag = New(org_, "archived");
  const bson::ObjectID missing = bson::ObjectID::New();
  const auto hex = [](const bson::ObjectID& id) { return id.Hex(); };
  const auto account = blog::String("account_ref", hex(account_));
  const auto object = [&](const bson::ObjectID& id) { return blog::String("object_ref", hex(id)); };
  const auto attempt = [&](const bson::ObjectID& id, bool archived) {
    return WantEntry{blog::Level::kDebug,
                     "protected.tags",
                     "Attempting to set archived status for tag",
                     {account, blog::String("organization_ref", hex(org_)), object(id),
                      blog::Bool("isArchived", archived)}};
  };
  const auto archivable = [&](blog::Level level, std::string message, bool archived,
                              const berrors::Error& err = {}) {
    std::vector<blog::Field> fields;
    if (err) fields.push_back(blog::Err(err));
    fields.insert(fields.end(), {account, object(tag.ID), blog::Bool("archived", archived)});
    return WantEntry{level, "archivable", std::move(message), std::move(fields)};
  };
  const bctx::WithCancelResult cancelled = bctx::WithCancel(ctx_);
  cancelled.cancel();

  struct Case {
    const char* name;
    std::function<void()> arrange;  // before the call
    bson::ObjectID id;
    bool archived;
    bctx::Context ctx;
    // The entries after the attempt, given the call's error.
    std::function<std::vector<WantEntry>(const berrors::Error&)> after;
  };
  const auto noArrangement = [] {};
  const Case cases[] = {
      {"archive", noArrangement, tag.ID, true, ctx_,
       [&](const berrors::Error&) {
         return std::vector<WantEntry>{
             archivable(blog::Level::kDebug, "Successfully set archived status on object", true)};
       }},
      {"archive again: no change", noArrangement, tag.ID, true, ctx_,
       [&](const berrors::Error&) {
         return std::vector<WantEntry>{
             archivable(blog::Level::kDebug, "No change needed - same archived status", true)};
       }},
      {"refused", [&] { enforcer_->SetObject(tag.ID, Verdict::kDeny); }, tag.ID, false, ctx_,
       [&](const berrors::Error&) {
         return std::vector<WantEntry>{
             {blog::Level::kInfo,
              "protected.tags",
              "Permission denied",
              {account, object(tag.ID), blog::String("action", "update")}}};
       }},
      {"missing object", noArrangement, missing, false, ctx_,
       [&](const berrors::Error&) {
         return std::vector<WantEntry>{
             {blog::Level::kDebug, "protected.tags", "Access denied", {account, object(missing)}}};
       }},
      {"enforcer failure", [&] { enforcer_->SetObject(tag.ID, Verdict::kFail); }, tag.ID, false,
       ctx_,
       [&](const berrors::Error&) {
         return std::vector<WantEntry>{{blog::Level::kWarn,
                                        "protected.tags",
                                        "Failed to enforce permission",
                                        {blog::Err(authtest::EnforcerFailure()), account,
                                         object(tag.ID), blog::String("action", "update")}}};
       }},
      {"cancelled call", noArrangement, tag.ID, false, cancelled.ctx,
       [&](const berrors::Error&) {
         return std::vector<WantEntry>{{blog::Level::kWarn,
                                        "protected.tags",
                                        "Error occured while checking access rights",
                                        {blog::Err(bctx::Canceled), account, object(tag.ID),
                                         blog::String("action", "update")}}};
       }},
      {"moved during the decision: the write is refused",
       [&] {
         enforcer_->SetHook([&](const authtest::EnforceCall& call) {
           enforcer_->SetHook(nullptr);
           EXPECT_OK(db_.Collection("tags")
                         .UpdateOne(ctx_, bson::MakeDocument({{"_id", call.objectRef}}),
                                    bson::MakeDocument(
                                        {{"$set", bson::MakeDocument({{"organizationRef",
                                                                       bson::ObjectID::New()}})}}))
                         .err);
         });
       },
       tag.ID, false, ctx_,
       [&](const berrors::Error& err) {
         return std::vector<WantEntry>{
             archivable(blog::Level::kWarn, "Failed to set archived status on object", false, err)};
       }},
      {"undecodable object",
       [&] {
         EXPECT_OK(
             db_.Collection("tags")
                 .UpdateOne(ctx_, bson::MakeDocument({{"_id", tag.ID}}),
                            bson::MakeDocument({{"$set", bson::MakeDocument({{"name", 42}})}}))
                 .err);
       },
       tag.ID, false, ctx_,
       [&](const berrors::Error& err) {
         return std::vector<WantEntry>{archivable(
             blog::Level::kWarn, "Failed to get object for setting archived status", false, err)};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enforcer_->SetObject(tag.ID, Verdict::kAllow);
    c.arrange();
    obs_->Clear();
    const berrors::Error err = tags_->SetArchived(c.ctx, account_, org_, c.id, c.archived, false);
    std::vector<WantEntry> want = {attempt(c.id, c.archived)};
    for (WantEntry& entry : c.after(err)) want.push_back(std::move(entry));
    ExpectEntries(obs_->Entries(), want);
  }
}

// Every operation of the tag store, for the outage tests: each runs on `store` under `ctx`
// against the stored tag `id` of `org`, and returns the operation's error.
struct StoreOp {
  const char* name;
  bool asksEnforcer;
  std::function<berrors::Error(const TagsDB& store, const bctx::Context& ctx,
                               const bson::ObjectID& account, const bson::ObjectID& org,
                               const bson::ObjectID& id)>
      run;
};

std::vector<StoreOp> StoreOps() {
  using Ctx = bctx::Context;
  using ID = bson::ObjectID;
  const auto rename = [] { return repository::Patch().Set(repository::Field("name"), "changed"); };
  return {
      {"Create", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID& org, const ID&) {
         model::Tag tag;
         tag.Name = "new";
         return s.Create(ctx, account, org, tag);
       }},
      {"Get", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const ID& id) {
         model::Tag tag;
         return s.Get(ctx, account, id, tag);
       }},
      {"Update", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID& org, const ID& id) {
         model::Tag tag;
         tag.ID = id;
         tag.Name = "changed";
         tag.OrganizationRef = org;
         tag.PermissionRef = s.PermissionRef;
         return s.Update(ctx, account, tag);
       }},
      {"Patch", true,
       [rename](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const ID& id) {
         return s.Patch(ctx, account, id, rename());
       }},
      {"PatchMany", true,
       [rename](const TagsDB& s, const Ctx& ctx, const ID& account, const ID& org, const ID&) {
         auto query = repository::OrgFilter(org);
         return s.PatchMany(ctx, account, query, rename()).err;
       }},
      {"Delete", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const ID& id) {
         return s.Delete(ctx, account, id);
       }},
      {"DeleteCascadeAuth", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const ID& id) {
         return s.DeleteCascadeAuth(ctx, account, id);
       }},
      {"ListIDs", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID& org, const ID&) {
         return s.ListIDs(ctx, auth::ActionRead, account, repository::OrgFilter(org)).err;
       }},
      {"List", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID& org, const ID&) {
         return s
             .List(ctx, account, org, bson::NilObjectID, std::nullopt, std::nullopt, std::nullopt)
             .err;
       }},
      {"ListPage", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID& org, const ID&) {
         return s.ListPage(ctx, account, org, 10, std::nullopt, "").err;
       }},
      {"IsArchived", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const ID& id) {
         return s.IsArchived(ctx, account, id).err;
       }},
      {"SetArchived", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID& org, const ID& id) {
         return s.SetArchived(ctx, account, org, id, true, false);
       }},
      {"ArchivableDB::SetArchived", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const ID& id) {
         return s.auth::ArchivableDB<model::Tag>::SetArchived(ctx, account, id, true);
       }},
      {"Archive", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const ID& id) {
         return s.Archive(ctx, account, id);
       }},
      {"Unarchive", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const ID& id) {
         return s.Unarchive(ctx, account, id);
       }},
      {"CountReadable", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID& org, const ID&) {
         return s.CountReadable(ctx, account, org, std::nullopt).err;
       }},
      {"Search", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID& org, const ID&) {
         return s
             .Search(ctx, account, org, {.NamePrefix = "k", .Order = TagOrder::kByNameAscending},
                     10, "")
             .err;
       }},
      {"All", false,
       [](const TagsDB& s, const Ctx& ctx, const ID&, const ID& org, const ID&) {
         return s.All(ctx, org, std::nullopt, std::nullopt).err;
       }},
  };
}

// The operations of the generic store, as Unprotected() hands it out.
using GenericOp =
    std::pair<const char*,
              std::function<berrors::Error(const dbtemplate::DB<model::Tag>& generic,
                                           const bctx::Context& ctx, const bson::ObjectID& id)>>;

std::vector<GenericOp> GenericOps() {
  using DB = dbtemplate::DB<model::Tag>;
  using Ctx = bctx::Context;
  using ID = bson::ObjectID;
  return {
      {"Create",
       [](const DB& g, const Ctx& ctx, const ID&) {
         model::Tag tag;
         return g.Create(ctx, tag);
       }},
      {"Delete", [](const DB& g, const Ctx& ctx, const ID& id) { return g.Delete(ctx, id); }},
      {"DeleteCascade",
       [](const DB& g, const Ctx& ctx, const ID& id) { return g.DeleteCascade(ctx, id); }},
      {"DeleteMany", [](const DB& g, const Ctx& ctx,
                        const ID& id) { return g.DeleteMany(ctx, repository::IDFilter(id)); }},
      {"FindOne",
       [](const DB& g, const Ctx& ctx, const ID& id) {
         model::Tag tag;
         return g.FindOne(ctx, repository::IDFilter(id), tag);
       }},
      {"Get",
       [](const DB& g, const Ctx& ctx, const ID& id) {
         model::Tag tag;
         return g.Get(ctx, id, tag);
       }},
      {"Patch",
       [](const DB& g, const Ctx& ctx, const ID& id) {
         return g.Patch(ctx, id, repository::Patch().Set(repository::Field("name"), "x"));
       }},
      {"Update",
       [](const DB& g, const Ctx& ctx, const ID& id) {
         model::Tag tag;
         tag.ID = id;
         return g.Update(ctx, tag);
       }},
  };
}

// A store that was never made answers every operation with ErrStoreNotMade, naming the
// operation, before it logs, asks or sends anything; so does the generic store it hands out.
// A store moved from is a copy (its parts are const) and works on; a generic store moved from
// is empty and refuses.
TEST_F(TagStoreTest, UnmadeStoresAnswerEveryOperationWithAnError) {
  const model::Tag tag = New(org_, "kept");
  const bson::Document before = Raw(tag.ID);
  const authtest::FakePolicyDB failing(bson::ObjectID::New(), berrors::Error::New("no policy"));
  auto [failed, create_err] = Create(ctx_, logger_, enforcer_, failing, db_);
  ASSERT_TRUE(create_err);
  const TagsDB withoutEnforcer(
      auth::ProtectedDBImp<model::Tag>(tags_->DBImp, nullptr, tags_->PermissionRef, "tags"),
      auth::NewArchivableDB<model::Tag>(
          tags_->DBImp, logger_, nullptr, [] { return model::Tag(); },
          [](model::Tag& t) -> model::Archivable& {
            return static_cast<model::ArchivableBase&>(t);
          }));
  struct Unmade {
    const char* name;
    const TagsDB* store;
    bool hasGenericStore;
  };
  const TagsDB defaulted;
  const Unmade unmade[] = {
      {"default-constructed", &defaulted, false},
      {"returned by a failed Create", &failed, false},
      {"built without an enforcer", &withoutEnforcer, true},
  };
  enforcer_->ClearCalls();
  obs_->Clear();
  const auto expectNotMade = [](const berrors::Error& err, const std::string& op) {
    EXPECT_ERROR_IS(err, berrors::ErrStoreNotMade);
    EXPECT_TRUE(err.Text().starts_with("storeNotMade: " + op + ": ")) << err;
  };
  for (const Unmade& u : unmade) {
    SCOPED_TRACE(u.name);
    for (const StoreOp& op : StoreOps()) {
      SCOPED_TRACE(op.name);
      std::string name = op.name;
      if (name.starts_with("ArchivableDB::")) name = name.substr(14);
      expectNotMade(op.run(*u.store, ctx_, account_, org_, tag.ID), name);
    }
    model::Tag read;
    expectNotMade(u.store->enforce(ctx_, auth::ActionRead, tag, account_, tag.ID), "enforce");
    expectNotMade(u.store->enforceObject(ctx_, auth::ActionRead, account_, tag.ID),
                  "enforceObject");
    auth::ObjectRead reading(read);
    expectNotMade(u.store->enforceRead(ctx_, auth::ActionRead, account_, tag.ID, reading),
                  "enforceRead");
    if (u.hasGenericStore) continue;
    for (const auto& [name, run] : GenericOps()) {
      SCOPED_TRACE(name);
      expectNotMade(run(u.store->Unprotected(), ctx_, tag.ID), name);
    }
  }
  EXPECT_THAT(enforcer_->Calls(), IsEmpty());
  EXPECT_THAT(obs_->Entries(), IsEmpty());

  // Moved from: a TagsDB is copied, a generic store emptied.
  TagsDB source(*tags_);
  const TagsDB moved(std::move(source));
  model::Tag read;
  EXPECT_OK(source.Get(ctx_, account_, tag.ID, read));  // NOLINT(bugprone-use-after-move)
  EXPECT_OK(moved.Get(ctx_, account_, tag.ID, read));
  auto generic = dbtemplate::Create<model::Tag>(logger_, "tags", db_);
  const dbtemplate::DBImp<model::Tag> taken(std::move(generic));
  EXPECT_OK(taken.Get(ctx_, tag.ID, read));
  for (const auto& [name, run] : GenericOps()) {
    SCOPED_TRACE(name);
    expectNotMade(run(generic, ctx_, tag.ID), name);  // NOLINT(bugprone-use-after-move)
  }
  expectNotMade(generic.ListIDs(ctx_, repository::Query()).err, "ListIDs");
  expectNotMade(generic.ListPermissionBound(ctx_, repository::Query()).err, "ListPermissionBound");

  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Raw(tag.ID), before);
}

// A call that could not be made (the call's context ended, the enforcer ran out of time, the
// client was disconnected) fails with that cause, never with access-denied, whatever layer
// met it; nothing is written.
TEST_F(TagStoreTest, OutagesKeepTheirIdentity) {
  const model::Tag tag = New(org_, "kept");
  const bson::Document before = Raw(tag.ID);

  const bctx::WithCancelResult cancelled = bctx::WithCancel(ctx_);
  cancelled.cancel();
  const bctx::Context expired = bctx::WithTimeout(ctx_, std::chrono::nanoseconds(0));
  auto [client, connect_err] =
      mongo::Client::Connect(ctx_, "mongodb://" + testutil::Server().endpoint());
  ASSERT_OK(connect_err);
  auto [other, create_err] = Create(ctx_, logger_, enforcer_, policies_,
                                    client.Database(db_.Name()), ConditionalWritesAccepted());
  ASSERT_OK(create_err);
  const TagsDB& disconnected = other;
  ASSERT_OK(client.Disconnect(ctx_));

  struct Cause {
    const char* name;
    const TagsDB* store;
    bctx::Context ctx;
    berrors::Error enforcerFailure;  // every decision fails with it, when set
    berrors::Error want;
  };
  const Cause causes[] = {
      {"cancelled call", &*tags_, cancelled.ctx, {}, bctx::Canceled},
      {"expired deadline", &*tags_, expired, {}, bctx::DeadlineExceeded},
      {"enforcer out of time", &*tags_, ctx_, berrors::Error::Wrap(bctx::DeadlineExceeded, "roles"),
       bctx::DeadlineExceeded},
      {"disconnected client", &disconnected, ctx_, {}, mongo::ErrClientDisconnected},
  };
  for (const Cause& cause : causes) {
    SCOPED_TRACE(cause.name);
    enforcer_->SetDefault(cause.enforcerFailure ? Verdict::kFail : Verdict::kAllow);
    enforcer_->SetFailure(cause.enforcerFailure);
    for (const StoreOp& op : StoreOps()) {
      if (cause.enforcerFailure && !op.asksEnforcer) continue;
      SCOPED_TRACE(op.name);
      const berrors::Error err = op.run(*cause.store, cause.ctx, account_, org_, tag.ID);
      EXPECT_ERROR_IS(err, cause.want);
      EXPECT_FALSE(berrors::Is(err, berrors::ErrAccessDenied)) << err;
    }
  }
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Raw(tag.ID), before);
}

// A server that stops answering: every operation fails as unavailable once the client's own
// bounds pass, or with the call's deadline when that comes first, and the same store works
// again once the server goes on. The test starts a server of its own to stop.
TEST(StoppedServerTest, EveryOperationFailsAsAnOutage) {
  const bctx::Context ctx = bctx::Background();
  auto [server, run_err] = mongotest::Run(ctx, "mongo:latest");
  ASSERT_OK(run_err);
  // Asked before anything is stored, so that a server the user runs is left as it was.
  if (const berrors::Error pause = server.Pause(); berrors::Is(pause, berrors::ErrNotImlemented)) {
    GTEST_SKIP() << "the harness cannot stop this backend's server: " << pause;
  } else {
    ASSERT_OK(pause);
    ASSERT_OK(server.Resume());
  }
  auto [uri, uri_err] = server.Endpoint(ctx, "mongodb");
  ASSERT_OK(uri_err);
  // Short enough for a quick test, long enough for a busy server to set the store up. A
  // stopped server keeps the calls that find no selectable server to the selection bound.
  mongo::ClientOptions bounds;
  bounds.server_selection_timeout = std::chrono::milliseconds(300);
  bounds.connect_timeout = std::chrono::seconds(2);
  bounds.socket_timeout = std::chrono::seconds(2);
  auto [client, connect_err] = mongo::Client::Connect(ctx, uri, bounds);
  ASSERT_OK(connect_err);
  const testutil::Deferred disconnect([&c = client] { (void)c.Disconnect(bctx::Background()); });
  berrors::Error ping;
  for (int i = 0; i < 30; ++i) {  // the first selection may take longer than its bound
    ping = client.Ping(ctx);
    if (!ping) break;
  }
  ASSERT_OK(ping);
  const auto enforcer = std::make_shared<authtest::ScriptedEnforcer>();
  const authtest::FakePolicyDB policies;
  auto [store, create_err] =
      Create(ctx, blog::Nop(), enforcer, policies, client.Database("stopped_server_test"));
  ASSERT_OK(create_err);
  const bson::ObjectID account = bson::ObjectID::New();
  const bson::ObjectID org = bson::ObjectID::New();
  model::Tag tag;
  tag.Name = "kept";
  ASSERT_OK(store.Create(ctx, account, org, tag));

  ASSERT_OK(server.Pause());
  const testutil::Deferred resume([&s = server] { (void)s.Resume(); });
  struct Bound {
    const char* name;
    std::function<bctx::Context()> ctx;
    berrors::Error want;
  };
  // The deadline first: it also ends the call that meets the open connection, which the
  // client's bounds would end only at the socket timeout.
  const Bound bounded[] = {
      {"the call's deadline",
       [] { return bctx::WithTimeout(bctx::Background(), std::chrono::milliseconds(50)); },
       bctx::DeadlineExceeded},
      {"the client's bounds", [] { return bctx::Background(); }, mongo::ErrUnavailable},
  };
  for (const Bound& bound : bounded) {
    SCOPED_TRACE(bound.name);
    for (const StoreOp& op : StoreOps()) {
      SCOPED_TRACE(op.name);
      const berrors::Error err = op.run(store, bound.ctx(), account, org, tag.ID);
      EXPECT_ERROR_IS(err, bound.want);
      EXPECT_FALSE(berrors::Is(err, berrors::ErrAccessDenied)) << err;
    }
  }

  ASSERT_OK(server.Resume());
  berrors::Error err;
  model::Tag read;
  for (int i = 0; i < 100; ++i) {  // the client finds the server again within its bounds
    err = store.Get(ctx, account, tag.ID, read);
    if (!err) break;
  }
  ASSERT_OK(err);
  EXPECT_EQ(read.Name, "kept");
}

// ---- Retryable creates and conditional writes ------------------------------------------------

// A create repeated with the caller's own identifier (a retry after a deadline, say) is a
// conflict that keeps the server's duplicate-key details, and leaves the first tag as it was.
TEST_F(TagStoreTest, RepeatedCreateWithTheCallersIdentifierIsAConflict) {
  model::Tag first;
  first.ID = bson::ObjectID::New();
  first.Name = "once";
  ASSERT_OK(tags_->Create(ctx_, account_, org_, first));
  const bson::Document stored = Raw(first.ID);

  model::Tag again;
  again.ID = first.ID;
  again.Name = "twice";
  const berrors::Error err = tags_->Create(ctx_, account_, org_, again);
  EXPECT_ERROR_IS(err, berrors::ErrDataConflict);
  EXPECT_TRUE(err.Text().starts_with("DataConflict: duplicate_key")) << err;
  EXPECT_TRUE(mongo::IsDuplicateKey(err)) << err;
  ASSERT_NE(mongo::AsClientError(err), nullptr);
  EXPECT_EQ(errcode::Classify(err), errcode::Code::kConflict);
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Raw(first.ID), stored);
}

// Every read names the version of the tag it found, the same whichever read it was; a write
// makes another, and a version that went out as text and came back is the same precondition.
TEST_F(TagStoreTest, EveryReadNamesTheVersion) {
  const model::Tag tag = New(org_, "versioned");
  model::Tag got;
  ASSERT_OK(tags_->Get(ctx_, account_, tag.ID, got));
  ASSERT_TRUE(got.Version.IsSet());
  EXPECT_EQ(tag.Version, got.Version) << "a create names the version it stored";
  auto [all, allErr] = tags_->All(ctx_, org_, std::nullopt, std::nullopt);
  auto [listed, listErr] = tags_->List(ctx_, account_, org_, bson::NilObjectID, std::nullopt,
                                       std::nullopt, std::nullopt);
  auto [page, pageErr] = tags_->ListPage(ctx_, account_, org_, 10, std::nullopt, "");
  ASSERT_OK(allErr);
  ASSERT_OK(listErr);
  ASSERT_OK(pageErr);
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(all[0].Version, got.Version);
  EXPECT_EQ(listed[0].Version, got.Version);
  EXPECT_EQ(page.Items[0].Version, got.Version);

  auto [etag, parseErr] = storable::Version::Parse(got.Version.Hex());
  ASSERT_OK(parseErr);
  ASSERT_OK(tags_->Patch(ctx_, account_, tag.ID,
                         repository::Patch().Set(repository::Field("color"), "red"), etag));
  model::Tag after;
  ASSERT_OK(tags_->Get(ctx_, account_, tag.ID, after));
  EXPECT_NE(after.Version, got.Version);
  EXPECT_EQ(after.Color, "red");
}

// A write that takes a precondition, asked to make its own change to the tag `read`.
struct ConditionalWrite {
  const char* name;
  bool archivedFirst;  // the tag is archived before it is read (for Unarchive)
  std::function<berrors::Error(const TagsDB& s, const bctx::Context& ctx,
                               const bson::ObjectID& account, const bson::ObjectID& org,
                               const model::Tag& read, const std::optional<storable::Version>&)>
      run;
};

std::vector<ConditionalWrite> ConditionalWrites() {
  using Ctx = bctx::Context;
  using ID = bson::ObjectID;
  using IfMatch = std::optional<storable::Version>;
  return {
      {"Update", false,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const model::Tag& read,
          const IfMatch& ifMatch) {
         model::Tag changed = read;
         changed.Name = "written";
         return s.Update(ctx, account, changed, ifMatch);
       }},
      {"Patch", false,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const model::Tag& read,
          const IfMatch& ifMatch) {
         return s.Patch(ctx, account, read.ID,
                        repository::Patch().Set(repository::Field("name"), "written"), ifMatch);
       }},
      {"SetArchived", false,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID& org, const model::Tag& read,
          const IfMatch& ifMatch) {
         return s.SetArchived(ctx, account, org, read.ID, true, false, ifMatch);
       }},
      {"Archive", false,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const model::Tag& read,
          const IfMatch& ifMatch) { return s.Archive(ctx, account, read.ID, ifMatch); }},
      {"Unarchive", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const model::Tag& read,
          const IfMatch& ifMatch) { return s.Unarchive(ctx, account, read.ID, ifMatch); }},
  };
}

// A change made to the tag through the raw collection, between the caller's read and its
// write. None touches "updatedAt", so each is a change within the millisecond of the last
// write: the version and the restated document tell it, the modification time could not.
struct Interleaved {
  const char* name;
  std::function<bson::Document()> update;  // empty: the tag is deleted
};

std::vector<Interleaved> InterleavedChanges() {
  const auto set = [](const char* key, bson::Value value) {
    return [key, value] {
      return bson::MakeDocument({{"$set", bson::MakeDocument({{key, value}})}});
    };
  };
  return {
      {"a value changed", set("name", "concurrent")},
      {"a key the tag lacked added", set("color", "red")},
      {"a key removed",
       [] {
         return bson::MakeDocument({{"$unset", bson::MakeDocument({{"description", ""}})}});
       }},
      {"the list changed", set("typeRefs", bson::Value::Array{"a", "c"})},
      {"moved to another organization", set("organizationRef", bson::ObjectID::New())},
      {"deleted", nullptr},
  };
}

// With the version it read, a write applies only to that state of the tag. A change after the
// read is a conflict whether it came before the write's check (the version differs) or while
// the enforcer decided (the write's filter restates the tag as read), and nothing is written.
// The account is judged before the version, and an unset version is refused before anything
// is sent.
TEST_F(TagStoreTest, ConditionalWritesApplyOnlyToTheVersionRead) {
  const mongo::Collection raw = db_.Collection("tags");
  for (const ConditionalWrite& write : ConditionalWrites()) {
    SCOPED_TRACE(write.name);
    // A tag with every optional key but "color", read by the caller.
    const auto fresh = [&](model::Tag& read) {
      model::Tag tag;
      tag.Name = "read";
      tag.Description = "described";
      tag.TypeRefs = std::vector<std::string>{"a", "b"};
      ASSERT_OK(tags_->Create(ctx_, account_, org_, tag));
      if (write.archivedFirst) {
        ASSERT_OK(tags_->Archive(ctx_, account_, tag.ID));
      }
      ASSERT_OK(tags_->Get(ctx_, account_, tag.ID, read));
      enforcer_->ClearCalls();
    };
    // Makes the change and returns the tag as stored after it. The change must be in place
    // before the write goes on: a server that acknowledged it without keeping it would make
    // the write's success look like the store's fault.
    const auto apply = [&](const Interleaved& change, const bson::ObjectID& id) {
      const bson::Document filter = bson::MakeDocument({{"_id", id}});
      const bson::Document before = Raw(id);
      auto [n, err] = change.update ? raw.UpdateOne(ctx_, filter, change.update())
                                    : raw.DeleteOne(ctx_, filter);
      EXPECT_OK(err);
      EXPECT_EQ(n, 1) << "the change did not reach the tag";
      bson::Document after = Raw(id);
      EXPECT_NE(after, before) << "the server acknowledged the change but does not show it";
      return after;
    };
    {
      SCOPED_TRACE("the version read");
      model::Tag read;
      fresh(read);
      ASSERT_OK(write.run(*tags_, ctx_, account_, org_, read, read.Version));
      model::Tag after;
      ASSERT_OK(tags_->Get(ctx_, account_, read.ID, after));
      EXPECT_NE(after.Version, read.Version);
    }
    for (const Interleaved& change : InterleavedChanges()) {
      for (const bool duringCheck : {false, true}) {
        SCOPED_TRACE(std::string(change.name) + (duringCheck ? ", during the check" : ", before"));
        model::Tag read;
        fresh(read);
        bson::Document changed;
        bool interleaved = false;
        if (duringCheck) {
          enforcer_->SetHook([&](const authtest::EnforceCall&) {
            enforcer_->SetHook(nullptr);
            changed = apply(change, read.ID);
            interleaved = true;
          });
        } else {
          changed = apply(change, read.ID);
          interleaved = true;
        }
        const berrors::Error err = write.run(*tags_, ctx_, account_, org_, read, read.Version);
        enforcer_->SetHook(nullptr);
        ASSERT_TRUE(interleaved) << "the write asked no enforcer, so the change was not made";
        // A tag deleted before the check is missing, and a missing tag is refused.
        EXPECT_ERROR_IS(err, change.update || duringCheck ? berrors::ErrDataConflict
                                                          : berrors::ErrAccessDenied);
        if (change.update || duringCheck) {
          EXPECT_EQ(errcode::Classify(err), errcode::Code::kPreconditionFailed) << err;
        }
        EXPECT_EQ(Raw(read.ID), changed) << "nothing written";
      }
    }
    {
      SCOPED_TRACE("refused, with a version that no longer holds");
      model::Tag read;
      fresh(read);
      (void)apply(InterleavedChanges().front(), read.ID);
      enforcer_->SetObject(read.ID, Verdict::kDeny);
      EXPECT_ERROR_IS(write.run(*tags_, ctx_, account_, org_, read, read.Version),
                      berrors::ErrAccessDenied);
    }
    {
      SCOPED_TRACE("an unset version");
      model::Tag read;
      fresh(read);
      const bson::Document before = Raw(read.ID);
      EXPECT_ERROR_IS(write.run(*tags_, ctx_, account_, org_, read, storable::Version()),
                      berrors::ErrInvalidArg);
      EXPECT_THAT(enforcer_->Calls(), IsEmpty());
      EXPECT_EQ(Raw(read.ID), before);
    }
  }
}

// Two writers of one tag, each from the same read, again and again: one replaces the tag with
// a new name, the other patches its colour. In every round exactly one is applied and the
// other is told of the conflict, and every change that was acknowledged is in the stored tag
// afterwards. Rounds follow each other closely, so that many writes fall within the
// millisecond of the write before them.
TEST_F(TagStoreTest, TwoWritersFromTheSameReadNeverLoseAnAcknowledgedChange) {
  // The server must apply an update's filter and its write as one step, as MongoDB does.
  SKIP_ON_DIFFERENCE(mongotest::Difference::kLosesConcurrentUpdates);
  constexpr int kRounds = 200;
  model::Tag tag = New(org_, "name 0");
  std::string wantName = "name 0";
  std::optional<std::string> wantColor;
  int renames = 0;
  int recolours = 0;
  int sameMillisecond = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    model::Tag read;
    ASSERT_OK(tags_->Get(ctx_, account_, tag.ID, read));
    const std::string name = "name " + std::to_string(round);
    const std::string color = "color " + std::to_string(round);
    berrors::Error renamed;
    berrors::Error recoloured;
    std::latch start(2);
    std::thread renamer([&] {
      model::Tag changed = read;
      changed.Name = name;
      start.arrive_and_wait();
      renamed = tags_->Update(ctx_, account_, changed, read.Version);
    });
    std::thread recolourer([&] {
      start.arrive_and_wait();
      recoloured =
          tags_->Patch(ctx_, account_, read.ID,
                       repository::Patch().Set(repository::Field("color"), color), read.Version);
    });
    renamer.join();
    recolourer.join();
    ASSERT_NE(!renamed, !recoloured) << "exactly one applies: " << renamed << " / " << recoloured;
    ASSERT_ERROR_IS(renamed ? renamed : recoloured, berrors::ErrDataConflict);
    if (!renamed) {
      wantName = name;
      ++renames;
    } else {
      wantColor = color;
      ++recolours;
    }
    model::Tag after;
    ASSERT_OK(tags_->Get(ctx_, account_, tag.ID, after));
    ASSERT_EQ(after.Name, wantName);
    ASSERT_EQ(after.Color, wantColor);
    if (after.UpdatedAt.UnixMillis() == read.UpdatedAt.UnixMillis()) ++sameMillisecond;
  }
  std::cout << "[          ] " << kRounds << " rounds: " << renames << " renames won, " << recolours
            << " recolourings won, " << sameMillisecond
            << " won within the millisecond of the write before\n";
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

// The policy store is asked with the caller's own context, so that the caller's deadline and
// cancellation bound that call too.
TEST_F(CreateTest, PolicyStoreGetsTheCallersContext) {
  const authtest::FakePolicyDB policies;
  auto [ctx, cancel] =
      bctx::WithCancel(bctx::WithTimeout(bctx::Background(), std::chrono::minutes(5)));
  auto [store, err] =
      Create(ctx, blog::Nop(), std::make_shared<authtest::ScriptedEnforcer>(), policies, db_);
  ASSERT_OK(err);
  const std::vector<bctx::Context> asked = policies.AskedContexts();
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].Deadline(), ctx.Deadline());
  EXPECT_OK(asked[0].Err());
  cancel();
  EXPECT_EQ(asked[0].Err(), bctx::Canceled);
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
