// Tests of the generic store against a disposable server: one server for the executable, one
// database per test.
#include "api/pkg/db/template/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/blog/observer.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/model/tag.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/testing/testutil/server.h"
#include "api/pkg/testing/testutil/subtest.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::dbtemplate {
namespace {

using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using testutil::Subtest;

// Gives each test a collection named after the test and an observer that captures what its stores
// log. Stores are built on demand, so a test can look at the database before anything has been
// written.
class TemplateTest : public testutil::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A fatal assertion in the base set-up leaves only that function, so without this check the
    // set-up here would carry on after a failure.
    if (HasFatalFailure()) return;
    // Test names are unique within the fixture, which keeps collections apart; the same text is
    // later expected as the logger's name.
    collection_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    obs_ = std::make_shared<blog::Observer>();
  }

  // A store over this test's own collection, logging to `obs_`.
  [[nodiscard]] DBImp<model::Tag> NewStore() const {
    return Create<model::Tag>(blog::Logger(obs_), collection_, db_);
  }

  // Counts through the database handle instead of the store under test, so a fault in the store's
  // own reads cannot hide a wrong count. The empty filter matches every document.
  [[nodiscard]] std::int64_t CountDocuments() const {
    auto [n, err] = db_.Collection(collection_).CountDocuments(ctx_, bson::Document());
    EXPECT_OK(err);
    return n;
  }

  // Leaves the identifier and both timestamps unset, so that whatever a test finds there after
  // Create was put there by the store. The fresh PermissionRef tells the tags of one organization
  // apart.
  static model::Tag NewTag(const bson::ObjectID& organizationRef, std::string name) {
    model::Tag tag;
    tag.OrganizationRef = organizationRef;
    tag.PermissionRef = bson::ObjectID::New();
    tag.Name = std::move(name);
    return tag;
  }

  const bctx::Context ctx_ = bctx::Background();
  const bson::ObjectID org_ = bson::ObjectID::New();
  std::string collection_;
  std::shared_ptr<blog::Observer> obs_;
};

TEST_F(TemplateTest, CreateNamesLoggerAndTouchesNoDatabase) {
  EXPECT_EQ(NewStore().Logger.Name(), collection_);
  // The parent logger has a name this time, so the collection is appended after a dot; the unnamed
  // parent above yields the bare collection name.
  const DBImp<model::Tag> nested =
      Create<model::Tag>(blog::Logger(obs_, "protected"), collection_, db_);
  EXPECT_EQ(nested.Logger.Name(), "protected." + collection_);

  // The server makes a collection at its first insert, so a missing name shows that building the
  // two stores wrote nothing.
  auto [names, err] = db_.ListCollectionNames(ctx_);
  ASSERT_OK(err);
  EXPECT_THAT(names, Not(::testing::Contains(collection_)));
  EXPECT_THAT(obs_->Entries(), IsEmpty());
}

TEST_F(TemplateTest, DefaultCascadeDeleterRefuses) {
  const DBImp<model::Tag> store = NewStore();
  model::Tag tag = NewTag(org_, "kept");
  ASSERT_OK(store.Create(ctx_, tag));

  const berrors::Error err = store.DeleteCascade(ctx_, tag.ID);
  EXPECT_ERROR_IS(err, berrors::ErrNotImlemented);
  EXPECT_THAT(err.Text(), EndsWith("custom implementation required"));

  const std::vector<blog::Entry> entries = obs_->Entries();
  // A single entry also proves that the successful Create before it logged nothing, because the
  // observer has been capturing since set-up.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, blog::Level::kWarn);
  EXPECT_EQ(entries[0].message, "Unimplemented cascade delete call");
  EXPECT_EQ(entries[0].logger, collection_);
  ASSERT_EQ(entries[0].fields.size(), 1u);
  EXPECT_EQ(entries[0].fields[0], blogfields::ObjRef("object_ref", tag.ID));
  EXPECT_EQ(entries[0].fields[0].string_value(), tag.ID.Hex());

  // The refusal must leave the data alone: the count shows nothing was removed, and the read shows
  // that the remaining document is the one whose deletion was asked for.
  EXPECT_EQ(CountDocuments(), 1);
  model::Tag stored;
  EXPECT_OK(store.Get(ctx_, tag.ID, stored));
}

TEST_F(TemplateTest, SetDeleterReplacesTheDeleter) {
  DBImp<model::Tag> store = NewStore();

  struct Call {
    berrors::Error ctx_err;
    bson::ObjectID id;
  };
  // The deleters capture these by reference, so they must stay alive for as long as the store may
  // run a cascade.
  std::vector<Call> first_calls, second_calls;
  berrors::Error first_err = berrors::Error::New("first deleter failed");
  store.SetDeleter([&](const bctx::Context& ctx, const bson::ObjectID& id) {
    first_calls.push_back({ctx.Err(), id});
    return first_err;
  });

  std::vector<blog::Entry> entries = obs_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, blog::Level::kDebug);
  EXPECT_EQ(entries[0].message, "Custom cascade deletion method installed");
  EXPECT_THAT(entries[0].fields, IsEmpty());

  // A cancelled context tells the caller's context apart from any other.
  auto [cancelled, cancel] = bctx::WithCancel(ctx_);
  // Cancelling before the call lets the deleter observe Canceled through ctx.Err(); the background
  // context would report no error there.
  cancel();
  const bson::ObjectID id = bson::ObjectID::New();
  // No document has this identifier, which does not matter: the store hands it to the deleter
  // without looking it up.
  EXPECT_EQ(store.DeleteCascade(cancelled, id), first_err);  // the very same error
  ASSERT_EQ(first_calls.size(), 1u);
  EXPECT_EQ(first_calls[0].ctx_err, bctx::Canceled);
  EXPECT_EQ(first_calls[0].id, id);

  // A second deleter replaces the first one; its success comes back as success.
  store.SetDeleter([&](const bctx::Context& ctx, const bson::ObjectID& ref) {
    second_calls.push_back({ctx.Err(), ref});
    return berrors::Error();
  });
  EXPECT_OK(store.DeleteCascade(ctx_, id));
  // The first count stays at 1 after the second cascade, so the deleters are swapped and not
  // chained.
  EXPECT_EQ(first_calls.size(), 1u);
  EXPECT_EQ(second_calls.size(), 1u);

  // Two installs give two messages, and the default deleter never ran because a custom one was in
  // place before the first cascade.
  EXPECT_EQ(obs_->FilterMessage("Custom cascade deletion method installed").size(), 2u);
  EXPECT_THAT(obs_->FilterMessage("Unimplemented cascade delete call"), IsEmpty());
}

TEST_F(TemplateTest, CreateGetAndFindOneUseTheCallersObjects) {
  const DBImp<model::Tag> store = NewStore();
  model::Tag tag = NewTag(org_, "Tag A");
  tag.Description = "first";
  ASSERT_OK(store.Create(ctx_, tag));
  EXPECT_FALSE(tag.ID.IsZero());
  EXPECT_FALSE(tag.CreatedAt.IsZero());
  EXPECT_FALSE(tag.UpdatedAt.IsZero());

  // Shared by both read paths, so they must return the same record. CreatedAt is compared in
  // milliseconds because the caller's object keeps the clock's finer reading while the stored one
  // does not.
  const auto expect_stored = [&](const model::Tag& got) {
    EXPECT_EQ(got.ID, tag.ID);
    EXPECT_EQ(got.Name, "Tag A");
    EXPECT_EQ(got.Description, "first");
    EXPECT_EQ(got.OrganizationRef, org_);
    EXPECT_EQ(got.PermissionRef, tag.PermissionRef);
    EXPECT_EQ(got.CreatedAt, tag.CreatedAt.TruncateToMillis());
  };
  // Each subtest reads into a fresh tag, so a value left by the other read cannot satisfy the
  // checks.
  Subtest("Get", [&] {
    model::Tag got;
    ASSERT_OK(store.Get(ctx_, tag.ID, got));
    expect_stored(got);
  });
  Subtest("FindOne", [&] {
    model::Tag got;
    ASSERT_OK(store.FindOne(ctx_, repository::IDFilter(tag.ID), got));
    expect_stored(got);
  });
}

// The steps build on each other: three tags are created, one is replaced and one patched, then
// deletions take the count from 3 to 2 to 1. Reordering them changes the expected counts and
// lists.
TEST_F(TemplateTest, ForwardedOperationsActOnTheCollection) {
  const DBImp<model::Tag> store = NewStore();
  std::vector<model::Tag> tags = {NewTag(org_, "Tag A"), NewTag(org_, "Tag B"),
                                  NewTag(org_, "Tag C")};
  for (model::Tag& tag : tags) ASSERT_OK(store.Create(ctx_, tag));

  tags[0].Name = "Tag A2";
  ASSERT_OK(store.Update(ctx_, tags[0]));
  ASSERT_OK(
      store.Patch(ctx_, tags[1].ID, repository::Patch().Set(repository::IsArchivedField(), true)));
  model::Tag got;
  ASSERT_OK(store.Get(ctx_, tags[0].ID, got));
  EXPECT_EQ(got.Name, "Tag A2");
  ASSERT_OK(store.Get(ctx_, tags[1].ID, got));
  EXPECT_TRUE(got.Archived);

  auto [ids, ids_err] = store.ListIDs(ctx_, repository::OrgFilter(org_));
  ASSERT_OK(ids_err);
  // The query sets no sort, so the identifiers are compared without regard to order.
  EXPECT_THAT(ids, UnorderedElementsAre(tags[0].ID, tags[1].ID, tags[2].ID));
  auto [bound, bound_err] = store.ListPermissionBound(ctx_, repository::IDFilter(tags[2].ID));
  ASSERT_OK(bound_err);
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].PermissionRef, tags[2].PermissionRef);
  EXPECT_EQ(bound[0].OrganizationRef, org_);

  ASSERT_OK(store.Delete(ctx_, tags[0].ID));
  EXPECT_EQ(CountDocuments(), 2);
  auto byName = repository::Query();
  // The patch changed only the archive flag, so the second tag still carries this name and is the
  // single match; the third tag must survive.
  byName.Filter(repository::Field("name"), "Tag B");
  ASSERT_OK(store.DeleteMany(ctx_, byName));
  // A query without filters selects the whole collection, so this list would also reveal a
  // document that should have been deleted.
  auto [left, left_err] = store.ListIDs(ctx_, repository::Query());
  ASSERT_OK(left_err);
  EXPECT_THAT(left, UnorderedElementsAre(tags[2].ID));
}

// Every forwarded operation returns the repository's own error. A cancelled context gives a
// constant error, so identity shows that nothing was wrapped or re-created on the way.
TEST_F(TemplateTest, ErrorsComeBackUnchanged) {
  const DBImp<model::Tag> store = NewStore();
  model::Tag stored = NewTag(org_, "Tag A");
  ASSERT_OK(store.Create(ctx_, stored));
  const bctx::WithCancelResult ended = bctx::WithCancel(ctx_);
  ended.cancel();
  // A reference into `ended`, which therefore has to outlive every case run below.
  const bctx::Context& cancelled = ended.ctx;

  struct Case {
    const char* name;
    std::function<berrors::Error(const bctx::Context&)> op;
  };
  // The cases that need a record build or copy their own, because the operations take it by
  // mutable reference and `stored` is used again later.
  const std::vector<Case> cases = {
      {"Create",
       [&](const bctx::Context& c) {
         model::Tag t = NewTag(org_, "x");
         return store.Create(c, t);
       }},
      {"Get",
       [&](const bctx::Context& c) {
         model::Tag t;
         return store.Get(c, stored.ID, t);
       }},
      {"FindOne",
       [&](const bctx::Context& c) {
         model::Tag t;
         return store.FindOne(c, repository::IDFilter(stored.ID), t);
       }},
      {"Update",
       [&](const bctx::Context& c) {
         model::Tag t = stored;
         return store.Update(c, t);
       }},
      {"Patch",
       [&](const bctx::Context& c) {
         return store.Patch(c, stored.ID, repository::Patch().Set(repository::Field("name"), "y"));
       }},
      {"Delete", [&](const bctx::Context& c) { return store.Delete(c, stored.ID); }},
      {"DeleteMany",
       [&](const bctx::Context& c) { return store.DeleteMany(c, repository::Query()); }},
  };
  for (const Case& c : cases) {
    Subtest(c.name, [&] { EXPECT_EQ(c.op(cancelled), bctx::Canceled); });
  }
  // The Delete and DeleteMany cases would have emptied the collection had they gone through, so
  // the remaining document shows that cancellation stopped them.
  EXPECT_EQ(CountDocuments(), 1);

  // Errors the repository makes itself keep their classification and exact text.
  const repository::Repository& repo = *store.Repository;
  const bson::ObjectID unknown = bson::ObjectID::New();
  // The same lookup is made through the store and directly on its repository, each with its own
  // result object; equal texts show that the store added no prefix.
  Subtest("GetUnknown", [&] {
    model::Tag a, b;
    const berrors::Error err = store.Get(ctx_, unknown, a);
    EXPECT_ERROR_IS(err, berrors::ErrNoData);
    EXPECT_EQ(err.Text(), repo.Get(ctx_, unknown, b).Text());
  });
  // A nil identifier is classed as an invalid argument, unlike the unknown but well-formed one
  // above, which is reported as missing data.
  Subtest("GetNil", [&] {
    model::Tag a, b;
    const berrors::Error err = store.Get(ctx_, bson::NilObjectID, a);
    EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
    EXPECT_EQ(err.Text(), repo.Get(ctx_, bson::NilObjectID, b).Text());
  });
  Subtest("FindOneNoMatch", [&] {
    model::Tag a, b;
    const berrors::Error err = store.FindOne(ctx_, repository::IDFilter(unknown), a);
    EXPECT_ERROR_IS(err, berrors::ErrNoData);
    EXPECT_EQ(err.Text(), repo.FindOneByFilter(ctx_, repository::IDFilter(unknown), b).Text());
  });
  // The copy carries the identifier of a stored tag, which makes the insert conflict; the changed
  // name would reveal the stored record being read back over it.
  Subtest("CreateDuplicate", [&] {
    // Create passes no lookup filter: the conflict leaves the caller's object as it was.
    model::Tag duplicate = stored;
    duplicate.Name = "not stored";
    const berrors::Error err = store.Create(ctx_, duplicate);
    EXPECT_ERROR_IS(err, berrors::ErrDataConflict);
    EXPECT_EQ(duplicate.Name, "not stored");
    EXPECT_EQ(CountDocuments(), 1);
  });
  // Holds for the whole test: neither the successful Create nor any of the failures was logged, so
  // reporting an error is left to the caller.
  EXPECT_THAT(obs_->Entries(), IsEmpty());
}

}  // namespace
}  // namespace tagstore::dbtemplate
