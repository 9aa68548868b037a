// The archivable store: the archived flag under permission checks, against a real server.
#include "api/pkg/auth/archivable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "api/pkg/auth/testing/fixture.h"
#include "api/pkg/blog/observer.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/mongo/errors.h"
#include "api/pkg/mongo/testing/faults.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::auth {
namespace {

using authtest::EnforcerFailure;
using authtest::Verdict;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ArchivableTest : public authtest::TagStoreTest {
 protected:
  void SetUp() override {
    TagStoreTest::SetUp();
    if (HasFatalFailure()) return;
    archivable_.emplace(NewArchivableDB<model::Tag>(
        store_->DBImp, logger_.Named("archivable"), enforcer_, [] { return model::Tag(); },
        [](model::Tag& tag) -> model::Archivable& {
          return static_cast<model::ArchivableBase&>(tag);
        }));
  }

  [[nodiscard]] model::Tag StoredTag(const bson::ObjectID& id) const {
    model::Tag tag;
    EXPECT_OK(store_->Unprotected().Get(ctx_, id, tag));
    return tag;
  }
  [[nodiscard]] bool StoredFlag(const bson::ObjectID& id) const { return StoredTag(id).Archived; }

  // The actions the enforcer was asked about, in order.
  [[nodiscard]] std::vector<model::Action> AskedActions() const {
    std::vector<model::Action> actions;
    for (const auto& call : enforcer_->Calls()) actions.push_back(call.action);
    return actions;
  }

  std::optional<ArchivableDB<model::Tag>> archivable_;
};

TEST_F(ArchivableTest, ArchiveThenUnarchive) {
  const model::Tag tag = Stored(org_);
  auto [before, err0] = archivable_->IsArchived(ctx_, account_, tag.ID);
  ASSERT_OK(err0);
  EXPECT_FALSE(before);

  const bson::Time stamped = StoredTag(tag.ID).UpdatedAt;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // past the stored millisecond
  ASSERT_OK(archivable_->Archive(ctx_, account_, tag.ID));
  auto [archived, err1] = archivable_->IsArchived(ctx_, account_, tag.ID);
  ASSERT_OK(err1);
  EXPECT_TRUE(archived);
  EXPECT_TRUE(StoredFlag(tag.ID));
  EXPECT_GT(StoredTag(tag.ID).UpdatedAt, stamped);

  ASSERT_OK(archivable_->Unarchive(ctx_, account_, tag.ID));
  auto [unarchived, err2] = archivable_->IsArchived(ctx_, account_, tag.ID);
  ASSERT_OK(err2);
  EXPECT_FALSE(unarchived);
  EXPECT_FALSE(StoredFlag(tag.ID));

  EXPECT_THAT(AskedActions(),
              ElementsAre(ActionRead, ActionUpdate, ActionRead, ActionUpdate, ActionRead));
}

TEST_F(ArchivableTest, SameStatusWritesNothing) {
  for (bool archived : {true, false}) {
    SCOPED_TRACE(archived ? "archive an archived object" : "unarchive an unarchived object");
    const model::Tag tag = Stored(org_);
    if (archived) {
      ASSERT_OK(archivable_->Archive(ctx_, account_, tag.ID));
    }
    const bson::Document before = Raw(tag.ID);
    obs_->Clear();

    ASSERT_OK(archivable_->SetArchived(ctx_, account_, tag.ID, archived));
    EXPECT_EQ(Raw(tag.ID), before);  // updatedAt included
    const auto entries = obs_->FilterMessage("No change needed - same archived status");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].logger, "archivable");
    EXPECT_EQ(blog::FindField(entries[0], "archived")->bool_value(), archived);
    EXPECT_THAT(obs_->FilterMessage("Successfully set archived status on object"), IsEmpty());
  }
}

// A missing object fails the check, so it is neither read nor written.
TEST_F(ArchivableTest, SetArchivedOnMissingIDFailsWithTheChecksError) {
  for (bool archived : {true, false}) {
    SCOPED_TRACE(archived ? "archive" : "unarchive");
    const bson::ObjectID missing = bson::ObjectID::New();
    const berrors::Error err = archived ? archivable_->Archive(ctx_, account_, missing)
                                        : archivable_->Unarchive(ctx_, account_, missing);
    EXPECT_ERROR_IS(err, berrors::ErrAccessDenied);
    EXPECT_EQ(err.Text(), "accessDenied: cannot update object of type 'not set' with ID '" +
                              missing.Hex() + "'");
  }
  EXPECT_THAT(enforcer_->Calls(), IsEmpty());
  EXPECT_THAT(obs_->FilterMessage("Failed to get object for setting archived status"), IsEmpty());
  EXPECT_EQ(Count(), 0);
}

// A refusal, a missing object or an enforcer error that is not an outage: IsArchived answers
// false with its own error for an "object".
TEST_F(ArchivableTest, IsArchivedRefusedForAnyReasonButAnOutage) {
  const model::Tag tag = Stored(org_);
  ASSERT_OK(archivable_->Archive(ctx_, account_, tag.ID));  // so a read would say true
  struct Case {
    const char* name;
    bool missing;
    Verdict verdict;
  };
  const Case cases[] = {
      {"denied", false, Verdict::kDeny},
      {"enforcer fails", false, Verdict::kFail},
      {"enforcer fails but allows", false, Verdict::kFailButAllow},
      {"missing object", true, Verdict::kAllow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    obs_->Clear();
    enforcer_->SetObject(tag.ID, c.verdict);
    const bson::ObjectID id = c.missing ? bson::ObjectID::New() : tag.ID;

    auto [archived, err] = archivable_->IsArchived(ctx_, account_, id);
    EXPECT_FALSE(archived);
    EXPECT_ERROR_IS(err, berrors::ErrAccessDenied);
    EXPECT_EQ(err.Text(),
              "accessDenied: cannot read object of type 'object' with ID '" + id.Hex() + "'");
    const auto entries = obs_->FilterMessage("Permission denied for checking archived status");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(blog::FindField(entries[0], "action")->string_value(), ActionRead);
  }
}

// A check that could not be made at all (the call's deadline or cancellation, an enforcer
// that ran out of time or lost its server, a disconnected client) is not a refusal: IsArchived
// answers false with the check's own error, after the same debug entry, and SetArchived passes
// it on. Nothing is written.
TEST_F(ArchivableTest, AnOutageKeepsItsIdentity) {
  const model::Tag tag = Stored(org_);
  ASSERT_OK(archivable_->Archive(ctx_, account_, tag.ID));  // so a read would say true
  const bson::Document before = Raw(tag.ID);

  const bctx::WithCancelResult cancelled = bctx::WithCancel(ctx_);
  cancelled.cancel();
  const bctx::Context expired = bctx::WithTimeout(ctx_, std::chrono::nanoseconds(0));
  // A store over a client of its own, disconnected before the call.
  auto [client, connect_err] =
      mongo::Client::Connect(ctx_, "mongodb://" + testutil::Server().endpoint());
  ASSERT_OK(connect_err);
  ASSERT_OK(client.Disconnect(ctx_));
  const auto disconnectedImp = std::make_shared<dbtemplate::DBImp<model::Tag>>(
      dbtemplate::Create<model::Tag>(logger_, "tags", client.Database(db_.Name())));
  const ArchivableDB<model::Tag> disconnected = NewArchivableDB<model::Tag>(
      disconnectedImp, logger_.Named("archivable"), enforcer_, [] { return model::Tag(); },
      [](model::Tag& tag) -> model::Archivable& {
        return static_cast<model::ArchivableBase&>(tag);
      });

  struct Case {
    const char* name;
    const ArchivableDB<model::Tag>* store;
    bctx::Context ctx;
    Verdict verdict;
    berrors::Error failure;  // the enforcer's error for kFail and kFailButAllow
    berrors::Error want;
  };
  const berrors::Error lateEnforcer = berrors::Error::Wrap(bctx::DeadlineExceeded, "roles");
  const berrors::Error lostEnforcer = berrors::Error::Wrap(mongo::ErrUnavailable, "policies");
  const Case cases[] = {
      {"cancelled call", &*archivable_, cancelled.ctx, Verdict::kAllow, {}, bctx::Canceled},
      {"expired deadline", &*archivable_, expired, Verdict::kAllow, {}, bctx::DeadlineExceeded},
      {"enforcer out of time", &*archivable_, ctx_, Verdict::kFail, lateEnforcer,
       bctx::DeadlineExceeded},
      {"enforcer out of time but allows", &*archivable_, ctx_, Verdict::kFailButAllow, lateEnforcer,
       bctx::DeadlineExceeded},
      {"enforcer cancelled", &*archivable_, ctx_, Verdict::kFail, bctx::Canceled, bctx::Canceled},
      {"enforcer without its server", &*archivable_, ctx_, Verdict::kFail, lostEnforcer,
       mongo::ErrUnavailable},
      {"disconnected client",
       &disconnected,
       ctx_,
       Verdict::kAllow,
       {},
       mongo::ErrClientDisconnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    obs_->Clear();
    enforcer_->SetObject(tag.ID, c.verdict);
    enforcer_->SetFailure(c.failure);

    auto [archived, err] = c.store->IsArchived(c.ctx, account_, tag.ID);
    EXPECT_FALSE(archived);
    EXPECT_ERROR_IS(err, c.want);
    EXPECT_FALSE(berrors::Is(err, berrors::ErrAccessDenied)) << err;
    const auto entries = obs_->FilterMessage("Permission denied for checking archived status");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, blog::Level::kDebug);

    EXPECT_ERROR_IS(c.store->Unarchive(c.ctx, account_, tag.ID), c.want);
    EXPECT_EQ(Raw(tag.ID), before);
  }
}

// SetArchived passes on the check's own error, unchanged, and writes nothing.
TEST_F(ArchivableTest, SetArchivedRefusedReturnsTheChecksError) {
  const model::Tag tag = Stored(org_);
  const bson::Document before = Raw(tag.ID);

  enforcer_->SetObject(tag.ID, Verdict::kDeny);
  const berrors::Error denied = archivable_->Archive(ctx_, account_, tag.ID);
  EXPECT_ERROR_IS(denied, berrors::ErrAccessDenied);
  EXPECT_EQ(denied.Text(),
            "accessDenied: cannot update object of type 'base' with ID '" + tag.ID.Hex() + "'");

  enforcer_->SetObject(tag.ID, Verdict::kFail);
  const berrors::Error failed = archivable_->Archive(ctx_, account_, tag.ID);
  EXPECT_ERROR_IS(failed, EnforcerFailure());
  EXPECT_EQ(failed.Text(), EnforcerFailure().Text());

  EXPECT_EQ(Raw(tag.ID), before);
}

// The object is read once and judged as read. A change made while the enforcer decides (the
// enforcer's hook runs inside the decision) does not change IsArchived's answer, which rests on
// that one read; SetArchived's write then matches nothing, is refused with the check's
// access-denied error for the stored record, and writes nothing.
TEST_F(ArchivableTest, ObjectChangedDuringTheDecision) {
  const mongo::Collection tags = db_.Collection("tags");
  struct Change {
    const char* name;
    std::function<void(const bson::ObjectID&)> apply;
  };
  const Change changes[] = {
      {"deleted",
       [&](const bson::ObjectID& id) {
         EXPECT_OK(tags.DeleteOne(ctx_, bson::MakeDocument({{"_id", id}})).err);
       }},
      {"moved to another organization",
       [&](const bson::ObjectID& id) {
         EXPECT_OK(tags.UpdateOne(ctx_, bson::MakeDocument({{"_id", id}}),
                                  bson::MakeDocument(
                                      {{"$set", bson::MakeDocument({{"organizationRef",
                                                                     bson::ObjectID::New()}})}}))
                       .err);
       }},
      {"moved under another policy",
       [&](const bson::ObjectID& id) {
         EXPECT_OK(tags.UpdateOne(ctx_, bson::MakeDocument({{"_id", id}}),
                                  bson::MakeDocument(
                                      {{"$set", bson::MakeDocument(
                                                    {{"permissionRef", bson::ObjectID::New()}})}}))
                       .err);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const model::Tag sibling = Stored(org_, "sibling");  // same references, must stay as it is
    const bson::Document siblingBefore = Raw(sibling.ID);
    const model::Tag tag = Stored(org_);
    bson::Document changed;
    enforcer_->SetHook([&](const authtest::EnforceCall& call) {
      enforcer_->SetHook(nullptr);  // once
      change.apply(call.objectRef);
      changed = Raw(call.objectRef);
    });

    auto [archived, isErr] = archivable_->IsArchived(ctx_, account_, tag.ID);
    EXPECT_OK(isErr);
    EXPECT_FALSE(archived);
    EXPECT_EQ(Raw(tag.ID), changed);

    // Put the object back, then let SetArchived meet the same change.
    ASSERT_OK(store_->Unprotected().DeleteMany(ctx_, repository::IDFilter(tag.ID)));
    model::Tag again = tag;
    ASSERT_OK(store_->Unprotected().Create(ctx_, again));
    enforcer_->SetHook([&](const authtest::EnforceCall& call) {
      enforcer_->SetHook(nullptr);
      change.apply(call.objectRef);
      changed = Raw(call.objectRef);
    });
    obs_->Clear();
    const berrors::Error err = archivable_->Archive(ctx_, account_, tag.ID);
    EXPECT_ERROR_IS(err, berrors::ErrAccessDenied);
    EXPECT_EQ(err.Text(),
              "accessDenied: cannot update object of type 'base' with ID '" + tag.ID.Hex() + "'");
    EXPECT_EQ(Raw(tag.ID), changed);  // not archived
    EXPECT_EQ(Raw(sibling.ID), siblingBefore);
    const auto entries = obs_->FilterMessage("Failed to set archived status on object");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, blog::Level::kWarn);
    EXPECT_EQ(blog::FindField(entries[0], "error")->error_value(), err);
    EXPECT_THAT(obs_->FilterMessage("Successfully set archived status on object"), IsEmpty());
    ASSERT_OK(store_->Unprotected().DeleteMany(ctx_, repository::Query()));
  }
}

// Each call reads the object once: no read follows the decision. The hook arms a fault on the
// next cursor while the enforcer decides; it is still armed after the call.
TEST_F(ArchivableTest, OneReadPerCall) {
  const model::Tag tag = Stored(org_);
  const berrors::Error probe = berrors::Error::New("read probe");
  enforcer_->SetHook([&](const authtest::EnforceCall&) {
    mongotesting::Faults::InjectCursorFault(client(), {.after_documents = 0, .error = probe});
  });
  struct Op {
    const char* name;
    std::function<berrors::Error()> run;
  };
  const Op ops[] = {
      {"IsArchived", [&] { return archivable_->IsArchived(ctx_, account_, tag.ID).err; }},
      {"Archive", [&] { return archivable_->Archive(ctx_, account_, tag.ID); }},
      {"Archive again (no change)", [&] { return archivable_->Archive(ctx_, account_, tag.ID); }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    EXPECT_OK(op.run());
    enforcer_->SetHook(nullptr);
    auto [ids, err] = store_->DBImp->ListIDs(ctx_, repository::Query());
    EXPECT_EQ(err, probe) << "a read followed the decision";
    enforcer_->SetHook([&](const authtest::EnforceCall&) {
      mongotesting::Faults::InjectCursorFault(client(), {.after_documents = 0, .error = probe});
    });
  }
  EXPECT_TRUE(StoredFlag(tag.ID));
}

// A stored object whose references can be read but whose whole record cannot: the check
// passes, and the read's decoding error comes back after the operation's warning, as it did
// when the object was read apart from the check.
TEST_F(ArchivableTest, UndecodableObject) {
  const bson::ObjectID id = bson::ObjectID::New();
  ASSERT_OK(db_.Collection("tags").InsertOne(
      ctx_, bson::MakeDocument({{"_id", id},
                                {"isArchived", false},
                                {"permissionRef", policies_.BuiltInPolicy()},
                                {"organizationRef", org_},
                                {"name", 42}})));
  const bson::Document before = Raw(id);

  auto [archived, isErr] = archivable_->IsArchived(ctx_, account_, id);
  EXPECT_FALSE(archived);
  ASSERT_TRUE(isErr);
  EXPECT_FALSE(berrors::Is(isErr, berrors::ErrAccessDenied)) << isErr.Text();
  EXPECT_THAT(isErr.Text(), ::testing::HasSubstr("name"));
  EXPECT_EQ(obs_->FilterMessage("Failed to get object for checking archived status").size(), 1u);

  const berrors::Error setErr = archivable_->Archive(ctx_, account_, id);
  EXPECT_EQ(setErr.Text(), isErr.Text());
  EXPECT_EQ(obs_->FilterMessage("Failed to get object for setting archived status").size(), 1u);
  EXPECT_EQ(Raw(id), before);
  EXPECT_THAT(AskedActions(), ElementsAre(ActionRead, ActionUpdate));
}

}  // namespace
}  // namespace tagstore::auth
