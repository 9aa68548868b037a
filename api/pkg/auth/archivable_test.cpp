// The archivable store: the archived flag under permission checks, against a real server.
#include "api/pkg/auth/archivable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/pkg/auth/testing/fixture.h"
#include "api/pkg/blog/observer.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace auth {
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
    archivable_ = NewArchivableDB<model::Tag>(
        store_.DBImp, logger_.Named("archivable"), enforcer_, [] { return model::Tag(); },
        [](model::Tag& tag) -> model::Archivable& {
          return static_cast<model::ArchivableBase&>(tag);
        });
  }

  [[nodiscard]] bool StoredFlag(const bson::ObjectID& id) const {
    model::Tag tag;
    EXPECT_OK(store_.Unprotected().Get(ctx_, id, tag));
    return tag.Archived;
  }

  // The actions the enforcer was asked about, in order.
  [[nodiscard]] std::vector<model::Action> AskedActions() const {
    std::vector<model::Action> actions;
    for (const auto& call : enforcer_->Calls()) actions.push_back(call.action);
    return actions;
  }

  ArchivableDB<model::Tag> archivable_;
};

TEST_F(ArchivableTest, ArchiveThenUnarchive) {
  const model::Tag tag = Stored(org_);
  auto [before, err0] = archivable_.IsArchived(ctx_, account_, tag.ID);
  ASSERT_OK(err0);
  EXPECT_FALSE(before);

  ASSERT_OK(archivable_.Archive(ctx_, account_, tag.ID));
  auto [archived, err1] = archivable_.IsArchived(ctx_, account_, tag.ID);
  ASSERT_OK(err1);
  EXPECT_TRUE(archived);
  EXPECT_TRUE(StoredFlag(tag.ID));

  ASSERT_OK(archivable_.Unarchive(ctx_, account_, tag.ID));
  auto [unarchived, err2] = archivable_.IsArchived(ctx_, account_, tag.ID);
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
      ASSERT_OK(archivable_.Archive(ctx_, account_, tag.ID));
    }
    const bson::Document before = Raw(tag.ID);
    obs_->Clear();

    ASSERT_OK(archivable_.SetArchived(ctx_, account_, tag.ID, archived));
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
    const berrors::Error err = archived ? archivable_.Archive(ctx_, account_, missing)
                                        : archivable_.Unarchive(ctx_, account_, missing);
    EXPECT_ERROR_IS(err, berrors::ErrAccessDenied);
    EXPECT_EQ(err.Text(), "accessDenied: cannot update object of type 'not set' with ID '" +
                              missing.Hex() + "'");
  }
  EXPECT_THAT(enforcer_->Calls(), IsEmpty());
  EXPECT_THAT(obs_->FilterMessage("Failed to get object for setting archived status"), IsEmpty());
  EXPECT_EQ(Count(), 0);
}

// Whatever made the check fail, IsArchived answers false with its own error for an "object".
TEST_F(ArchivableTest, IsArchivedRefusedForAnyReason) {
  const model::Tag tag = Stored(org_);
  ASSERT_OK(archivable_.Archive(ctx_, account_, tag.ID));  // so a read would say true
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

    auto [archived, err] = archivable_.IsArchived(ctx_, account_, id);
    EXPECT_FALSE(archived);
    EXPECT_ERROR_IS(err, berrors::ErrAccessDenied);
    EXPECT_EQ(err.Text(),
              "accessDenied: cannot read object of type 'object' with ID '" + id.Hex() + "'");
    const auto entries = obs_->FilterMessage("Permission denied for checking archived status");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(blog::FindField(entries[0], "action")->string_value(), ActionRead);
  }
}

// SetArchived passes on the check's own error, unchanged, and writes nothing.
TEST_F(ArchivableTest, SetArchivedRefusedReturnsTheChecksError) {
  const model::Tag tag = Stored(org_);
  const bson::Document before = Raw(tag.ID);

  enforcer_->SetObject(tag.ID, Verdict::kDeny);
  const berrors::Error denied = archivable_.Archive(ctx_, account_, tag.ID);
  EXPECT_ERROR_IS(denied, berrors::ErrAccessDenied);
  EXPECT_EQ(denied.Text(),
            "accessDenied: cannot update object of type 'base' with ID '" + tag.ID.Hex() + "'");

  enforcer_->SetObject(tag.ID, Verdict::kFail);
  const berrors::Error failed = archivable_.Archive(ctx_, account_, tag.ID);
  EXPECT_ERROR_IS(failed, EnforcerFailure());
  EXPECT_EQ(failed.Text(), EnforcerFailure().Text());

  EXPECT_EQ(Raw(tag.ID), before);
}

// An object deleted between the check and the read: the read's error, after a warning.
TEST_F(ArchivableTest, ObjectDeletedAfterTheCheck) {
  struct Case {
    const char* name;
    std::function<berrors::Error(const bson::ObjectID&)> run;
    const char* warning;
  };
  const Case cases[] = {
      {"IsArchived",
       [&](const bson::ObjectID& id) {
         auto [archived, err] = archivable_.IsArchived(ctx_, account_, id);
         EXPECT_FALSE(archived);
         return err;
       },
       "Failed to get object for checking archived status"},
      {"SetArchived",
       [&](const bson::ObjectID& id) { return archivable_.SetArchived(ctx_, account_, id, true); },
       "Failed to get object for setting archived status"},
  };
  const mongo::Collection tags = db_.Collection("tags");
  enforcer_->SetHook([&](const authtest::EnforceCall& call) {
    EXPECT_OK(tags.DeleteOne(ctx_, bson::MakeDocument({{"_id", call.objectRef}})).err);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Tag tag = Stored(org_);
    EXPECT_ERROR_IS(c.run(tag.ID), berrors::ErrNoData);
    const auto entries = obs_->FilterMessage(c.warning);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, blog::Level::kWarn);
    EXPECT_EQ(Count(), 0);
  }
}

}  // namespace
}  // namespace auth
