// Tests of the object listing against a disposable server: one server for the executable, one
// database per test.
#include "api/pkg/butil/db/array.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/blog/observer.h"
#include "api/pkg/db/internal/mongo/repositoryimp/repository.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/model/tag.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/testing/faults.h"
#include "api/pkg/testing/testutil/server.h"
#include "api/pkg/testing/testutil/subtest.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::butil::db {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::Subtest;

// Gives each test its own collection in the test database, a repository over it, and a logger
// whose entries the test can read back. Members are built in SetUp because they need `db_`, which
// the base fixture provides.
class GetObjectsTest : public testutil::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would run on a database that may not be there.
    if (HasFatalFailure()) return;
    // The name is kept because UndecodableDocumentStopsTheListing writes to the same collection
    // beneath the repository.
    collection_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    repo_ = repositoryimp::CreateMongoRepository(db_, collection_);
    // The observer is shared: `logger_` writes to it and the tests read from it through `obs_`.
    obs_ = std::make_shared<blog::Observer>();
    logger_ = blog::Logger(obs_);
  }

  // Stores a tag of `org_` under the identifier whose last digits are `n`, so that sorting by
  // "_id" gives the order of `n`.
  model::Tag Insert(int n, std::string name, bool archived = false) {
    model::Tag tag;
    tag.ID = IDAt(n);
    tag.OrganizationRef = org_;
    tag.Name = std::move(name);
    tag.Archived = archived;
    // EXPECT_OK rather than ASSERT_OK, since a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_OK(repo_->Insert(ctx_, tag, nullptr));
    return tag;
  }

  static bson::ObjectID IDAt(int n) {
    // The decimal digits are used as hexadecimal ones and padded to 24: 12 gives 22 zeros and then
    // "12". The order of the numbers is kept, as 9 still comes before 10. `n` must not be
    // negative, because a minus sign is not a hexadecimal digit.
    std::string hex = std::to_string(n);
    return *bson::ObjectID::Parse(std::string(24 - hex.size(), '0') + hex);
  }

  static std::vector<std::string> Names(const std::vector<model::Tag>& tags) {
    std::vector<std::string> names;
    names.reserve(tags.size());
    for (const model::Tag& tag : tags) names.push_back(tag.Name);
    return names;
  }

  const bctx::Context ctx_ = bctx::Background();
  const bson::ObjectID org_ = bson::ObjectID::New();
  std::string collection_;
  std::shared_ptr<repository::Repository> repo_;
  std::shared_ptr<blog::Observer> obs_;
  blog::Logger logger_;
};

TEST_F(GetObjectsTest, PagingAndArchivedSelection) {
  // Seven tags of the organization, "Tag B" and "Tag E" archived, and one of another one.
  for (int i = 0; i < 7; ++i) {
    const std::string name = "Tag " + std::string(1, static_cast<char>('A' + i));
    // With `i` from 0 to 6, the archived ones are 1 ("Tag B") and 4 ("Tag E"), stored under
    // identifiers 2 and 5.
    Insert(i + 1, name, i == 1 || i == 4);
  }
  model::Tag other;
  other.OrganizationRef = bson::ObjectID::New();
  // This name sorts before "Tag A", so a listing that ignored the organization would show it first
  // and shift the pages below.
  other.Name = "Tag 0";
  ASSERT_OK(repo_->Insert(ctx_, other, nullptr));

  struct Case {
    const char* name;
    // An empty optional means that the argument is not given, which differs from a limit or offset
    // of 0 as a value.
    std::optional<std::int64_t> limit, offset;
    std::optional<bool> archived;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"All", {}, {}, {}, {"Tag A", "Tag B", "Tag C", "Tag D", "Tag E", "Tag F", "Tag G"}},
      {"Limit", 3, {}, {}, {"Tag A", "Tag B", "Tag C"}},
      {"LimitOffset", 3, 2, {}, {"Tag C", "Tag D", "Tag E"}},
      {"OffsetAtEnd", {}, 7, {}, {}},
      {"OffsetBeyond", 3, 9, {}, {}},
      {"Unarchived", {}, {}, false, {"Tag A", "Tag C", "Tag D", "Tag F", "Tag G"}},
      {"Archived", {}, {}, true, {"Tag B", "Tag E"}},
      {"UnarchivedPage", 2, 1, false, {"Tag C", "Tag D"}},
  };
  for (const Case& c : cases) {
    Subtest(c.name, [&] {
      // Built anew for each case, because GetObjects writes the paging and the archived condition
      // into the filter it is given.
      auto filter = repository::OrgFilter(org_);
      // A page is only predictable under a fixed order, so the cases sort by name; the names are
      // distinct within the organization.
      filter.Sort(repository::Field("name"), true);
      auto [tags, err] =
          GetObjects<model::Tag>(ctx_, logger_, filter, c.limit, c.offset, c.archived, *repo_);
      ASSERT_OK(err);
      // The archived condition applies before the paging: "UnarchivedPage" selects A, C, D, F, G,
      // skips one and takes two, which leaves C and D.
      EXPECT_THAT(Names(tags), ElementsAreArray(c.want));

      // The caller's filter carries the paging and the archived condition, and keeps its sort.
      const mongo::FindOptions opts = filter.BuildOptions();
      EXPECT_EQ(opts.limit, c.limit);
      EXPECT_EQ(opts.skip, c.offset);
      EXPECT_TRUE(opts.sort.has_value());
      // The expected query comes from the same builder with only the archived condition added, so
      // the comparison also shows that paging stays out of the query itself.
      auto want_filter = repository::OrgFilter(org_);
      want_filter.Archived(c.archived);
      EXPECT_EQ(filter.BuildQuery(), want_filter.BuildQuery());
    });
  }
  EXPECT_THAT(obs_->Entries(), IsEmpty());
}

TEST_F(GetObjectsTest, NoMatchIsAnEmptyListAndNoError) {
  Insert(1, "Tag A");
  // The collection holds a tag, but of another organization, so the empty list comes from the
  // filter and not from an empty collection.
  auto filter = repository::OrgFilter(bson::ObjectID::New());
  auto [tags, err] = GetObjects<model::Tag>(ctx_, logger_, filter, 5, {}, false, *repo_);
  EXPECT_OK(err);
  EXPECT_THAT(tags, IsEmpty());
  EXPECT_THAT(obs_->Entries(), IsEmpty());
}

// Each document is decoded into a fresh record: nothing of one shows in the next.
TEST_F(GetObjectsTest, RecordsDoNotCarryOver) {
  model::Tag first;
  first.ID = IDAt(1);
  first.OrganizationRef = org_;
  first.Name = "Tag A";
  first.Description = "described";
  first.Color = "#FF0000";
  // The first record sets both optional fields and the flag, and the second sets none of them. If
  // one record were reused for decoding, these values could show up in the second.
  first.Archived = true;
  ASSERT_OK(repo_->Insert(ctx_, first, nullptr));
  Insert(2, "Tag B");

  auto filter = repository::OrgFilter(org_);
  // The record with the extra values must be decoded first, or the test would prove nothing.
  filter.Sort(repository::IDField(), true);
  auto [tags, err] = GetObjects<model::Tag>(ctx_, logger_, filter, {}, {}, {}, *repo_);
  ASSERT_OK(err);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].Description, "described");
  EXPECT_EQ(tags[0].Color, "#FF0000");
  EXPECT_EQ(tags[1].ID, IDAt(2));
  EXPECT_EQ(tags[1].Description, std::nullopt);
  EXPECT_EQ(tags[1].Color, std::nullopt);
  EXPECT_FALSE(tags[1].Archived);
}

TEST_F(GetObjectsTest, UndecodableDocumentStopsTheListing) {
  Insert(1, "Tag A");
  Insert(2, "Tag B");
  // A name of the wrong type, stored straight through the collection.
  ASSERT_OK(db_.Collection(collection_)
                .InsertOne(ctx_, bson::MakeDocument(
                                     {{"_id", IDAt(3)}, {"organizationRef", org_}, {"name", 5}})));
  // This document is valid and comes after the bad one, so its absence from the list shows that
  // the walk stopped there instead of skipping one document.
  Insert(4, "Tag D");

  auto filter = repository::OrgFilter(org_);
  filter.Sort(repository::IDField(), true);
  auto [tags, err] = GetObjects<model::Tag>(ctx_, logger_, filter, {}, {}, {}, *repo_);
  ASSERT_TRUE(err);
  // The error text names the field that failed to decode.
  EXPECT_THAT(err.Text(), HasSubstr("name"));
  EXPECT_THAT(Names(tags), ElementsAre("Tag A", "Tag B"));

  const std::vector<blog::Entry> entries = obs_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, blog::Level::kWarn);
  EXPECT_EQ(entries[0].message, "Failed to decode entity");
  ASSERT_EQ(entries[0].fields.size(), 1u);
  EXPECT_EQ(entries[0].fields[0], blog::Err(err));  // the very error returned
}

// Failures of the read itself come back unchanged, with what was decoded before them and
// nothing logged here.
TEST_F(GetObjectsTest, ReadFailuresComeBackUnchanged) {
  for (int i = 1; i <= 4; ++i) Insert(i, "Tag " + std::to_string(i));

  Subtest("FindFails", [&] {
    auto [cancelled, cancel] = bctx::WithCancel(ctx_);
    // Cancelled before the call, so the read fails before it delivers a document and the list
    // stays empty.
    cancel();
    auto filter = repository::OrgFilter(org_);
    auto [tags, err] = GetObjects<model::Tag>(cancelled, logger_, filter, {}, {}, {}, *repo_);
    EXPECT_EQ(err, bctx::Canceled);
    EXPECT_THAT(tags, IsEmpty());
  });
  Subtest("CursorFailsMidway", [&] {
    const berrors::Error fault = berrors::Error::New("cursor lost");
    // Four tags are stored and the fault comes after two, so the read breaks off with documents
    // still to come. The sort by identifier makes those two "Tag 1" and "Tag 2".
    mongotesting::Faults::InjectCursorFault(client(), {.after_documents = 2, .error = fault});
    auto filter = repository::OrgFilter(org_);
    filter.Sort(repository::IDField(), true);
    auto [tags, err] = GetObjects<model::Tag>(ctx_, logger_, filter, {}, {}, {}, *repo_);
    EXPECT_EQ(err, fault);
    EXPECT_THAT(Names(tags), ElementsAre("Tag 1", "Tag 2"));
  });
  // GetObjects warns only about a document it cannot decode, so neither failed read leaves an
  // entry.
  EXPECT_THAT(obs_->Entries(), IsEmpty());
}

}  // namespace
}  // namespace tagstore::butil::db
