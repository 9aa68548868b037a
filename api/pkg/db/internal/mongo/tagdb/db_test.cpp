// End-to-end tests of the tag store against a disposable server: one fresh server and
// database per test function, permissive doubles of the enforcer and the policy store. Every
// command is judged by the query-plan check (testutil/plancheck.h).
#include "api/pkg/db/internal/mongo/tagdb/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/testing/mongotest/mongotest.h"
#include "api/pkg/testing/testutil/plancheck.h"
#include "api/pkg/testing/testutil/subtest.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::tagdb {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testutil::Subtest;

// ---- Test doubles --------------------------------------------------------------------------

// Allows everything.
class mockEnforcer final : public auth::Enforcer {
 public:
  // The arguments are unnamed because none of them affects the answer. The pair is the value and
  // the error: true with an empty error means granted, so a refusal seen in a test does not come
  // from this double.
  berrors::Result<bool> Enforce(const bctx::Context&, const bson::ObjectID&, const bson::ObjectID&,
                                const bson::ObjectID&, const bson::ObjectID&,
                                const model::Action&) const override {
    return {true, {}};
  }
  berrors::Result<auth::Decisions> EnforceBatch(const bctx::Context&,
                                                std::span<const model::PermissionBound> objectRefs,
                                                const bson::ObjectID&,
                                                const model::Action&) const override {
    // The answer is keyed by object identifier, with one entry for each object asked about. An
    // identifier given twice just sets the same entry again, and an empty span gives an empty
    // result without an error. GetID() is dereferenced directly, so the objects passed in must
    // have an identifier.
    auth::Decisions decisions;
    for (const model::PermissionBound& object : objectRefs) decisions[*object.GetID()] = true;
    return {std::move(decisions), {}};
  }
  berrors::Result<std::vector<model::Role>> GetRoles(const bctx::Context&, const bson::ObjectID&,
                                                     const bson::ObjectID&) const override {
    // An empty list with no error. The grants above do not consult roles or permissions, so these
    // two methods can stay empty without narrowing what the double allows.
    return {};
  }
  berrors::Result<auth::Permissions> GetPermissions(const bctx::Context&, const bson::ObjectID&,
                                                    const bson::ObjectID&) const override {
    return {};
  }
};

// Hands out a fresh built-in policy identifier; stores nothing.
class mockPolicyDB final : public policy::DB {
 public:
  berrors::Error GetBuiltInPolicy(const bctx::Context&, std::string_view,
                                  model::PolicyDescription& policy) const override {
    // Only the identifier is filled in; the other fields stay as the caller passed them. Each call
    // yields a new identifier, so two stores built from one double would not share a policy.
    policy.ID = bson::ObjectID::New();
    return {};
  }
  berrors::Error Get(const bctx::Context&, const bson::ObjectID&,
                     model::PolicyDescription&) const override {
    // The single-policy lookups fail with ErrNoData while the writes below report success without
    // keeping anything. A policy passed to Create here therefore still cannot be found by Get or
    // FindOne afterwards.
    return berrors::ErrNoData;
  }
  berrors::Error FindOne(const bctx::Context&, const builder::Query&,
                         model::PolicyDescription&) const override {
    return berrors::ErrNoData;
  }
  berrors::Error Create(const bctx::Context&, model::PolicyDescription&) const override {
    return {};
  }
  berrors::Error Update(const bctx::Context&, model::PolicyDescription&) const override {
    return {};
  }
  berrors::Error Patch(const bctx::Context&, const bson::ObjectID&,
                       const builder::Patch&) const override {
    return {};
  }
  berrors::Error Delete(const bctx::Context&, const bson::ObjectID&) const override { return {}; }
  berrors::Error DeleteMany(const bctx::Context&, const builder::Query&) const override {
    return {};
  }
  berrors::Error DeleteCascade(const bctx::Context&, const bson::ObjectID&) const override {
    return {};
  }
  berrors::Result<std::vector<model::PolicyDescription>> All(const bctx::Context&,
                                                             const bson::ObjectID&) const override {
    return {};
  }
  berrors::Result<std::vector<model::PolicyDescription>> Policies(
      const bctx::Context&, std::span<const bson::ObjectID>) const override {
    return {};
  }
  berrors::Result<std::vector<bson::ObjectID>> ListIDs(const bctx::Context&,
                                                       const builder::Query&) const {
    return {};
  }
  berrors::Result<std::vector<model::PermissionBound>> ListPermissionBound(
      const bctx::Context&, const builder::Query&) const {
    return {};
  }
  std::string Collection() const { return ""; }
};

// ---- Fixture -------------------------------------------------------------------------------

// Starts a disposable server, connects, and creates a tag store over "test_tags_db" (on a
// server the user runs, which other test processes share, a name of this test's own). A failed
// step is a fatal failure of the calling test (check HasFatalFailure); whatever was started
// before it is released on the way out. On success `tagsDB` holds the store (which is built
// once, not assigned) and `cleanup` drops the database, disconnects the client and then
// terminates the server.
void setupTestDB(std::optional<TagsDB>& tagsDB, std::function<void()>& cleanup) {
  const bctx::Context ctx = bctx::Background();

  auto [container, run_err] = mongotest::Run(ctx, "mongo:6", mongotest::WithImage("mongo:latest"));
  // A fatal assertion returns from the function it stands in, which must return void. Here that
  // ends setupTestDB but not the test that called it, which is why SETUP_TEST_DB checks
  // HasFatalFailure before it touches the store.
  ASSERT_OK(run_err);
  // The cleanup below is kept in a std::function, which needs a copyable callable. Holding the
  // container through a shared pointer lets each copy of that lambda refer to the same server, and
  // keeps it alive after this function returns.
  auto mongodbContainer = std::make_shared<mongotest::Container>(std::move(container));

  auto [endpoint, endpoint_err] = mongodbContainer->Endpoint(ctx, "");
  ASSERT_OK(endpoint_err);

  // A recorder per server: the query-plan check learns each server's indexes on its own.
  auto connected =
      mongo::Client::Connect(ctx, "mongodb://" + endpoint,
                             testutil::CheckedClientOptions(testutil::PlanCheck().NewRecorder()));
  ASSERT_OK(connected.err);
  mongo::Client client = std::move(connected.value);
  const mongo::Database db = client.Database(mongodbContainer->DatabaseName("test_tags_db"));
  const blog::Logger logger = blog::Nop();
  // The image is read back from the container, so the line reports what it says it runs and not
  // what was asked for. For an external server the endpoint is replaced by "(external)". The
  // temporary string behind c_str() lives until the end of the whole printf call, so the pointer
  // stays valid.
  std::printf("    server: %s backend, image %s, at %s\n",
              std::string(mongotest::BackendName(mongodbContainer->backend())).c_str(),
              mongodbContainer->image().c_str(),
              mongodbContainer->backend() == mongotest::Backend::kExternal ? "(external)"
                                                                           : endpoint.c_str());

  auto enforcer = std::make_shared<mockEnforcer>();
  // This double is a local and is destroyed when setup returns, while the store lives on. It can
  // therefore serve Create only during the call, unlike the enforcer, which is passed as a shared
  // pointer because later operations ask it.
  const mockPolicyDB policyDB;
  // No options are given, so UniqueNames stays false. The All test depends on this: its two
  // subtests both create "Tag A" to "Tag C" in one organization, which would fail with
  // ErrNameTaken if names had to be unique.
  auto [store, create_err] = Create(ctx, logger, enforcer, policyDB, db);
  // `cleanup` is not set yet at this point, so a failed Create has to be undone by hand. This must
  // come before the assertion below, which returns at once, and the drop must come before the
  // disconnect because it needs the connection.
  if (create_err) {
    (void)db.Drop(ctx);
    (void)client.Disconnect(bctx::Background());
  }
  ASSERT_OK(create_err);

  // Built in place because a TagsDB cannot be assigned: assigning a value to an optional requires
  // an assignable type even while the optional is empty.
  tagsDB.emplace(std::move(store));
  // The captures are copies, since the locals are gone by the time this runs, and `mutable` allows
  // non-const calls on them. The order matters: the drop needs a connected client, and the client
  // should disconnect while its server still runs. Errors are discarded, so a failed cleanup does
  // not fail the test.
  cleanup = [client, db, mongodbContainer, ctx]() mutable {
    // A server the user runs keeps its data: leave nothing on it.
    (void)db.Drop(ctx);
    (void)client.Disconnect(bctx::Background());
    (void)mongodbContainer->Terminate(ctx);
  };
}

// A tag of the test's organization with the given name and, optionally, description and colour.
model::Tag NewTag(const bson::ObjectID& organizationRef, std::string name,
                  std::optional<std::string> description = std::nullopt,
                  std::optional<std::string> color = std::nullopt) {
  // The identifier is left at its default, to be assigned by TagsDB::Create. An omitted
  // description or colour stays absent, which is different from an empty text.
  model::Tag tag;
  tag.OrganizationRef = organizationRef;
  tag.Name = std::move(name);
  tag.Description = std::move(description);
  tag.Color = std::move(color);
  return tag;
}

// "Tag A", "Tag B", ... for i = 0, 1, ...
std::string LetterName(int i) { return "Tag " + std::string(1, static_cast<char>(65 + i)); }

// ---- Test functions ------------------------------------------------------------------------

#define SETUP_TEST_DB()                           \
  std::optional<TagsDB> setUpDB;                  \
  std::function<void()> cleanup;                  \
  setupTestDB(setUpDB, cleanup);                  \
  if (::testing::Test::HasFatalFailure()) return; \
  testutil::Deferred deferred_cleanup(cleanup);   \
  const TagsDB& tagsDB = *setUpDB

TEST(TestTagsDB, CreateAndGet) {
  // The macro expands in the test's own body, so its `return` leaves the test, and the names it
  // declares last until the end of that body. The deferred cleanup is declared after the store and
  // is therefore destroyed before it, once the subtests are done.
  SETUP_TEST_DB();
  const bctx::Context ctx = bctx::Background();
  const bson::ObjectID accountRef = bson::ObjectID::New();
  const bson::ObjectID organizationRef = bson::ObjectID::New();

  Subtest("CreateAndGet_Success", [&] {
    model::Tag tag = NewTag(organizationRef, "Test Tag", "A test tag for testing", "#FF0000");
    // Create takes the tag by reference and writes back to it, so `tag.ID` is usable from here on.
    // A failed assertion inside the lambda returns from the lambda only, not from the whole test.
    ASSERT_OK(tagsDB.Create(ctx, accountRef, organizationRef, tag));
    EXPECT_NE(tag.ID, bson::NilObjectID);

    model::Tag result;
    ASSERT_OK(tagsDB.Get(ctx, accountRef, tag.ID, result));
    EXPECT_EQ(result.Name, tag.Name);
    EXPECT_EQ(result.Description, tag.Description);
    EXPECT_EQ(result.Color, tag.Color);
    EXPECT_EQ(result.OrganizationRef, organizationRef);
  });

  Subtest("Get_NotFound", [&] {
    const bson::ObjectID nonexistentID = bson::ObjectID::New();
    model::Tag result;
    const berrors::Error err = tagsDB.Get(ctx, accountRef, nonexistentID, result);
    ASSERT_TRUE(err);
    // The enforcer double grants everything, so this text comes from the tag's absence and not
    // from a refused permission. Callers cannot rely on a separate "not found" answer here.
    EXPECT_THAT(err.Text(), HasSubstr("accessDenied"));
  });
}

TEST(TestTagsDB, Update) {
  SETUP_TEST_DB();
  const bctx::Context ctx = bctx::Background();
  const bson::ObjectID accountRef = bson::ObjectID::New();
  const bson::ObjectID organizationRef = bson::ObjectID::New();

  Subtest("Update_Success", [&] {
    model::Tag tag = NewTag(organizationRef, "Original Tag", "Original description", "#FF0000");
    ASSERT_OK(tagsDB.Create(ctx, accountRef, organizationRef, tag));
    // Read back from the store so that the comparison at the end is between two stored times, both
    // cut to whole milliseconds.
    model::Tag created;
    ASSERT_OK(tagsDB.Get(ctx, accountRef, tag.ID, created));
    // Stored times keep whole milliseconds: wait past the creation's.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));

    tag.Name = "Updated Tag";
    tag.Description = "Updated description";
    tag.Color = "#00FF00";
    // `tag` carries the Version that Create set, but no `ifMatch` is passed, so the update is
    // unconditional. It therefore also works on servers where the store refuses conditional
    // writes.
    ASSERT_OK(tagsDB.Update(ctx, accountRef, tag));

    model::Tag result;
    ASSERT_OK(tagsDB.Get(ctx, accountRef, tag.ID, result));
    EXPECT_EQ(result.Name, "Updated Tag");
    EXPECT_EQ(result.Description, std::optional<std::string>("Updated description"));
    EXPECT_EQ(result.Color, std::optional<std::string>("#00FF00"));
    // Strictly later, which holds only because of the pause. A creation at 10.9 ms is stored as 10
    // and an update at least 2 ms later as 12 or more; without the pause both could be stored as
    // 10.
    EXPECT_GT(result.UpdatedAt, created.UpdatedAt);
  });
}

TEST(TestTagsDB, Delete) {
  SETUP_TEST_DB();
  const bctx::Context ctx = bctx::Background();
  const bson::ObjectID accountRef = bson::ObjectID::New();
  const bson::ObjectID organizationRef = bson::ObjectID::New();

  Subtest("Delete_Success", [&] {
    model::Tag tag = NewTag(organizationRef, "Tag to Delete");
    ASSERT_OK(tagsDB.Create(ctx, accountRef, organizationRef, tag));
    ASSERT_OK(tagsDB.Delete(ctx, accountRef, tag.ID));

    model::Tag empty;
    // The read after the delete is expected to fail exactly as for an identifier that was never
    // stored, as in Get_NotFound.
    const berrors::Error err = tagsDB.Get(ctx, accountRef, tag.ID, empty);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr("accessDenied"));
  });

  Subtest("Delete_NonExistent", [&] {
    const bson::ObjectID nonexistentID = bson::ObjectID::New();
    // An Error converts to true when it holds a failure, so this expects deleting an unknown tag
    // to be reported and not treated as already done.
    ASSERT_TRUE(tagsDB.Delete(ctx, accountRef, nonexistentID));
  });
}

TEST(TestTagsDB, List) {
  SETUP_TEST_DB();
  const bctx::Context ctx = bctx::Background();
  const bson::ObjectID accountRef = bson::ObjectID::New();
  const bson::ObjectID organizationRef = bson::ObjectID::New();

  Subtest("List_Success", [&] {
    model::Tag tag1 = NewTag(organizationRef, "Tag 1");
    model::Tag tag2 = NewTag(organizationRef, "Tag 2");
    ASSERT_OK(tagsDB.Create(ctx, accountRef, organizationRef, tag1));
    ASSERT_OK(tagsDB.Create(ctx, accountRef, organizationRef, tag2));

    // The second organizationRef fills `parentRef`, which plays no part in the result. The three
    // absent values are the limit, the offset and the archived selection, so archived tags would
    // be listed too.
    auto [tags, err] = tagsDB.List(ctx, accountRef, organizationRef, organizationRef, std::nullopt,
                                   std::nullopt, std::nullopt);
    ASSERT_OK(err);
    // An exact count works because this subtest runs first, on a fresh database and organization.
    // A subtest added before it that creates tags in the same organization would break it.
    EXPECT_EQ(tags.size(), 2u);
    std::vector<std::string> names;
    names.reserve(tags.size());
    for (const model::Tag& tag : tags) names.push_back(tag.Name);
    EXPECT_THAT(names, Contains("Tag 1"));
    EXPECT_THAT(names, Contains("Tag 2"));
  });

  Subtest("List_WithPagination", [&] {
    // Adds "Tag A" to "Tag E" to the two tags left by List_Success, so the organization now holds
    // seven.
    for (int i = 0; i < 5; ++i) {
      model::Tag tag = NewTag(organizationRef, LetterName(i));
      ASSERT_OK(tagsDB.Create(ctx, accountRef, organizationRef, tag));
    }
    const std::optional<std::int64_t> limit = 3;
    const std::optional<std::int64_t> offset = 2;

    auto [page1, err1] = tagsDB.List(ctx, accountRef, organizationRef, organizationRef, limit,
                                     std::nullopt, std::nullopt);
    ASSERT_OK(err1);
    EXPECT_EQ(page1.size(), 3u);

    auto [page2, err2] =
        tagsDB.List(ctx, accountRef, organizationRef, organizationRef, limit, offset, std::nullopt);
    ASSERT_OK(err2);
    // The offset counts tags, not pages: skipping 2 of 7 leaves 5, and the limit cuts them to 3.
    // The five tags made here would be enough on their own, since 5 - 2 = 3. Only sizes are
    // compared, so the order and the overlap with the first page go unchecked.
    EXPECT_EQ(page2.size(), 3u);
  });

  Subtest("List_EmptyResult", [&] {
    const bson::ObjectID otherOrgRef = bson::ObjectID::New();
    auto [tags, err] = tagsDB.List(ctx, accountRef, otherOrgRef, otherOrgRef, std::nullopt,
                                   std::nullopt, std::nullopt);
    ASSERT_OK(err);
    EXPECT_TRUE(tags.empty());
  });
}

TEST(TestTagsDB, All) {
  SETUP_TEST_DB();
  const bctx::Context ctx = bctx::Background();
  const bson::ObjectID organizationRef = bson::ObjectID::New();

  Subtest("All_Success", [&] {
    for (int i = 0; i < 3; ++i) {
      model::Tag tag = NewTag(organizationRef, LetterName(i));
      // A new account for each tag. All takes no account and checks no permission, so the count of
      // 3 below also shows that it does not select by creator.
      const bson::ObjectID accountRef = bson::ObjectID::New();
      ASSERT_OK(tagsDB.Create(ctx, accountRef, organizationRef, tag));
    }
    auto [tags, err] = tagsDB.All(ctx, organizationRef, std::nullopt, std::nullopt);
    ASSERT_OK(err);
    EXPECT_EQ(tags.size(), 3u);
  });

  Subtest("All_WithPagination", [&] {
    for (int i = 0; i < 5; ++i) {
      model::Tag tag = NewTag(organizationRef, LetterName(i));
      const bson::ObjectID accountRef = bson::ObjectID::New();
      ASSERT_OK(tagsDB.Create(ctx, accountRef, organizationRef, tag));
    }
    const std::optional<std::int64_t> limit = 3;
    const std::optional<std::int64_t> offset = 2;

    auto [page1, err1] = tagsDB.All(ctx, organizationRef, limit, std::nullopt);
    ASSERT_OK(err1);
    EXPECT_EQ(page1.size(), 3u);

    auto [page2, err2] = tagsDB.All(ctx, organizationRef, limit, offset);
    ASSERT_OK(err2);
    // The three tags of All_Success are still there, making eight: skipping 2 leaves 6, and the
    // limit cuts them to 3.
    EXPECT_EQ(page2.size(), 3u);
  });
}

TEST(TestTagsDB, SetArchived) {
  SETUP_TEST_DB();
  const bctx::Context ctx = bctx::Background();
  const bson::ObjectID accountRef = bson::ObjectID::New();
  const bson::ObjectID organizationRef = bson::ObjectID::New();

  Subtest("SetArchived_Success", [&] {
    model::Tag tag = NewTag(organizationRef, "Tag to Archive");
    ASSERT_OK(tagsDB.Create(ctx, accountRef, organizationRef, tag));

    // The two flags are `isArchived` and `cascade`; the second has no effect for tags. IsArchived
    // then reads the state back through the archivable part, which shares its generic store with
    // the protected part.
    ASSERT_OK(tagsDB.SetArchived(ctx, accountRef, organizationRef, tag.ID, true, false));
    auto [archived, err1] = tagsDB.IsArchived(ctx, accountRef, tag.ID);
    ASSERT_OK(err1);
    EXPECT_TRUE(archived);

    // Done on the tag just archived, so the false read below shows a real change back and not
    // merely the state a new tag starts in.
    ASSERT_OK(tagsDB.SetArchived(ctx, accountRef, organizationRef, tag.ID, false, false));
    auto [unarchived, err2] = tagsDB.IsArchived(ctx, accountRef, tag.ID);
    ASSERT_OK(err2);
    EXPECT_FALSE(unarchived);
  });

  Subtest("SetArchived_NonExistent", [&] {
    const bson::ObjectID nonexistentID = bson::ObjectID::New();
    // Archiving an unknown identifier must return an error; a silent success would hide that
    // nothing was changed.
    ASSERT_TRUE(tagsDB.SetArchived(ctx, accountRef, organizationRef, nonexistentID, true, false));
  });
}

TEST(TestTagsDB, Collection) {
  SETUP_TEST_DB();
  // Reads a plain field of the protected part, yet still needs the server, because the store is
  // obtained through Create.
  EXPECT_EQ(tagsDB.Collection, "tags");
}

}  // namespace
}  // namespace tagstore::tagdb
