// Integration tests of the MongoDB repository against one disposable server per executable;
// every test works in a database of its own.
#include "api/pkg/db/internal/mongo/repositoryimp/repository.h"

#include <bson/bson.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/errors.h"
#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/pipeline.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/db/storable/version.h"
#include "api/pkg/model/permission.h"
#include "api/pkg/model/tag.h"
#include "api/pkg/mongo/bson/codec.h"
#include "api/pkg/mongo/bson/objectid.h"
#include "api/pkg/mongo/bson/time.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/mongo/errors.h"
#include "api/pkg/mongo/limits.h"
#include "api/pkg/mongo/testing/faults.h"
#include "api/pkg/testing/mongotest/identity.h"
#include "api/pkg/testing/testutil/server.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::repositoryimp {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAreArray;

// The keys of a document in order, each with its BSON type.
std::vector<std::pair<std::string, bson_type_t>> KeysAndTypes(bson::DocumentView doc) {
  // A null view, or bytes that libbson cannot start to iterate, gives an empty list. A comparison
  // with the expected keys then fails with a readable difference, where reading on would touch an
  // unset iterator.
  std::vector<std::pair<std::string, bson_type_t>> out;
  bson_iter_t it;
  if (doc.get() == nullptr || !bson_iter_init(&it, doc.get())) return out;
  while (bson_iter_next(&it)) out.emplace_back(bson_iter_key(&it), bson_iter_type(&it));
  return out;
}

// The value of `key` in `doc`; fails the test when it is missing.
bson_iter_t Find(bson::DocumentView doc, const char* key) {
  bson_iter_t it;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so need a void
  // function. The test therefore runs on after a missing key, and callers to whom the type matters
  // check it before they read the value.
  EXPECT_TRUE(bson_iter_init_find(&it, doc.get(), key)) << "no key " << key;
  return it;
}

// An index key, and an index definition over keys.
repository::Key IndexKey(std::string field, repository::Sort sort = 1, std::string type = "") {
  // Nothing is checked here, so the refusal tests can pass keys and types that BSON cannot hold
  // and meet the repository's own check. A non-empty type takes the place of the direction: -1
  // with "hashed" is listed by the server as "hashed".
  repository::Key key;
  key.Field = std::move(field);
  key.Sort = sort;
  key.Type = std::move(type);
  return key;
}

// With the defaults this is a plain index: not unique, no expiry, and no name given. An unnamed
// index is listed under its keys and directions, so "organizationRef" 1 with "name" -1 becomes
// "organizationRef_1_name_-1", which is what the tests look it up by.
repository::Definition IndexDef(std::vector<repository::Key> keys, bool unique = false,
                                std::optional<std::int32_t> ttl = std::nullopt,
                                std::string name = "") {
  repository::Definition def;
  def.Keys = std::move(keys);
  def.Unique = unique;
  def.TTL = ttl;
  def.Name = std::move(name);
  return def;
}

// Stored times keep whole milliseconds: after this wait, a fresh stamp is stored as a later
// value than any stamp taken before it.
void WaitPastStoredMillisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

// The default for `org` is evaluated at each call, so two tags made without one belong to
// different organizations. The identifier is left zero, which makes Insert assign it together with
// the creation time; a test that wants a fixed identifier sets it before inserting.
model::Tag NewTag(std::string name, const bson::ObjectID& org = bson::ObjectID::New()) {
  model::Tag tag;
  tag.Name = std::move(name);
  tag.OrganizationRef = org;
  tag.PermissionRef = bson::ObjectID::New();
  return tag;
}

// Gives a test two ways to the same stored documents: `repo_`, the code under test, and `coll_`,
// the plain collection below it. Tests plant documents through `coll_` that a tag could not be
// encoded into, and read results back through it without relying on the repository's decoding. The
// database and the client come from the base fixture.
class RepositoryTest : public testutil::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone. Without this check the
    // lines below would go on to use a database handle that may not have been set up.
    if (HasFatalFailure()) return;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = info->name();
    // The collection bears the running test's name, not "tags". Error texts such as "tags not
    // found by filter" therefore take their noun from the record being read, not from this handle.
    coll_ = db_.Collection(name);
    repo_ = NewMongoRepository(db_, name);
  }

  std::int64_t Count() const {
    // An empty filter matches each document, so this counts the whole collection, whatever the
    // organization. It goes through `coll_` to stay independent of the repository's own Count,
    // which has a test below.
    auto [n, err] = coll_.CountDocuments(ctx_, bson::Document());
    EXPECT_OK(err);
    return n;
  }

  // The stored document with this identifier, as the server returns it.
  bson::Document Raw(const bson::ObjectID& id) const {
    // When the identifier is not stored, FindOne returns an error: the test is marked failed, and
    // the empty document goes back to the caller, where a comparison with a real one fails too.
    bson::Document doc;
    EXPECT_OK(coll_.FindOne(ctx_, bson::MakeDocument({{"_id", id}}), doc));
    return doc;
  }

  // The modification time of the stored document with this identifier.
  bson::Time StoredUpdatedAt(const bson::ObjectID& id) const {
    // The value comes from the decoded document, so it is already cut to whole milliseconds.
    // Compare it with another stored time, or with TruncateToMillis() of a time held in memory; a
    // raw in-memory stamp may be later by a fraction of a millisecond.
    model::Tag read;
    EXPECT_OK(repo_.Get(ctx_, id, read));
    return read.UpdatedAt;
  }

  // Inserts tags named `names` in one organization and returns them as stored.
  std::vector<model::Tag> InsertTags(const std::vector<std::string>& names,
                                     const bson::ObjectID& org) {
    // The result follows the order of `names`, so tags[0] is the first name. Each tag is copied
    // after its Insert, when it holds the identifier, times and version that Insert gave it. A
    // failed Insert marks the test but still adds the tag, which keeps the positions right.
    std::vector<model::Tag> tags;
    for (const std::string& name : names) {
      model::Tag tag = NewTag(name, org);
      EXPECT_OK(repo_.Insert(ctx_, tag, nullptr));
      tags.push_back(tag);
    }
    return tags;
  }

  // A context with no deadline that nobody cancels. Tests about ended or limited contexts derive
  // their own from it or from another background context.
  const bctx::Context ctx_ = bctx::Background();
  mongo::Collection coll_;
  // Detached until SetUp assigns it: a default-made repository has no collection, and its calls
  // fail with an error.
  MongoRepository repo_;
};

// ---- Construction ------------------------------------------------------------------------

TEST_F(RepositoryTest, ConstructionNamesTheCollection) {
  EXPECT_EQ(repo_.Name(), "ConstructionNamesTheCollection");

  // The record is written through the shared repository and read through `repo_`. The two meet in
  // nothing but the stored collection, so a successful read shows that both factories opened the
  // same one.
  std::shared_ptr<repository::Repository> shared =
      CreateMongoRepository(db_, "ConstructionNamesTheCollection");
  model::Tag tag = NewTag("shared");
  ASSERT_OK(shared->Insert(ctx_, tag, nullptr));
  model::Tag read;
  ASSERT_OK(repo_.Get(ctx_, tag.ID, read));
  EXPECT_EQ(read.Name, "shared");
}

// ---- Insert --------------------------------------------------------------------------------

TEST_F(RepositoryTest, InsertAssignsIdentifierAndTimestamps) {
  model::Tag tag = NewTag("fresh");
  // Taken before the call so that the stamp Insert makes cannot be earlier. Both values are in
  // memory at full precision here, which is why this comparison needs no truncation.
  const bson::Time before = bson::Time::Now();
  ASSERT_OK(repo_.Insert(ctx_, tag, nullptr));

  EXPECT_FALSE(tag.ID.IsZero());
  EXPECT_GE(tag.CreatedAt, before);
  EXPECT_GE(tag.UpdatedAt, tag.CreatedAt);

  model::Tag read;
  ASSERT_OK(repo_.Get(ctx_, tag.ID, read));
  EXPECT_EQ(read.ID, tag.ID);
  // BSON dates count whole milliseconds, so the stored time is the in-memory one cut down.
  // Comparing without the cut would fail whenever the clock gave a finer value.
  EXPECT_EQ(read.CreatedAt, tag.CreatedAt.TruncateToMillis());
  EXPECT_EQ(read.UpdatedAt, tag.UpdatedAt.TruncateToMillis());
  EXPECT_GE(read.UpdatedAt, read.CreatedAt);
}

// Insert sets the creation time together with the identifier. A record that brings its own
// identifier therefore keeps the creation time it came with, here the zero time, while the
// modification time is stamped in either case.
TEST_F(RepositoryTest, InsertKeepsPresetIdentifierAndZeroCreationTime) {
  model::Tag tag = NewTag("preset");
  const bson::ObjectID preset = bson::ObjectID::New();
  tag.ID = preset;
  ASSERT_OK(repo_.Insert(ctx_, tag, nullptr));

  EXPECT_EQ(tag.ID, preset);
  EXPECT_TRUE(tag.CreatedAt.IsZero());
  EXPECT_FALSE(tag.UpdatedAt.IsZero());

  // The zero instant is 0001-01-01T00:00:00Z: -62135596800000 ms from the Unix epoch.
  const bson::Document raw = Raw(preset);
  bson_iter_t created = Find(raw, "createdAt");
  // The type is checked first and fatally, because bson_iter_date_time returns 0 for a value of
  // another type, and the next line would then report a wrong date instead of a wrong type.
  ASSERT_EQ(bson_iter_type(&created), BSON_TYPE_DATE_TIME);
  EXPECT_EQ(bson_iter_date_time(&created), -62135596800000);

  model::Tag read;
  ASSERT_OK(repo_.Get(ctx_, preset, read));
  EXPECT_TRUE(read.CreatedAt.IsZero());
  EXPECT_EQ(read.UpdatedAt, tag.UpdatedAt.TruncateToMillis());
}

TEST_F(RepositoryTest, InsertDuplicateIdentifier) {
  model::Tag stored = NewTag("stored");
  stored.Color = "red";
  ASSERT_OK(repo_.Insert(ctx_, stored, nullptr));

  // `filter` is a function so that a case can hand over a null pointer as well as the address of a
  // query. It is called more than once per case and must return the same address each time, since
  // the address is what later tells the matching case from the others.
  struct Case {
    const char* name;
    std::function<const builder::Query*()> filter;
    const berrors::Error* want;
    const char* text;
  };
  const auto matching = repository::IDFilter(stored.ID);
  const auto missing = repository::IDFilter(bson::ObjectID::New());
  // Insert meets the duplicate first and then, given a filter, reads the stored record into the
  // caller's. If that lookup finds a document the duplicate error stands; if it finds none, the
  // lookup's ErrNoData is returned in its place.
  const Case cases[] = {
      {"without filter", [] { return nullptr; }, &berrors::ErrDataConflict,
       "DataConflict: duplicate_key"},
      {"filter finds the stored document", [&] { return &matching; }, &berrors::ErrDataConflict,
       "DataConflict: duplicate_key"},
      {"filter finds nothing", [&] { return &missing; }, &berrors::ErrNoData,
       "noData: tags not found by filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Tag again = NewTag("again");
    // The preset identifier makes the duplicate: the names differ, and no index but the server's
    // own on "_id" exists in this collection.
    again.ID = stored.ID;
    const berrors::Error err = repo_.Insert(ctx_, again, c.filter());
    EXPECT_ERROR_IS(err, *c.want);
    EXPECT_EQ(err.Text(), c.text);
    // The duplicate mark goes with the conflict. In the third case the returned error is the
    // lookup's, so a caller that asks IsDuplicateKey gets false although a duplicate started it.
    EXPECT_EQ(mongo::IsDuplicateKey(err), c.want == &berrors::ErrDataConflict);
    EXPECT_EQ(again.ID, stored.ID);
    if (c.filter() == &matching) {
      // The lookup read the stored document into the record.
      EXPECT_EQ(again.Name, "stored");
      EXPECT_EQ(again.Color, "red");
      EXPECT_EQ(again.PermissionRef, stored.PermissionRef);
      EXPECT_EQ(again.CreatedAt, stored.CreatedAt.TruncateToMillis());
    } else {
      EXPECT_EQ(again.Name, "again");
    }
  }
  // The stored document is the first one, untouched.
  EXPECT_EQ(Count(), 1);
  // The expected document is built from the record in memory, with its times cut to what BSON
  // keeps. Comparing whole documents catches a change to any field, including a modification time
  // that a refused insert had no business to touch.
  model::Tag want = stored;
  want.CreatedAt = stored.CreatedAt.TruncateToMillis();
  want.UpdatedAt = stored.UpdatedAt.TruncateToMillis();
  bson::Document wantDoc;
  ASSERT_OK(want.MarshalBSON(wantDoc));
  EXPECT_EQ(Raw(stored.ID), wantDoc);
}

// The usual way to meet a duplicate: a unique index on another field, and a lookup by it.
TEST_F(RepositoryTest, InsertDuplicateOnUniqueIndexReadsTheStoredRecord) {
  ASSERT_OK(repo_.CreateIndex(ctx_, IndexDef({IndexKey("name")}, true)));
  model::Tag first = NewTag("unique name");
  ASSERT_OK(repo_.Insert(ctx_, first, nullptr));

  // A new tag with its own organization and, once inserted, its own identifier, so the name is all
  // that can collide.
  model::Tag second = NewTag("unique name");
  const auto byName = repository::Query().Filter(repository::Field("name"), "unique name");
  const berrors::Error err = repo_.Insert(ctx_, second, &byName);
  EXPECT_ERROR_IS(err, berrors::ErrDataConflict);
  EXPECT_EQ(err.Text(), "DataConflict: duplicate_key");
  // The record now carries the identifier of the first tag, not one of its own: the lookup by name
  // replaced its contents. After a conflict with a filter, a caller holds the stored record and
  // can go on with that.
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.OrganizationRef, first.OrganizationRef);
  EXPECT_EQ(Count(), 1);
}

// ---- Single-document reads -------------------------------------------------------------------

TEST_F(RepositoryTest, GetErrors) {
  // A stored document whose "name" is not a string cannot be decoded into a tag.
  const bson::ObjectID bad = bson::ObjectID::New();
  // Written through `coll_`, since a tag encodes its name as text and could not produce this
  // document.
  ASSERT_OK(coll_.InsertOne(ctx_, bson::MakeDocument({{"_id", bad}, {"name", 5}})));
  const bson::ObjectID unknown = bson::ObjectID::New();

  // `want` tells two kinds of case apart. With an error given, kind and full text must match; with
  // null, the text must contain the key at which decoding stopped.
  struct Case {
    const char* name;
    bson::ObjectID id;
    const berrors::Error* want;  // null: a decoding error, which names the key
    std::string text;
  };
  // The zero identifier is refused as bad input, while one that is merely unknown is a normal miss
  // that names the identifier in hexadecimal. The two give different errors, so a caller can tell
  // its own mistake from an absent record.
  const Case cases[] = {
      {"nil identifier", bson::NilObjectID, &berrors::ErrInvalidArg,
       "invalidArgError: zero id provided while fetching tags"},
      {"unknown identifier", unknown, &berrors::ErrNoData,
       "noData: tags with ID = " + unknown.Hex() + " not found"},
      {"undecodable document", bad, nullptr, "name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Tag result;
    const berrors::Error err = repo_.Get(ctx_, c.id, result);
    ASSERT_TRUE(err);
    if (c.want != nullptr) {
      EXPECT_ERROR_IS(err, *c.want);
      EXPECT_EQ(err.Text(), c.text);
    } else {
      // A document that is there but cannot be decoded must not look like an absent one, or a
      // caller might create it anew.
      EXPECT_FALSE(berrors::Is(err, berrors::ErrNoData)) << err.Text();
      EXPECT_THAT(err.Text(), HasSubstr(c.text));
    }
  }
}

TEST_F(RepositoryTest, FindOneByFilterUsesOnlyTheFilter) {
  const bson::ObjectID org = bson::ObjectID::New();
  const std::vector<model::Tag> tags = InsertTags({"only"}, org);

  // A skip or limit applied to a single match would hide it.
  auto query = repository::OrgFilter(org);
  // One document matches, so an offset of 3 would skip past it if it were sent. FindOneByFilter
  // takes the filter alone and leaves offset, limit and sort aside, so the tag is found.
  query.Offset(3).Limit(1).Sort(repository::Field("name"), false);
  model::Tag found;
  ASSERT_OK(repo_.FindOneByFilter(ctx_, query, found));
  EXPECT_EQ(found.ID, tags[0].ID);

  model::Tag none;
  const berrors::Error err =
      repo_.FindOneByFilter(ctx_, repository::OrgFilter(bson::ObjectID::New()), none);
  EXPECT_ERROR_IS(err, berrors::ErrNoData);
  EXPECT_EQ(err.Text(), "noData: tags not found by filter");
}

// ---- Update, Patch, Delete -----------------------------------------------------------------

TEST_F(RepositoryTest, UpdateReplacesTheStoredDocument) {
  model::Tag tag = NewTag("before");
  // Set here and cleared before the update, so that the test can tell replacing from merging: a
  // merge that sends the present fields would leave the old description in place.
  tag.Description = "gone after the update";
  ASSERT_OK(repo_.Insert(ctx_, tag, nullptr));
  const bson::Time inserted = StoredUpdatedAt(tag.ID);

  // Without the wait, insert and update could fall in the same stored millisecond, and the strict
  // comparison below would fail now and then.
  WaitPastStoredMillisecond();
  tag.Name = "after";
  tag.Description.reset();
  ASSERT_OK(repo_.Update(ctx_, tag));
  EXPECT_GT(StoredUpdatedAt(tag.ID), inserted);

  const bson::Document raw = Raw(tag.ID);
  bson_iter_t it;
  // The key itself is gone, not set to null: an unset optional is left out when the record is
  // encoded, and the update stores the encoding as the whole document.
  EXPECT_FALSE(bson_iter_init_find(&it, raw.get(), "description"));
  model::Tag read;
  ASSERT_OK(repo_.Get(ctx_, tag.ID, read));
  EXPECT_EQ(read.Name, "after");
  EXPECT_EQ(read.UpdatedAt, tag.UpdatedAt.TruncateToMillis());
  EXPECT_EQ(Count(), 1);
}

// Update passes on the client's ErrNoDocuments as it is, where Get turns a miss into
// berrors::ErrNoData. Code that handles a missing record after Update has to test for the former;
// the check for ErrNoData below keeps the two from being merged unnoticed.
TEST_F(RepositoryTest, UpdateOfUnknownRecordIsTheClientsNoDocumentsError) {
  model::Tag stored = NewTag("stored");
  ASSERT_OK(repo_.Insert(ctx_, stored, nullptr));

  model::Tag never = NewTag("never inserted");
  never.SetID(bson::ObjectID::New());
  // Never given an identifier, so it is still zero. Unlike Get and Patch, Update does not refuse
  // that as bad input: it matches nothing and ends like an unknown identifier.
  model::Tag nil = NewTag("nil identifier");
  for (model::Tag* tag : {&never, &nil}) {
    SCOPED_TRACE(tag->Name);
    const berrors::Error err = repo_.Update(ctx_, *tag);
    EXPECT_EQ(err, mongo::ErrNoDocuments) << err.Text();
    EXPECT_FALSE(berrors::Is(err, berrors::ErrNoData));
  }
  EXPECT_EQ(Count(), 1);  // no upsert
}

// Three outcomes by identifier: zero is refused, unknown succeeds and changes nothing, known is
// patched. Success from Patch therefore does not prove that a document was there; PatchOne reports
// that.
TEST_F(RepositoryTest, Patch) {
  model::Tag tag = NewTag("before");
  ASSERT_OK(repo_.Insert(ctx_, tag, nullptr));
  const bson::Document untouched = Raw(tag.ID);

  const berrors::Error nil_err =
      repo_.Patch(ctx_, bson::NilObjectID, repository::Patch().Set(repository::Field("name"), "x"));
  EXPECT_ERROR_IS(nil_err, berrors::ErrInvalidArg);
  EXPECT_EQ(nil_err.Text(), "invalidArgError: zero id provided while patching");

  EXPECT_OK(repo_.Patch(ctx_, bson::ObjectID::New(),
                        repository::Patch().Set(repository::Field("name"), "x")));
  EXPECT_EQ(Count(), 1);
  // Besides the count, the whole stored document is compared, so a patch that reached the wrong
  // document would show, be it through the name or the modification time.
  EXPECT_EQ(Raw(tag.ID), untouched);

  WaitPastStoredMillisecond();
  ASSERT_OK(
      repo_.Patch(ctx_, tag.ID, repository::Patch().Set(repository::Field("name"), "patched")));
  model::Tag read;
  ASSERT_OK(repo_.Get(ctx_, tag.ID, read));
  EXPECT_EQ(read.Name, "patched");
  // The patch names "name" alone, yet the modification time moves: the repository adds it to each
  // patch. The creation time must stay as inserted.
  EXPECT_GT(read.UpdatedAt, tag.UpdatedAt.TruncateToMillis());
  EXPECT_EQ(read.CreatedAt, tag.CreatedAt.TruncateToMillis());
}

TEST_F(RepositoryTest, PatchManyReturnsTheModifiedCount) {
  const bson::ObjectID org = bson::ObjectID::New();
  InsertTags({"a", "b", "c"}, org);
  InsertTags({"other"}, bson::ObjectID::New());

  auto [modified, err] =
      repo_.PatchMany(ctx_, repository::OrgFilter(org),
                      repository::Patch().Set(repository::Field("color"), "blue"));
  ASSERT_OK(err);
  EXPECT_EQ(modified, 3);
  // Looking the tags up by the new colour checks the count from the other side: three were
  // changed, and the fourth tag, in another organization, did not get the colour.
  auto [ids, list_err] =
      repo_.ListIDs(ctx_, repository::Query().Filter(repository::Field("color"), "blue"));
  ASSERT_OK(list_err);
  EXPECT_EQ(ids.size(), 3u);

  auto [none, none_err] =
      repo_.PatchMany(ctx_, repository::OrgFilter(bson::ObjectID::New()),
                      repository::Patch().Set(repository::Field("color"), "blue"));
  ASSERT_OK(none_err);
  EXPECT_EQ(none, 0);

  // The server refuses to increment a string: 0 and the server's error.
  auto [failed, failed_err] = repo_.PatchMany(
      ctx_, repository::OrgFilter(org), repository::Patch().Inc(repository::Field("name"), 1));
  EXPECT_TRUE(failed_err);
  // An error that came from the server is recognised by AsClientError. That is the point here:
  // incrementing a name is well-formed as a patch, so the builder lets it through, and the server
  // is what rejects it against the stored string.
  EXPECT_NE(mongo::AsClientError(failed_err), nullptr) << failed_err.Text();
  EXPECT_EQ(failed, 0);
}

TEST_F(RepositoryTest, DeleteAndDeleteMany) {
  const bson::ObjectID org = bson::ObjectID::New();
  const std::vector<model::Tag> tags = InsertTags({"a", "b", "c"}, org);
  InsertTags({"x", "y"}, bson::ObjectID::New());

  // Deleting what is not there is success, and so is deleting by the zero identifier, which Get
  // and Patch refuse. Both leave all five tags.
  EXPECT_OK(repo_.Delete(ctx_, bson::ObjectID::New()));
  EXPECT_OK(repo_.Delete(ctx_, bson::NilObjectID));
  EXPECT_EQ(Count(), 5);

  ASSERT_OK(repo_.Delete(ctx_, tags[0].ID));
  EXPECT_EQ(Count(), 4);
  model::Tag gone;
  EXPECT_ERROR_IS(repo_.Get(ctx_, tags[0].ID, gone), berrors::ErrNoData);

  ASSERT_OK(repo_.DeleteMany(ctx_, repository::OrgFilter(org)));
  EXPECT_EQ(Count(), 2);
  // An empty query is a valid filter and matches each document, so this empties the collection: 5
  // tags, 4 after the single delete, 2 after the organization's, 0 now.
  ASSERT_OK(repo_.DeleteMany(ctx_, repository::Query()));
  EXPECT_EQ(Count(), 0);
}

// ---- Refused builder input -------------------------------------------------------------------

// Queries and patches holding an argument that BSON cannot carry. Built anyway they would lose
// the argument (an empty filter matches every document), so nothing of them may be sent.
std::vector<std::pair<const char*, builderimp::QueryImp>> RefusedQueries() {
  // The builders do not fail while they are being chained; they keep the error, and the repository
  // call returns it. Texts with a NUL are given with their length, because a string built from the
  // literal alone would end before the NUL and turn the case into a valid query.
  return {
      {"NUL in a regex pattern",
       repository::Query().RegEx(repository::Field("name"), std::string("^kept\0", 6), "")},
      {"unknown regex option", repository::Query().RegEx(repository::Field("name"), "^kept", "g")},
      {"NUL in a field path",
       repository::Query().Filter(repository::Field(std::string("a\0b", 3)), 1)},
      {"NUL in a sort key",
       repository::Query().Sort(repository::Field(std::string("name\0", 5)), true)},
      {"refused query under $and", repository::Query().And({repository::Query().RegEx(
                                       repository::Field("name"), std::string("\0", 1), "")})},
      {"invalid UTF-8 in a value", repository::Query().Filter(repository::Field("name"), "k\xff")},
      {"invalid UTF-8 in a path", repository::Query().Filter(repository::Field("n\xc3"), 1)},
      {"invalid UTF-8 among $in values",
       repository::Query().In(repository::Field("name"), {"kept", "\xed\xa0\x80"})},
      {"negative limit", repository::Query().Limit(-1)},
      {"negative offset", repository::Query().Offset(-5)},
  };
}

// The last two cases hold valid paths that clash with each other. The server refuses an update
// that touches one path twice, or a path and one inside it such as "color" and "color.shade", so
// the builder reports them before anything is sent.
std::vector<std::pair<const char*, builderimp::patchBuilder>> RefusedPatches() {
  return {
      {"NUL in a $set path",
       repository::Patch().Set(repository::Field(std::string("na\0me", 5)), "x")},
      {"NUL in a $rename target",
       repository::Patch().Rename(repository::Field("name"), std::string("x\0y", 3))},
      {"invalid UTF-8 in a value", repository::Patch().Set(repository::Field("name"), "\xc0\xaf")},
      {"one path twice", repository::Patch()
                             .Push(repository::Field("typeRefs"), "a")
                             .Push(repository::Field("typeRefs"), "b")},
      {"a path and one below it", repository::Patch()
                                      .Set(repository::Field("color"), "red")
                                      .Unset(*repository::Field("color").Dot("shade"))},
  };
}

// A text of 17,000,000 bytes: any document holding it is over the server's maximum.
std::string Oversized() {
  // The maximum is 16,777,216 bytes, so the text alone is 222,784 bytes over it, and the size of
  // the other fields does not matter. Round brackets are needed: with braces, the count would be
  // taken as a character of the text.
  return std::string(17'000'000, 'x');  // NOLINT(bugprone-string-constructor): on purpose
}

// Adds a snapshot of the whole collection. Tests take one before and one after the refused calls
// and compare them, which shows a stray insert, change or delete alike.
class RefusedInputTest : public RepositoryTest {
 protected:
  // Every stored document, in identifier order, as the server returns it.
  std::vector<bson::Document> All() const {
    // Without a sort the server may return documents in any order, and two snapshots of the same
    // contents could differ.
    mongo::FindOptions opts;
    opts.sort = bson::MakeDocument({{"_id", 1}});
    auto [cursor, err] = coll_.Find(ctx_, bson::Document(), opts);
    EXPECT_OK(err);
    std::vector<bson::Document> out;
    while (cursor.Next(ctx_)) out.push_back(bson::Document::CopyOf(cursor.Current()));
    // Next returns false at the end and on a failure alike, so the error has to be asked for after
    // the loop. Without this check a walk cut short would pass as a small collection.
    EXPECT_OK(cursor.Err());
    (void)cursor.Close(ctx_);
    return out;
  }
};

TEST_F(RefusedInputTest, NothingIsSentAndNothingChanges) {
  const std::vector<model::Tag> tags = InsertTags({"kept", "also kept"}, bson::ObjectID::New());
  const std::vector<bson::Document> before = All();
  ASSERT_EQ(before.size(), 2u);
  const auto ok = repository::Patch().Set(repository::Field("color"), "red");

  for (const auto& [name, query] : RefusedQueries()) {
    SCOPED_TRACE(name);
    // Counts decoder calls over the two cursor reads of this round. It must stay 0: a refused
    // query opens no cursor, so no document reaches the caller.
    int calls = 0;
    const auto count = [&](const mongo::Cursor&) {
      ++calls;
      return berrors::Error();
    };
    model::Tag read;
    // A copy with the identifier of a stored tag. If Insert sent it before looking at the query,
    // the server would answer with a duplicate and the error would be a conflict, so ErrInvalidArg
    // shows that the query is checked first.
    model::Tag twin = tags[0];
    // Each refused query goes through all of these calls, including those that would do harm with
    // the bad argument dropped: a delete or patch over an empty filter reaches the whole
    // collection. Calls that ignore paging, such as ListIDs, still refuse a negative limit,
    // because the error sits on the query as a whole.
    const berrors::Error errs[] = {
        repo_.DeleteMany(ctx_, query),
        repo_.PatchMany(ctx_, query, ok).err,
        repo_.FindOneByFilter(ctx_, query, read),
        repo_.FindManyByFilter(ctx_, query, count),
        repo_.ListIDs(ctx_, query).err,
        repo_.ListPermissionBound(ctx_, query).err,
        repo_.ListPermissionBoundByID(ctx_, query, {}).err,
        repo_.ListPermissionBoundByID(ctx_, query, {tags[0].ID, 1}).err,
        repo_.Aggregate(ctx_, builderimp::NewPipelineImp().Match(query), count),
        repo_.Insert(ctx_, twin, &query),
        repo_.PatchOne(ctx_, query, ok).err,
        repo_.PatchOneAndGet(ctx_, query, ok, read).err,
        repo_.ReplaceOne(ctx_, query, twin).err,
        repo_.DeleteOne(ctx_, query).err,
    };
    for (const berrors::Error& err : errs) EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
    EXPECT_EQ(calls, 0);
  }
  for (const auto& [name, patch] : RefusedPatches()) {
    SCOPED_TRACE(name);
    EXPECT_ERROR_IS(repo_.Patch(ctx_, tags[0].ID, patch), berrors::ErrInvalidArg);
    // The empty query would match both stored tags, so a patch that got through in part would show
    // in the final snapshot.
    EXPECT_ERROR_IS(repo_.PatchMany(ctx_, repository::Query(), patch).err, berrors::ErrInvalidArg);
    EXPECT_ERROR_IS(repo_.PatchOne(ctx_, repository::IDFilter(tags[0].ID), patch).err,
                    berrors::ErrInvalidArg);
    model::Tag read;
    EXPECT_ERROR_IS(repo_.PatchOneAndGet(ctx_, repository::IDFilter(tags[0].ID), patch, read).err,
                    berrors::ErrInvalidArg);
  }
  // One comparison for both loops: after all refused queries and patches the two documents are as
  // inserted, modification times included.
  EXPECT_EQ(All(), before);
}

// Records with text that is not UTF-8, documents over the server's maximum, and index
// definitions BSON cannot hold. Each is refused with ErrInvalidArg naming the field, under a
// cancelled context: had anything been sent, the call would have failed with the context's
// error instead. Nothing is written.
TEST_F(RefusedInputTest, BadRecordsAndOversizedWritesAreRefusedBeforeAnyRoundTrip) {
  const std::vector<model::Tag> tags = InsertTags({"kept"}, bson::ObjectID::New());
  const std::vector<bson::Document> before = All();
  // The cancelled context tells refused early from sent: a call that got past its checks would
  // return the context's error, and the assertion on ErrInvalidArg would fail.
  const bctx::WithCancelResult ended = bctx::WithCancel(ctx_);
  ended.cancel();
  const bctx::Context cancelled = ended.ctx;
  const std::string huge = Oversized();
  // The helpers take the tag by value and return the damaged copy, so `tags[0]` stays as stored
  // and can be used by several cases.
  const auto badName = [](model::Tag t) {
    t.Name = "caf\xe9";
    return t;
  };
  const auto badTypeRef = [](model::Tag t) {
    t.TypeRefs = std::vector<std::string>{"ok", "\xed\xa0\x80"};
    return t;
  };
  const auto hugeDescription = [&](model::Tag t) {
    t.Description = huge;
    return t;
  };
  struct Case {
    std::string name;
    std::function<berrors::Error()> call;
    std::string text;
  };
  const auto insert = [&](model::Tag t) { return repo_.Insert(cancelled, t, nullptr); };
  const auto update = [&](model::Tag t) { return repo_.Update(cancelled, t); };
  const auto hugePatch = repository::Patch().Set(repository::Field("description"), huge);
  const std::string tooLarge = " bytes exceeds the server's maximum of 16777216";
  // Size errors are compared by their beginning. The text alone has 17,000,000 bytes and the other
  // fields add well under a thousand, so the reported size starts with 17000 while its last three
  // digits depend on the rest of the document.
  const std::vector<Case> cases = {
      {"Insert, malformed name", [&] { return insert(badName(NewTag(""))); },
       R"(invalidArgError: field "name": string "caf\xe9" is not valid UTF-8)"},
      {"Insert, surrogate in a type reference", [&] { return insert(badTypeRef(NewTag("t"))); },
       R"(invalidArgError: field "typeRefs.1": string "\xed\xa0\x80" is not valid UTF-8)"},
      {"Update, malformed name", [&] { return update(badName(tags[0])); },
       R"(invalidArgError: field "name": string "caf\xe9" is not valid UTF-8)"},
      {"Insert, document over the maximum", [&] { return insert(hugeDescription(NewTag("t"))); },
       "invalidArgError: tags document of 17000"},
      {"Update, document over the maximum", [&] { return update(hugeDescription(tags[0])); },
       "invalidArgError: tags document of 17000"},
      {"Patch, update document over the maximum",
       [&] { return repo_.Patch(cancelled, tags[0].ID, hugePatch); },
       "invalidArgError: update document of 17000"},
      {"PatchMany, update document over the maximum",
       [&] { return repo_.PatchMany(cancelled, repository::Query(), hugePatch).err; },
       "invalidArgError: update document of 17000"},
      {"FindManyByFilter, negative limit",
       [&] {
         return repo_.FindManyByFilter(cancelled, repository::Query().Limit(-1),
                                       [](const mongo::Cursor&) { return berrors::Error(); });
       },
       "invalidArgError: limit -1 is negative"},
      {"CreateIndex, malformed key",
       [&] { return repo_.CreateIndex(ctx_, IndexDef({IndexKey("\xff")})); },
       R"(invalidArgError: key "\xff" is not valid UTF-8)"},
      {"CreateIndex, malformed index type",
       [&] { return repo_.CreateIndex(ctx_, IndexDef({IndexKey("name", 1, "te\xf5t")})); },
       R"(invalidArgError: value of "name": string "te\xf5t" is not valid UTF-8)"},
      {"CreateIndex, malformed name",
       [&] { return repo_.CreateIndex(ctx_, IndexDef({IndexKey("name")}, false, {}, "n\xc3")); },
       R"(invalidArgError: index name "n\xc3" must be UTF-8 without NUL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const berrors::Error err = c.call();
    EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
    EXPECT_THAT(err.Text(), ::testing::StartsWith(c.text));
    // The cases about size are picked by their expected text and get two more checks: the maximum
    // is stated, and the largest field is named. In an update document that field lies under its
    // operator, "$set.description"; in a whole record it is plain "description".
    if (c.text.find(" document of ") != std::string::npos) {
      EXPECT_THAT(err.Text(), HasSubstr(tooLarge));
      EXPECT_THAT(err.Text(), ::testing::EndsWith(c.text.find("update") != std::string::npos
                                                      ? R"((largest field "$set.description"))"
                                                      : R"((largest field "description"))"));
    }
  }
  EXPECT_EQ(All(), before);
  // The index cases run under the live context, so for them the index list has to show that
  // nothing was created.
  auto [indexes, err] = coll_.ListIndexes(ctx_);
  EXPECT_OK(err);
  EXPECT_LE(indexes.size(), 1u);  // at most the server's own "_id_"
}

// The limit is inclusive: a document of exactly 16 MiB goes on to the server (here it meets the
// cancelled context), one byte more is refused.
TEST_F(RefusedInputTest, DocumentSizeLimitIsInclusive) {
  const bctx::WithCancelResult ended = bctx::WithCancel(ctx_);
  ended.cancel();
  const bctx::Context cancelled = ended.ctx;
  model::Tag tag = NewTag("");
  // Setting an identifier first lets the probe and the inserted document hold the same fields. The
  // modification time changes between them, but a BSON date takes eight bytes whatever its value.
  tag.SetID(bson::ObjectID::New());
  // An empty text, not an unset one: the key, type and length bytes of the field are then already
  // in the probe, and each character added later costs exactly one byte.
  tag.Description = "";
  bson::Document probe;
  ASSERT_OK(tag.MarshalBSON(probe));
  // The description's length shows up once in the document's size (the name's twice, with
  // its folded form); everything else stays put.
  tag.Description->assign(mongo::kMaxDocumentSize - probe.Bytes().size(), 'n');
  // The context's error is the good outcome here: it shows that the size check let the document
  // through and that the call went on to the client.
  EXPECT_ERROR_IS(repo_.Insert(cancelled, tag, nullptr), bctx::Canceled);
  *tag.Description += 'n';
  EXPECT_ERROR_IS(repo_.Insert(cancelled, tag, nullptr), berrors::ErrInvalidArg);
  EXPECT_EQ(Count(), 0);
}

// The same writes under a live context: the server never sees them, and what is stored stays
// as it was (a server that takes an oversized update in silence would change it).
TEST_F(RefusedInputTest, OversizedWritesLeaveTheStoredDocument) {
  std::vector<model::Tag> tags = InsertTags({"kept"}, bson::ObjectID::New());
  const bson::Document stored = Raw(tags[0].ID);
  const std::string huge = Oversized();
  const auto patch = repository::Patch().Set(repository::Field("description"), huge);
  EXPECT_ERROR_IS(repo_.Patch(ctx_, tags[0].ID, patch), berrors::ErrInvalidArg);
  EXPECT_ERROR_IS(repo_.PatchMany(ctx_, repository::Query(), patch).err, berrors::ErrInvalidArg);
  // A copy that keeps the stored identifier, so an update that was sent would find its document.
  // With an unknown identifier the test would pass even if the server had been asked.
  model::Tag big = tags[0];
  big.Description = huge;
  EXPECT_ERROR_IS(repo_.Update(ctx_, big), berrors::ErrInvalidArg);
  model::Tag fresh = NewTag("fresh");
  fresh.Description = huge;
  EXPECT_ERROR_IS(repo_.Insert(ctx_, fresh, nullptr), berrors::ErrInvalidArg);
  EXPECT_EQ(Raw(tags[0].ID), stored);
  EXPECT_EQ(Count(), 1);
}

// A string value is stored with its length, so NUL is an ordinary byte in it.
TEST_F(RefusedInputTest, StringValuesKeepNul) {
  // Skipped on a server known to differ here, because the values could then not be stored and the
  // checks below would say nothing about the repository.
  SKIP_ON_DIFFERENCE(mongotest::Difference::kNoNulInStrings);
  const std::string nul("a\0b", 3);
  model::Tag tag = NewTag(nul);
  ASSERT_OK(repo_.Insert(ctx_, tag, nullptr));
  ASSERT_OK(repo_.Patch(ctx_, tag.ID, repository::Patch().Set(repository::Field("color"), nul)));
  // A comparison that stopped at the NUL would see "a" for these names as well as for the searched
  // one: the first is that prefix exactly, the second differs only after the NUL.
  InsertTags({"a", std::string("a\0c", 3)}, tag.OrganizationRef);  // decoys

  auto query = repository::Query()
                   .Filter(repository::Field("name"), nul)
                   .In(repository::Field("color"), {bson::Value(nul)});
  ASSERT_OK(query.Err());
  auto [ids, err] = repo_.ListIDs(ctx_, query);
  ASSERT_OK(err);
  EXPECT_THAT(ids, ElementsAre(tag.ID));
  model::Tag read;
  ASSERT_OK(repo_.Get(ctx_, tag.ID, read));
  EXPECT_EQ(read.Name, nul);
  EXPECT_EQ(read.Color, nul);
}

// ---- Listings --------------------------------------------------------------------------------

TEST_F(RepositoryTest, ListIDsIgnoresPagingWhileFindManyAppliesIt) {
  const bson::ObjectID org = bson::ObjectID::New();
  const std::vector<model::Tag> tags = InsertTags({"c", "a", "e", "b", "d"}, org);
  InsertTags({"elsewhere"}, bson::ObjectID::New());

  auto query = repository::OrgFilter(org);
  // `false` sorts in descending order. By name that gives e, d, c, b, a; skipping one and taking
  // two leaves d and c, which FindManyByFilter is expected to return below.
  query.Sort(repository::Field("name"), false).Offset(1).Limit(2);

  auto [ids, err] = repo_.ListIDs(ctx_, query);
  ASSERT_OK(err);
  std::vector<bson::ObjectID> want;
  want.reserve(tags.size());
  for (const model::Tag& tag : tags) want.push_back(tag.ID);
  // All five identifiers, compared without regard to order, since ListIDs applies neither the sort
  // nor the offset nor the limit. The filter still holds, so the tag of the other organization is
  // absent.
  EXPECT_THAT(ids, UnorderedElementsAreArray(want));

  std::vector<std::string> names;
  ASSERT_OK(repo_.FindManyByFilter(ctx_, query, [&](const mongo::Cursor& cursor) {
    model::Tag tag;
    // The decoder's error is handed back so that the walk ends there. Swallowing it would drop the
    // document and let the read succeed with a shorter list.
    if (berrors::Error decode_err = bson::Unmarshal(cursor.Current(), tag)) return decode_err;
    names.push_back(tag.Name);
    return berrors::Error();
  }));
  EXPECT_THAT(names, ElementsAre("d", "c"));

  // No match is an empty list and no error, unlike the single-document reads, which report
  // ErrNoData. The same goes for the cursor read below, which then never calls its decoder.
  auto [none, none_err] = repo_.ListIDs(ctx_, repository::OrgFilter(bson::ObjectID::New()));
  EXPECT_OK(none_err);
  EXPECT_THAT(none, IsEmpty());

  int calls = 0;
  EXPECT_OK(repo_.FindManyByFilter(ctx_, repository::OrgFilter(bson::ObjectID::New()),
                                   [&](const mongo::Cursor&) {
                                     ++calls;
                                     return berrors::Error();
                                   }));
  EXPECT_EQ(calls, 0);
}

TEST_F(RepositoryTest, ListPermissionBoundCarriesOnlyIdentifierAndReferences) {
  const bson::ObjectID org = bson::ObjectID::New();
  model::Tag archived = NewTag("archived", org);
  // Archived and described on purpose, so that the stored document has values the listing must
  // leave out. Without them, a listing that fetched the full record could not be told from a
  // projected one.
  archived.Archived = true;
  archived.Description = "not listed";
  ASSERT_OK(repo_.Insert(ctx_, archived, nullptr));
  model::Tag live = NewTag("live", org);
  ASSERT_OK(repo_.Insert(ctx_, live, nullptr));
  InsertTags({"elsewhere"}, bson::ObjectID::New());

  auto [records, err] = repo_.ListPermissionBound(ctx_, repository::OrgFilter(org));
  ASSERT_OK(err);
  ASSERT_EQ(records.size(), 2u);
  for (const model::PermissionBound& record : records) {
    // Records are paired with tags by identifier, because the listing promises no order.
    const model::Tag& want = record.ID == archived.ID ? archived : live;
    SCOPED_TRACE(want.Name);
    EXPECT_EQ(record.ID, want.ID);
    EXPECT_EQ(record.PermissionRef, want.PermissionRef);
    EXPECT_EQ(record.OrganizationRef, org);
    EXPECT_TRUE(record.CreatedAt.IsZero());
    EXPECT_TRUE(record.UpdatedAt.IsZero());
    // False for the archived tag as well: the projection leaves the field out, so the record shows
    // its default. A caller that needs to know about archiving must filter on it in the query or
    // read the whole record.
    EXPECT_FALSE(record.IsArchived());
  }

  auto [none, none_err] =
      repo_.ListPermissionBound(ctx_, repository::OrgFilter(bson::ObjectID::New()));
  EXPECT_OK(none_err);
  EXPECT_THAT(none, IsEmpty());
}

// Count and DistinctIDs see only the filter's matches; DistinctIDs gives each identifier once
// and refuses a key whose stored values are not identifiers.
TEST_F(RepositoryTest, CountAndDistinctIDs) {
  const bson::ObjectID org = bson::ObjectID::New();
  const bson::ObjectID policies[] = {bson::ObjectID::New(), bson::ObjectID::New()};
  for (int i = 0; i < 5; ++i) {
    model::Tag tag = NewTag("t" + std::to_string(i), org);
    // Five tags share two references: tags 0, 2 and 4 have the first, tags 1 and 3 the second.
    // Five values with two distinct ones show that repeats are folded together.
    tag.PermissionRef = policies[i % 2];
    ASSERT_OK(repo_.Insert(ctx_, tag, nullptr));
  }
  // Has a reference of its own and lies outside the filter, so it would appear as a third distinct
  // value or a sixth count if the filter were ignored.
  model::Tag elsewhere = NewTag("elsewhere", bson::ObjectID::New());
  ASSERT_OK(repo_.Insert(ctx_, elsewhere, nullptr));

  // The limit of 1 does not cut the count: Count takes the query's filter and leaves the paging
  // aside, so the answer is 5.
  auto [n, count_err] = repo_.Count(ctx_, repository::OrgFilter(org).Limit(1));
  ASSERT_OK(count_err);
  EXPECT_EQ(n, 5);
  auto [none, none_err] = repo_.Count(ctx_, repository::OrgFilter(bson::ObjectID::New()));
  ASSERT_OK(none_err);
  EXPECT_EQ(none, 0);

  auto [refs, refs_err] = repo_.DistinctIDs(ctx_, "permissionRef", repository::OrgFilter(org));
  ASSERT_OK(refs_err);
  EXPECT_THAT(refs, ::testing::UnorderedElementsAre(policies[0], policies[1]));
  // Names are stored as text, which cannot be returned as identifiers. The call fails as a whole
  // with an empty list, so a wrong key is not mistaken for one without values.
  auto [names, names_err] = repo_.DistinctIDs(ctx_, "name", repository::OrgFilter(org));
  EXPECT_ERROR_IS(names_err, berrors::ErrInvalidArg);
  EXPECT_THAT(names, IsEmpty());
}

// The single-document writes act on the first document that matches the whole filter, and say
// whether there was one: a filter that restates references no longer stored matches nothing,
// and nothing is written.
TEST_F(RepositoryTest, SingleWritesByFilterReportWhetherTheyMatched) {
  const bson::ObjectID org = bson::ObjectID::New();
  // `run` receives the query and a tag it may change; `deletes` selects the check after a match,
  // absent for a delete and rewritten for the other two.
  struct Op {
    const char* name;
    std::function<berrors::Result<bool>(const builderimp::QueryImp&, model::Tag&)> run;
    bool deletes;
  };
  const Op ops[] = {
      {"PatchOne",
       [&](const builderimp::QueryImp& query, model::Tag&) {
         return repo_.PatchOne(ctx_, query,
                               repository::Patch().Set(repository::Field("name"), "written"));
       },
       false},
      {"ReplaceOne",
       [&](const builderimp::QueryImp& query, model::Tag& tag) {
         // Changes the caller's tag, which then becomes the new document. The loop over queries
         // that match nothing passes a copy for this reason, so that the later successful call
         // still starts from the tag as inserted.
         tag.Name = "written";
         return repo_.ReplaceOne(ctx_, query, tag);
       },
       false},
      {"DeleteOne",
       [&](const builderimp::QueryImp& query, model::Tag&) { return repo_.DeleteOne(ctx_, query); },
       true},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    // Each operation starts with a fresh pair in the same organization. The sibling matches the
    // organization as well, so it would be hit by a write that dropped the identifier from the
    // filter.
    std::vector<model::Tag> tags = InsertTags({"target", "sibling"}, org);
    model::Tag& target = tags[0];
    const bson::Document sibling = Raw(tags[1].ID);

    // The right identifier under another organization, and the right organization under
    // another identifier: no match, nothing written.
    for (const auto& query :
         {repository::IDFilter(target.ID).FilterByField(repository::OrgField(),
                                                        bson::ObjectID::New()),
          repository::IDFilter(bson::ObjectID::New()).FilterByField(repository::OrgField(), org)}) {
      const bson::Document before = Raw(target.ID);
      model::Tag copy = target;
      auto [matched, err] = op.run(query, copy);
      ASSERT_OK(err);
      EXPECT_FALSE(matched);
      // Compared whole, so that a write made in spite of the answer "not matched" would show, even
      // if it changed no more than the modification time.
      EXPECT_EQ(Raw(target.ID), before);
    }

    const bson::Time before = StoredUpdatedAt(target.ID);
    WaitPastStoredMillisecond();
    auto [matched, err] =
        op.run(repository::IDFilter(target.ID).FilterByField(repository::OrgField(), org), target);
    ASSERT_OK(err);
    EXPECT_TRUE(matched);
    if (op.deletes) {
      model::Tag gone;
      EXPECT_ERROR_IS(repo_.Get(ctx_, target.ID, gone), berrors::ErrNoData);
    } else {
      model::Tag read;
      ASSERT_OK(repo_.Get(ctx_, target.ID, read));
      EXPECT_EQ(read.Name, "written");
      EXPECT_GT(read.UpdatedAt, before);
    }
    // One document changes at most. The sibling is compared last, after the successful write, and
    // must be exactly as it was.
    EXPECT_EQ(Raw(tags[1].ID), sibling);
    // Clears the collection for the next operation, whose tags bear the same names.
    ASSERT_OK(repo_.DeleteMany(ctx_, repository::Query()));
  }
}

// A patch that returns the document it left: that document decoded into the result, with the
// version a read of it gives, in the one command; nothing matched leaves the result as it was;
// a document that cannot be decoded was patched all the same, and the error says so.
TEST_F(RepositoryTest, PatchOneAndGetReturnsTheDocumentItLeft) {
  const bson::ObjectID org = bson::ObjectID::New();
  const std::vector<model::Tag> tags = InsertTags({"target"}, org);
  const auto recolour = repository::Patch().Set(repository::Field("color"), "red");

  model::Tag result;
  // The filter names both identifier and organization, so the check of ownership and the write are
  // one step at the server, with no gap in which the tag could change hands.
  auto [matched, err] = repo_.PatchOneAndGet(
      ctx_, repository::IDFilter(tags[0].ID).FilterByField(repository::OrgField(), org), recolour,
      result);
  ASSERT_OK(err);
  EXPECT_TRUE(matched);
  EXPECT_EQ(result.Color, "red");
  EXPECT_EQ(result.Name, "target");
  // Computed from the stored bytes and compared with what the call returned. Equality means the
  // result describes the document after the patch; the document before it had no colour and an
  // older time.
  EXPECT_EQ(result.Version, storable::Version::Of(Raw(tags[0].ID)));
  model::Tag read;
  ASSERT_OK(repo_.Get(ctx_, tags[0].ID, read));
  EXPECT_EQ(result.Version, read.Version);
  EXPECT_EQ(result.UpdatedAt, read.UpdatedAt);

  model::Tag untouched;
  // A marker that a decode into the result would overwrite. It has to survive, since a call that
  // matched nothing leaves the caller's record alone.
  untouched.Name = "untouched";
  auto [none, none_err] = repo_.PatchOneAndGet(
      ctx_,
      repository::IDFilter(tags[0].ID).FilterByField(repository::OrgField(), bson::ObjectID::New()),
      recolour, untouched);
  ASSERT_OK(none_err);
  EXPECT_FALSE(none);
  EXPECT_EQ(untouched.Name, "untouched");
  EXPECT_FALSE(untouched.Version.IsSet());

  const bson::ObjectID odd = bson::ObjectID::New();
  ASSERT_OK(coll_.InsertOne(ctx_, bson::MakeDocument({{"_id", odd}, {"name", 7}})));
  model::Tag undecodable;
  auto [patched, decode_err] =
      repo_.PatchOneAndGet(ctx_, repository::IDFilter(odd), recolour, undecodable);
  // Both values are set at once: matched is true and there is an error. A caller must look at
  // both, because treating the error as "nothing happened" would make it repeat a patch that is
  // already stored.
  EXPECT_TRUE(patched);
  EXPECT_TRUE(decode_err);
  EXPECT_THAT(decode_err.Text(), HasSubstr("the patch was applied"));
  const bson::Document stored = Raw(odd);
  bson_iter_t color = Find(stored, "color");
  EXPECT_STREQ(bson_iter_utf8(&color, nullptr), "red");
}

// A write of a whole record tells the record the version of what it stored: the version a
// read of the stored document gives.
TEST_F(RepositoryTest, WholeRecordWritesNameTheVersionStored) {
  model::Tag tag = NewTag("versioned");
  tag.Description = "described";
  tag.TypeRefs = std::vector<std::string>{"a", "b"};
  ASSERT_OK(repo_.Insert(ctx_, tag, nullptr));
  // The version in memory equals the one computed from the stored document, so the caller can use
  // it at once for a later comparison without reading the record back.
  EXPECT_EQ(tag.Version, storable::Version::Of(Raw(tag.ID)));

  const storable::Version inserted = tag.Version;
  // The new name makes the stored document differ even when insert and update fall in the same
  // millisecond and get the same modification time. The colour does this for the replacement
  // below.
  tag.Name = "replaced";
  ASSERT_OK(repo_.Update(ctx_, tag));
  EXPECT_NE(tag.Version, inserted);
  EXPECT_EQ(tag.Version, storable::Version::Of(Raw(tag.ID)));

  const storable::Version updated = tag.Version;
  tag.Color = "red";
  auto [matched, err] = repo_.ReplaceOne(ctx_, repository::IDFilter(tag.ID), tag);
  ASSERT_OK(err);
  ASSERT_TRUE(matched);
  EXPECT_NE(tag.Version, updated);
  EXPECT_EQ(tag.Version, storable::Version::Of(Raw(tag.ID)));

  // A replacement that matched nothing stored nothing: the record keeps its version.
  const storable::Version replaced = tag.Version;
  auto [none, none_err] = repo_.ReplaceOne(
      ctx_,
      repository::IDFilter(tag.ID).FilterByField(repository::OrgField(), bson::ObjectID::New()),
      tag);
  ASSERT_OK(none_err);
  EXPECT_FALSE(none);
  EXPECT_EQ(tag.Version, replaced);
}

// The permission listing in identifier order: sorted whatever the insertion order, after a
// given identifier, limited, and always within the caller's filter.
TEST_F(RepositoryTest, ListPermissionBoundByIDWalksIdentifierOrder) {
  const bson::ObjectID org = bson::ObjectID::New();
  std::vector<bson::ObjectID> ids(5);
  for (bson::ObjectID& id : ids) id = bson::ObjectID::New();
  // Sorted so that an index into `ids` is also the rank in identifier order; the cases below give
  // their expectations as such ranks.
  std::sort(ids.begin(), ids.end());
  for (int i : {3, 0, 4, 1, 2}) {  // the server's natural order is not the identifier order
    model::Tag tag = NewTag("tag", org);
    tag.ID = ids[i];
    // Archived in storage, yet expected as not archived in the listing, whose projection leaves
    // the field out just as the unordered listing does.
    tag.Archived = true;
    ASSERT_OK(repo_.Insert(ctx_, tag, nullptr));
  }
  InsertTags({"elsewhere"}, bson::ObjectID::New());

  struct Case {
    const char* name;
    repository::IDRange range;
    builderimp::QueryImp query;
    std::vector<int> want;
  };
  // The start is exclusive and the limit counts from it: after rank 1 come 2, 3 and 4, and with a
  // limit of 2 the answer is 2 and 3. The start need not be stored, as it is compared by value and
  // not looked up.
  const Case cases[] = {
      {"everything", {}, repository::OrgFilter(org), {0, 1, 2, 3, 4}},
      {"after", {ids[1], std::nullopt}, repository::OrgFilter(org), {2, 3, 4}},
      {"limit", {std::nullopt, 2}, repository::OrgFilter(org), {0, 1}},
      {"limit 0 is no limit", {std::nullopt, 0}, repository::OrgFilter(org), {0, 1, 2, 3, 4}},
      {"after and limit", {ids[1], 2}, repository::OrgFilter(org), {2, 3}},
      {"after the last", {ids[4], std::nullopt}, repository::OrgFilter(org), {}},
      {"after an identifier that is not stored",
       {bson::NilObjectID, 1},
       repository::OrgFilter(org),
       {0}},
      // The keyset condition narrows the caller's own condition on "_id", never replaces it.
      {"after within the caller's identifiers",
       {ids[1], std::nullopt},
       repository::Query().In(repository::IDField(), {ids[0], ids[3]}),
       {3}},
      {"nothing matches", {}, repository::OrgFilter(bson::ObjectID::New()), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [records, err] = repo_.ListPermissionBoundByID(ctx_, c.query, c.range);
    ASSERT_OK(err);
    std::vector<bson::ObjectID> got;
    for (const model::PermissionBound& record : records) {
      got.push_back(record.ID);
      EXPECT_EQ(record.OrganizationRef, org);
      EXPECT_FALSE(record.PermissionRef.IsZero());
      EXPECT_TRUE(record.CreatedAt.IsZero());
      EXPECT_FALSE(record.IsArchived());
    }
    std::vector<bson::ObjectID> want;
    for (int i : c.want) want.push_back(ids[i]);
    EXPECT_THAT(got, ElementsAreArray(want));
  }

  // A negative limit is refused, while 0 means no limit. Passing a computed remainder is therefore
  // fine down to zero, but a remainder of zero lists everything.
  auto [none, err] =
      repo_.ListPermissionBoundByID(ctx_, repository::OrgFilter(org), {std::nullopt, -1});
  EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
  EXPECT_THAT(none, IsEmpty());
}

TEST_F(RepositoryTest, ProjectedListingsFailOnAnUndecodableDocument) {
  const bson::ObjectID org = bson::ObjectID::New();
  InsertTags({"good"}, org);
  // An identifier that is not an ObjectId, and a permission reference that is not one.
  ASSERT_OK(coll_.InsertOne(ctx_, bson::MakeDocument({{"_id", "text id"},
                                                      {"organizationRef", org},
                                                      {"permissionRef", bson::ObjectID::New()}})));
  ASSERT_OK(coll_.InsertOne(ctx_, bson::MakeDocument({{"_id", bson::ObjectID::New()},
                                                      {"organizationRef", org},
                                                      {"permissionRef", "text ref"}})));

  // One good tag matches too, yet the list comes back empty: a single undecodable document fails
  // the listing as a whole. A shortened list with no identifier for the bad document would be easy
  // to take for complete.
  auto [ids, ids_err] = repo_.ListIDs(ctx_, repository::OrgFilter(org));
  EXPECT_TRUE(ids_err);
  EXPECT_THAT(ids_err.Text(), HasSubstr("_id"));
  EXPECT_THAT(ids, IsEmpty());

  // The added condition selects the document with the text reference. Without it, the document
  // with the text identifier would match as well, and the error might name "_id" instead.
  auto [records, records_err] = repo_.ListPermissionBound(
      ctx_, repository::OrgFilter(org).Filter(repository::Field("permissionRef"), "text ref"));
  EXPECT_TRUE(records_err);
  EXPECT_THAT(records_err.Text(), HasSubstr("permissionRef"));
  EXPECT_THAT(records, IsEmpty());
}

// A failing decoder ends the walk at its first call, for both cursor reads.
TEST_F(RepositoryTest, FailingDecoderStopsAtTheFirstDocument) {
  const bson::ObjectID org = bson::ObjectID::New();
  InsertTags({"a", "b", "c"}, org);
  // Compared by equality below, so the decoder's own error must come back unwrapped. Callers can
  // thus stop a walk with an error of theirs and recognise it afterwards.
  berrors::Error refused = berrors::Error::New("decoder refused");

  struct Case {
    const char* name;
    std::function<berrors::Error(const repository::CursorDecoder&)> read;
  };
  const Case cases[] = {
      {"FindManyByFilter",
       [&](const repository::CursorDecoder& d) {
         return repo_.FindManyByFilter(ctx_, repository::OrgFilter(org), d);
       }},
      {"Aggregate",
       [&](const repository::CursorDecoder& d) {
         return repo_.Aggregate(ctx_,
                                builderimp::NewPipelineImp().Match(repository::OrgFilter(org)), d);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const berrors::Error err = c.read([&](const mongo::Cursor&) {
      ++calls;
      return refused;
    });
    EXPECT_EQ(err, refused) << err.Text();
    // Three documents match and one call is made: the walk does not offer the next document after
    // a decoder has failed.
    EXPECT_EQ(calls, 1);
  }
}

// A cursor that fails after two documents: the documents before it were decoded, and its
// error is returned. The fault stands in for a network or server failure during a getMore.
TEST_F(RepositoryTest, CursorErrorMidWalkIsReturned) {
  const bson::ObjectID org = bson::ObjectID::New();
  InsertTags({"a", "b", "c", "d"}, org);
  const berrors::Error broken = berrors::Error::New("cursor broke");

  // `read` reports through `decoded` how many documents the caller got hold of. For the cursor
  // reads that is the number of decoder calls, for the listings the length of the returned list.
  struct Case {
    const char* name;
    std::function<berrors::Error(int& decoded)> read;
  };
  const Case cases[] = {
      {"FindManyByFilter",
       [&](int& decoded) {
         return repo_.FindManyByFilter(ctx_, repository::OrgFilter(org), [&](const mongo::Cursor&) {
           ++decoded;
           return berrors::Error();
         });
       }},
      {"Aggregate",
       [&](int& decoded) {
         return repo_.Aggregate(ctx_,
                                builderimp::NewPipelineImp().Match(repository::OrgFilter(org)),
                                [&](const mongo::Cursor&) {
                                  ++decoded;
                                  return berrors::Error();
                                });
       }},
      {"ListIDs",
       [&](int& decoded) {
         auto [ids, err] = repo_.ListIDs(ctx_, repository::OrgFilter(org));
         decoded = static_cast<int>(ids.size());
         return err;
       }},
      {"ListPermissionBound",
       [&](int& decoded) {
         auto [records, err] = repo_.ListPermissionBound(ctx_, repository::OrgFilter(org));
         decoded = static_cast<int>(records.size());
         return err;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, as one fault serves one cursor. It lets two documents through and
    // then makes the cursor fail with `broken`, in a walk that would otherwise give four.
    mongotesting::Faults::InjectCursorFault(client(), {.after_documents = 2, .error = broken});
    int decoded = 0;
    const berrors::Error err = c.read(decoded);
    EXPECT_EQ(err, broken) << err.Text();
    // The cursor reads hand over what they decoded; the listings return no list.
    const bool listing = std::string(c.name).starts_with("List");
    // Two for the cursor reads, whose decoder has already acted on both documents and cannot take
    // that back; 0 for the listings, which drop their partial result. A caller of FindManyByFilter
    // or Aggregate must be ready to discard what it gathered when an error follows.
    EXPECT_EQ(decoded, listing ? 0 : 2);
  }
  // The fault was used up: the next walk sees all four.
  auto [ids, err] = repo_.ListIDs(ctx_, repository::OrgFilter(org));
  EXPECT_OK(err);
  EXPECT_EQ(ids.size(), 4u);
}

TEST_F(RepositoryTest, AggregateRunsAPipeline) {
  const bson::ObjectID org = bson::ObjectID::New();
  InsertTags({"a", "b", "c"}, org);
  InsertTags({"x"}, bson::ObjectID::New());

  std::vector<std::int64_t> counts;
  ASSERT_OK(repo_.Aggregate(
      ctx_,
      builderimp::NewPipelineImp().Match(repository::OrgFilter(org)).Count(repository::Field("n")),
      [&](const mongo::Cursor& cursor) {
        bson_iter_t it = Find(cursor.Current(), "n");
        // The count stage yields a single document with the number under "n". Reading it with the
        // converting accessor accepts a 32-bit as well as a 64-bit integer, so the check does not
        // depend on the width the server picks.
        counts.push_back(bson_iter_as_int64(&it));
        return berrors::Error();
      }));
  EXPECT_THAT(counts, ElementsAre(3));

  // A match stage with no hits leaves an empty result: success, with no call of the decoder.
  int calls = 0;
  EXPECT_OK(repo_.Aggregate(
      ctx_, builderimp::NewPipelineImp().Match(repository::OrgFilter(bson::ObjectID::New())),
      [&](const mongo::Cursor&) {
        ++calls;
        return berrors::Error();
      }));
  EXPECT_EQ(calls, 0);
}

// ---- Indexes ---------------------------------------------------------------------------------

// The index named `name` as the server lists it.
bson::Document IndexNamed(const mongo::Collection& coll, const std::string& name) {
  auto [indexes, err] = coll.ListIndexes(bctx::Background());
  EXPECT_OK(err);
  for (const bson::Document& index : indexes) {
    bson_iter_t it;
    // The type is tested before the text is read, since bson_iter_utf8 gives a null pointer for
    // other types, and that must not reach the comparison.
    if (bson_iter_init_find(&it, index.get(), "name") && BSON_ITER_HOLDS_UTF8(&it) &&
        name == bson_iter_utf8(&it, nullptr)) {
      return index;
    }
  }
  // Marks the test failed and returns an empty document, so the caller's own checks still run and
  // fail on missing keys.
  ADD_FAILURE() << "no index named " << name;
  return {};
}

// The "key" document of an index, key by key: the direction as an integer, or the type.
std::vector<std::pair<std::string, std::string>> ListedKey(bson::DocumentView index) {
  std::vector<std::pair<std::string, std::string>> out;
  bson_iter_t it = Find(index, "key");
  bson_iter_t key;
  // An index whose "key" is not a document gives an empty list, which equals none of the
  // expectations.
  if (!BSON_ITER_HOLDS_DOCUMENT(&it) || !bson_iter_recurse(&it, &key)) return out;
  while (bson_iter_next(&key)) {
    std::string value;
    // Directions are expected as 32-bit integers. A direction stored in another numeric type ends
    // in the default branch and shows up as "unexpected type" in the failure message, so a change
    // of the stored type is noticed even if the number is the same.
    switch (bson_iter_type(&key)) {
      case BSON_TYPE_INT32:
        value = std::to_string(bson_iter_int32(&key));
        break;
      case BSON_TYPE_UTF8:
        value = bson_iter_utf8(&key, nullptr);
        break;
      default:
        value = std::string("unexpected type ") + std::to_string(bson_iter_type(&key));
    }
    out.emplace_back(bson_iter_key(&key), value);
  }
  return out;
}

TEST_F(RepositoryTest, CreateIndexKeys) {
  using Keys = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    repository::Definition def;
    std::string index_name;  // as the server reports it
    Keys want;
  };
  // The given name shows the direction that was sent: 0 and 7 are both listed as "_1", so each
  // direction but -1 in these cases becomes ascending. The compound case also fixes the order of
  // the keys, on which the use of the index depends.
  const Case cases[] = {
      {"ascending",
       IndexDef({IndexKey("organizationRef", 1)}),
       "organizationRef_1",
       {{"organizationRef", "1"}}},
      {"direction 0 is ascending", IndexDef({IndexKey("zero", 0)}), "zero_1", {{"zero", "1"}}},
      {"any other direction is ascending",
       IndexDef({IndexKey("seven", 7)}),
       "seven_1",
       {{"seven", "1"}}},
      {"descending", IndexDef({IndexKey("name", -1)}), "name_-1", {{"name", "-1"}}},
      {"compound, in order",
       IndexDef({IndexKey("organizationRef", 1), IndexKey("name", -1)}),
       "organizationRef_1_name_-1",
       {{"organizationRef", "1"}, {"name", "-1"}}},
      {"named",
       IndexDef({IndexKey("color", 1)}, false, std::nullopt, "by_color"),
       "by_color",
       {{"color", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(repo_.CreateIndex(ctx_, c.def));
    const bson::Document index = IndexNamed(coll_, c.index_name);
    EXPECT_EQ(ListedKey(index), c.want);
    bson_iter_t it;
    // The option may be absent for an index that is not unique, so absence is fine and a present
    // value must be false.
    if (bson_iter_init_find(&it, index.get(), "unique")) {
      EXPECT_FALSE(bson_iter_as_bool(&it)) << "a non-unique index listed as unique";
    }
  }
  // Creating the same index again is left to the server, which accepts it.
  EXPECT_OK(repo_.CreateIndex(ctx_, cases[0].def));
}

TEST_F(RepositoryTest, CreateIndexUniqueness) {
  ASSERT_OK(repo_.CreateIndex(ctx_, IndexDef({IndexKey("name")}, true)));
  bson_iter_t unique = Find(IndexNamed(coll_, "name_1"), "unique");
  EXPECT_TRUE(bson_iter_as_bool(&unique));
  InsertTags({"same"}, bson::ObjectID::New());
  // A different organization and identifier, so the name alone collides. The index is on the name
  // by itself and therefore holds across organizations.
  model::Tag twin = NewTag("same");
  EXPECT_ERROR_IS(repo_.Insert(ctx_, twin, nullptr), berrors::ErrDataConflict);

  // Not unique: the same colour twice is fine.
  ASSERT_OK(repo_.CreateIndex(ctx_, IndexDef({IndexKey("color")}, false)));
  // The names differ because the unique index on "name" from above is still there; with equal
  // names the second insert would fail for that reason and say nothing about the colour index.
  for (const char* name : {"one", "two"}) {
    model::Tag tag = NewTag(name);
    tag.Color = "green";
    EXPECT_OK(repo_.Insert(ctx_, tag, nullptr));
  }
}

TEST_F(RepositoryTest, CreateIndexTTL) {
  SKIP_ON_DIFFERENCE(mongotest::Difference::kNoTTLIndex);
  // The expiry is given in seconds and sits on a date field, which is what the server measures the
  // age from.
  ASSERT_OK(repo_.CreateIndex(ctx_, IndexDef({IndexKey("updatedAt")}, false, 3600)));
  bson_iter_t ttl = Find(IndexNamed(coll_, "updatedAt_1"), "expireAfterSeconds");
  EXPECT_EQ(bson_iter_as_int64(&ttl), 3600);
}

TEST_F(RepositoryTest, CreateIndexTypeReplacesTheDirection) {
  SKIP_ON_DIFFERENCE(mongotest::Difference::kNoIndexTypes);
  // The direction of -1 is set to show that it is dropped: an index key holds either a direction
  // or a type, and a given type wins.
  ASSERT_OK(repo_.CreateIndex(ctx_, IndexDef({IndexKey("organizationRef", -1, "hashed")})));
  EXPECT_EQ(ListedKey(IndexNamed(coll_, "organizationRef_hashed")),
            (std::vector<std::pair<std::string, std::string>>{{"organizationRef", "hashed"}}));
}

TEST_F(RepositoryTest, CreateIndexRefusals) {
  // A definition without keys is refused here and not sent. The collection is set, so this is bad
  // input; the detached repository below gives a different error for the same definition.
  const berrors::Error no_keys = repo_.CreateIndex(ctx_, {});
  EXPECT_ERROR_IS(no_keys, berrors::ErrInvalidArg);
  EXPECT_EQ(no_keys.Text(), "invalidArgError: Index definition has no keys");

  // A key BSON cannot hold would be left out: an index on the other keys alone.
  const berrors::Error nul_key =
      repo_.CreateIndex(ctx_, IndexDef({IndexKey("name"), IndexKey(std::string("a\0b", 3))}));
  EXPECT_ERROR_IS(nul_key, berrors::ErrInvalidArg);
  EXPECT_EQ(nul_key.Text(), R"(invalidArgError: key "a\x00b" contains a NUL byte)");

  // Made without a collection. Its CreateIndex answers ErrNoData even for the empty definition,
  // which shows the order of the checks: the collection first, then the definition.
  const MongoRepository detached;
  for (const repository::Definition& def :
       {repository::Definition{}, IndexDef({IndexKey("name")})}) {
    const berrors::Error err = detached.CreateIndex(ctx_, def);
    EXPECT_ERROR_IS(err, berrors::ErrNoData);
    EXPECT_EQ(err.Text(), "noData: data collection is not set");
  }
  auto [indexes, err] = coll_.ListIndexes(ctx_);
  EXPECT_OK(err);
  EXPECT_LE(indexes.size(), 1u);  // at most the server's own "_id_"
}

// ---- Stored form -----------------------------------------------------------------------------

TEST_F(RepositoryTest, StoredTagDocument) {
  // All optional parts are set here and none in the minimal tag, so between them the two documents
  // show which keys are stored unconditionally.
  model::Tag full = NewTag("full");
  full.Description = "described";
  full.Color = "#ff0000";
  full.TypeRefs = std::vector<std::string>{"device", "user"};
  full.Archived = true;
  model::Tag minimal = NewTag("");
  ASSERT_OK(repo_.Insert(ctx_, full, nullptr));
  ASSERT_OK(repo_.Insert(ctx_, minimal, nullptr));

  const bson::Document full_raw = Raw(full.ID);
  // The order counts, not just the set of keys: whole documents are compared elsewhere in these
  // tests, and versions are computed from them. A field added to or moved within the tag has to be
  // entered here as well.
  EXPECT_THAT(KeysAndTypes(full_raw),
              ElementsAre(Pair("_id", BSON_TYPE_OID), Pair("createdAt", BSON_TYPE_DATE_TIME),
                          Pair("updatedAt", BSON_TYPE_DATE_TIME),
                          Pair("isArchived", BSON_TYPE_BOOL), Pair("permissionRef", BSON_TYPE_OID),
                          Pair("organizationRef", BSON_TYPE_OID), Pair("name", BSON_TYPE_UTF8),
                          Pair("description", BSON_TYPE_UTF8), Pair("color", BSON_TYPE_UTF8),
                          Pair("typeRefs", BSON_TYPE_ARRAY), Pair("nameFold", BSON_TYPE_UTF8)));
  bson_iter_t created = Find(full_raw, "createdAt");
  EXPECT_EQ(bson_iter_date_time(&created), full.CreatedAt.UnixMillis());
  bson_iter_t updated = Find(full_raw, "updatedAt");
  EXPECT_EQ(bson_iter_date_time(&updated), full.UpdatedAt.UnixMillis());
  bson_iter_t refs = Find(full_raw, "typeRefs");
  bson_iter_t ref;
  // The array is walked with a second iterator, as libbson keeps its elements in a nested
  // document. The check is fatal because the loop below needs that iterator to be set.
  ASSERT_TRUE(bson_iter_recurse(&refs, &ref));
  std::vector<std::string> ref_values;
  while (bson_iter_next(&ref)) {
    EXPECT_EQ(bson_iter_type(&ref), BSON_TYPE_UTF8);
    if (BSON_ITER_HOLDS_UTF8(&ref)) ref_values.emplace_back(bson_iter_utf8(&ref, nullptr));
  }
  EXPECT_THAT(ref_values, ElementsAre("device", "user"));

  const bson::Document minimal_raw = Raw(minimal.ID);
  // Unset optionals leave no key at all, while the empty name and its folded form are stored as
  // empty texts. A query for tags without a description can therefore ask whether the key exists.
  EXPECT_THAT(
      KeysAndTypes(minimal_raw),
      ElementsAre(Pair("_id", BSON_TYPE_OID), Pair("createdAt", BSON_TYPE_DATE_TIME),
                  Pair("updatedAt", BSON_TYPE_DATE_TIME), Pair("isArchived", BSON_TYPE_BOOL),
                  Pair("permissionRef", BSON_TYPE_OID), Pair("organizationRef", BSON_TYPE_OID),
                  Pair("name", BSON_TYPE_UTF8), Pair("nameFold", BSON_TYPE_UTF8)));

  // Read back: the same values, times cut to milliseconds, the shadowed parts empty.
  model::Tag read_full;
  ASSERT_OK(repo_.Get(ctx_, full.ID, read_full));
  EXPECT_EQ(read_full.Name, "full");
  EXPECT_EQ(read_full.Description, "described");
  EXPECT_EQ(read_full.Color, "#ff0000");
  EXPECT_EQ(read_full.TypeRefs, full.TypeRefs);
  EXPECT_TRUE(read_full.IsArchived());
  EXPECT_EQ(read_full.PermissionRef, full.PermissionRef);
  EXPECT_EQ(read_full.OrganizationRef, full.OrganizationRef);
  EXPECT_EQ(read_full.CreatedAt, full.CreatedAt.TruncateToMillis());
  EXPECT_TRUE(read_full.Colorable::Describable.Name.empty());
  EXPECT_FALSE(read_full.Colorable::Describable.Description.has_value());

  model::Tag read_minimal;
  ASSERT_OK(repo_.Get(ctx_, minimal.ID, read_minimal));
  EXPECT_EQ(read_minimal.Name, "");
  // Absent keys come back as unset optionals, not as empty texts, so "never given" and "given as
  // empty" stay apart over a round trip.
  EXPECT_FALSE(read_minimal.Description.has_value());
  EXPECT_FALSE(read_minimal.Color.has_value());
  EXPECT_FALSE(read_minimal.TypeRefs.has_value());
}

// ---- Derived keys ----------------------------------------------------------------------------

class DerivedKeyTest : public RepositoryTest {
 protected:
  // Puts two repositories over the same collection: `tags_` knows the derived keys and keeps them
  // in step, `repo_` does not. Using `repo_` for a write imitates a writer unaware of the folded
  // name, and using it for a read leaves the keys out of play.
  void SetUp() override {
    RepositoryTest::SetUp();
    if (HasFatalFailure()) return;
    tags_ = MongoRepository(coll_, model::Tag::DerivedKeys());
    // As the tag store has it, so that the backfill's read walks an index.
    repository::Definition org;
    org.Keys.push_back({"organizationRef", 1, ""});
    ASSERT_OK(tags_.CreateIndex(ctx_, org));
  }

  // The stored "nameFold" of a tag; nullopt when it has none.
  std::optional<std::string> StoredFold(const bson::ObjectID& id) const {
    // Tells a tag without the key (nullopt) from one whose folded name is empty. The tests need
    // the difference: the first is what a backfill looks for, the second is a valid value for a
    // tag without a name.
    const bson::Document raw = Raw(id);
    bson_iter_t it;
    if (!bson_iter_init_find(&it, raw.get(), "nameFold")) return std::nullopt;
    return std::string(bson_iter_utf8(&it, nullptr));
  }

  MongoRepository tags_;
};

// Every write of a name keeps its folded form in step: whole records carry it, a patch that
// sets, removes or renames the name away sets it; any other change of either key is refused
// before anything is sent.
TEST_F(DerivedKeyTest, PatchesKeepTheFoldedNameInStep) {
  model::Tag tag = NewTag("Ürgent");
  ASSERT_OK(tags_.Insert(ctx_, tag, nullptr));
  EXPECT_EQ(StoredFold(tag.ID), "ürgent");

  // The folded form is added to the same update as the name, so no reader can see a new name with
  // an old fold. The four ways to patch are tried in turn, each with a name whose fold differs
  // from the previous one.
  ASSERT_OK(tags_.Patch(ctx_, tag.ID, repository::Patch().Set(repository::Field("name"), "ÄBC")));
  EXPECT_EQ(StoredFold(tag.ID), "äbc");
  auto [matched, err] =
      tags_.PatchOne(ctx_, repository::IDFilter(tag.ID),
                     repository::Patch().Set(repository::Field("name"), "Mixed Case"));
  ASSERT_OK(err);
  EXPECT_TRUE(matched);
  EXPECT_EQ(StoredFold(tag.ID), "mixed case");
  auto [modified, many_err] =
      tags_.PatchMany(ctx_, repository::IDFilter(tag.ID),
                      repository::Patch().Set(repository::Field("name"), "MANY"));
  ASSERT_OK(many_err);
  EXPECT_EQ(modified, 1);
  EXPECT_EQ(StoredFold(tag.ID), "many");
  model::Tag returned;
  ASSERT_OK(tags_
                .PatchOneAndGet(ctx_, repository::IDFilter(tag.ID),
                                repository::Patch().Set(repository::Field("name"), "Returned"),
                                returned)
                .err);
  EXPECT_EQ(StoredFold(tag.ID), "returned");
  ASSERT_OK(tags_.Patch(ctx_, tag.ID, repository::Patch().Unset(repository::Field("name"))));
  // Removing the name leaves the key in place with an empty text. Were the key removed too, the
  // tag would count as missing its folded name, and a backfill would pick it up.
  EXPECT_EQ(StoredFold(tag.ID), "");
  // The rename needs a name to move, and the step before removed it.
  ASSERT_OK(tags_.Patch(ctx_, tag.ID, repository::Patch().Set(repository::Field("name"), "Back")));
  ASSERT_OK(
      tags_.Patch(ctx_, tag.ID, repository::Patch().Rename(repository::Field("name"), "old")));
  EXPECT_EQ(StoredFold(tag.ID), "");
  ASSERT_OK(tags_.Patch(ctx_, tag.ID, repository::Patch().Set(repository::Field("color"), "red")));
  EXPECT_EQ(StoredFold(tag.ID), "") << "a patch that leaves the name alone keeps the fold";

  // The state before the refused patches, together with the client's round trips. The unchanged
  // document shows that nothing was written, the unchanged count that nothing was even asked.
  const bson::Document before = Raw(tag.ID);
  const std::uint64_t trips = client().Stats().round_trips;
  // In each of these the folded name could not follow: either the key itself is changed directly,
  // or the name gets a value that is no text or is not known until the server has applied the
  // patch. A rename onto the name is of the last kind.
  for (const auto& [what, patch] : std::vector<std::pair<std::string, builderimp::patchBuilder>>{
           {"set the derived key", repository::Patch().Set(repository::Field("nameFold"), "x")},
           {"unset the derived key", repository::Patch().Unset(repository::Field("nameFold"))},
           {"below the derived key", repository::Patch().Set(repository::Field("nameFold.a"), 1)},
           {"a name that is no text", repository::Patch().Set(repository::Field("name"), 7)},
           {"below the name", repository::Patch().Set(repository::Field("name.first"), "a")},
           {"another operator", repository::Patch().Push(repository::Field("name"), "a")},
           {"rename onto the name", repository::Patch().Rename(repository::Field("old"), "name")},
           {"rename onto the key",
            repository::Patch().Rename(repository::Field("old"), "nameFold")},
       }) {
    SCOPED_TRACE(what);
    EXPECT_ERROR_IS(tags_.Patch(ctx_, tag.ID, patch), berrors::ErrInvalidArg);
    EXPECT_ERROR_IS(tags_.PatchOne(ctx_, repository::IDFilter(tag.ID), patch).err,
                    berrors::ErrInvalidArg);
    EXPECT_ERROR_IS(tags_.PatchMany(ctx_, repository::IDFilter(tag.ID), patch).err,
                    berrors::ErrInvalidArg);
    model::Tag result;
    EXPECT_ERROR_IS(tags_.PatchOneAndGet(ctx_, repository::IDFilter(tag.ID), patch, result).err,
                    berrors::ErrInvalidArg);
  }
  EXPECT_EQ(client().Stats().round_trips, trips);
  EXPECT_EQ(Raw(tag.ID), before);

  // A repository that does not know the key leaves it alone.
  ASSERT_OK(repo_.Patch(ctx_, tag.ID, repository::Patch().Set(repository::Field("name"), "Plain")));
  // The name is now "Plain" while the fold is still the empty text from the rename. This is the
  // mismatch that a plain walk passes over, since the key exists, and that a recheck finds.
  EXPECT_EQ(StoredFold(tag.ID), "");
}

// Documents stored without the folded name get it from their stored name (none: empty), once,
// without a new modification time; what is in step already is left alone.
TEST_F(DerivedKeyTest, BackfillDerivesWhatIsMissingOnce) {
  const bson::ObjectID org = bson::ObjectID::New();
  // One second after the Unix epoch. Any new stamp would be decades later, so the check below that
  // the time is unchanged cannot pass by accident.
  const bson::Time then = bson::Time::FromUnixMillis(1'000);
  struct Stored {
    bson::ObjectID id = bson::ObjectID::New();
    bson::Document doc;
  };
  // Three documents in the form they had without the folded name, the last without a name as well.
  // They are written through `coll_` because a whole record would bring the key along.
  std::vector<Stored> old(3);
  old[0].doc = bson::MakeDocument(
      {{"_id", old[0].id}, {"updatedAt", then}, {"organizationRef", org}, {"name", "Older"}});
  old[1].doc = bson::MakeDocument(
      {{"_id", old[1].id}, {"updatedAt", then}, {"organizationRef", org}, {"name", "ΣΑΣ"}});
  old[2].doc =
      bson::MakeDocument({{"_id", old[2].id}, {"updatedAt", then}, {"organizationRef", org}});
  for (const Stored& s : old) ASSERT_OK(coll_.InsertOne(ctx_, s.doc));
  model::Tag current = NewTag("Current", org);
  ASSERT_OK(tags_.Insert(ctx_, current, nullptr));
  const bson::Document current_raw = Raw(current.ID);

  auto scope = repository::Query();
  // The zero identifier sorts before all others, so this matches each tag that has an
  // organization, whichever it is. A condition on the organization is used in place of an empty
  // query so that the read can follow the index made in SetUp.
  scope.Comparison(repository::OrgField(), builder::kGte, bson::NilObjectID);
  auto [changed, err] = tags_.BackfillDerivedKeys(ctx_, scope);
  ASSERT_OK(err);
  // Three of four: the current tag has its folded name already and is not counted. The nameless
  // document does count, as it gains the key with an empty text.
  EXPECT_EQ(changed, 3);
  EXPECT_EQ(StoredFold(old[0].id), "older");
  // Both capital sigmas become the same small letter, also at the end of the word. Folding goes
  // letter by letter without regard to position, so a search text folded the same way matches in
  // the middle of a word too.
  EXPECT_EQ(StoredFold(old[1].id), "σασ");
  EXPECT_EQ(StoredFold(old[2].id), "");
  model::Tag read;
  ASSERT_OK(repo_.Get(ctx_, old[0].id, read));
  EXPECT_EQ(read.UpdatedAt, then);
  // Byte for byte the same, so the backfill did not rewrite what was in step.
  EXPECT_EQ(Raw(current.ID), current_raw);

  // The second run finds the keys it wrote and changes nothing, which makes it fine to start a
  // backfill again after an interruption.
  auto [again, again_err] = tags_.BackfillDerivedKeys(ctx_, scope);
  ASSERT_OK(again_err);
  EXPECT_EQ(again, 0);
  // A repository without derived keys has nothing to do.
  EXPECT_EQ(repo_.BackfillDerivedKeys(ctx_, scope).value, 0);
}

// A walk in steps: each step reads at most its limit in identifier order, only what lacks the
// folded name (or, rechecked, what does not match its name), says where the next one starts and
// when the walk has ended; a dry run writes nothing, and a name that is not a text is left
// alone.
TEST_F(DerivedKeyTest, DeriveKeysWalksInSteps) {
  const bson::ObjectID org = bson::ObjectID::New();
  const bson::Time then = bson::Time::FromUnixMillis(1'000);
  // The checks on `Last` below count on identifiers made one after another ascending: the five old
  // tags, then the current one, then the numbered one. Inserting in another order would change
  // what each step reads.
  std::vector<bson::ObjectID> old(5);
  for (std::size_t i = 0; i < old.size(); ++i) {
    old[i] = bson::ObjectID::New();
    ASSERT_OK(coll_.InsertOne(ctx_, bson::MakeDocument({{"_id", old[i]},
                                                        {"updatedAt", then},
                                                        {"organizationRef", org},
                                                        {"name", "Old " + std::to_string(i)}})));
  }
  model::Tag current = NewTag("Current", org);
  ASSERT_OK(tags_.Insert(ctx_, current, nullptr));
  // Not derivable: a name that is no text; not this store's: an identifier that is no ObjectId.
  const bson::ObjectID numbered = bson::ObjectID::New();
  ASSERT_OK(coll_.InsertOne(
      ctx_, bson::MakeDocument({{"_id", numbered}, {"organizationRef", org}, {"name", 7}})));
  ASSERT_OK(coll_.InsertOne(
      ctx_, bson::MakeDocument({{"_id", "by-name"}, {"organizationRef", org}, {"name", "X"}})));
  auto scope = repository::Query();
  scope.Comparison(repository::OrgField(), builder::kGte, bson::NilObjectID);

  auto [missing, count_err] = tags_.CountMissingDerivedKeys(ctx_, scope, 0);
  ASSERT_OK(count_err);
  EXPECT_EQ(missing, 7);  // the five, the numbered name and the string identifier
  // A limit above 0 caps the answer, so 1 is a cheap way to ask whether anything is missing at
  // all; 0 counts to the end, which gives the 7 above.
  EXPECT_EQ(tags_.CountMissingDerivedKeys(ctx_, scope, 1).value, 1);
  EXPECT_EQ(tags_.CountMissingDerivedKeys(ctx_, scope, 3).value, 3);

  // A limit of 4 reads the first four old tags and finds all of them outdated. A full step cannot
  // tell whether more follows, so End stays false, and `Last` names the fourth tag as the place to
  // go on from.
  repository::DeriveStep dry{.Limit = 4, .DryRun = true};
  auto [counted, dry_err] = tags_.DeriveKeys(ctx_, scope, dry);
  ASSERT_OK(dry_err);
  EXPECT_EQ(counted.Examined, 4);
  EXPECT_EQ(counted.Outdated, 4);
  EXPECT_EQ(counted.Modified, 0);
  EXPECT_EQ(counted.Last, old[3]);
  EXPECT_FALSE(counted.End);
  EXPECT_EQ(StoredFold(old[0]), std::nullopt);

  // Two at a time over six documents that lack the key and have an ObjectId: old 0 and 1, old 2
  // and 3, old 4 with the numbered one, then nothing. The current tag has its key and is not read.
  repository::DeriveStep step{.Limit = 2};
  std::vector<repository::DeriveStepResult> steps;
  for (;;) {
    auto [done, err] = tags_.DeriveKeys(ctx_, scope, step);
    ASSERT_OK(err);
    steps.push_back(done);
    if (done.End) break;
    // `Last` is where the next step starts. Without it `After` would not move and the loop would
    // read the same documents again, so a missing value ends the test here.
    ASSERT_TRUE(done.Last.has_value());
    step.After = done.Last;
    // A guard for the test itself: a walk that never reports its end would otherwise run for ever.
    // Four steps are expected, so ten leaves room.
    ASSERT_LT(steps.size(), 10u) << "the walk does not end";
  }
  // The third step read a whole limit, so only a fourth one finds that nothing is left.
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].Last, old[1]);
  EXPECT_EQ(steps[1].Last, old[3]);
  EXPECT_EQ(steps[2].Last, numbered);
  EXPECT_EQ(steps[2].Examined, 2);  // old[4], and the numbered name, which is skipped
  EXPECT_EQ(steps[2].Modified, 1);
  EXPECT_EQ(steps[2].Skipped, 1);
  EXPECT_EQ(steps[3].Examined, 0);
  EXPECT_FALSE(steps[3].Last.has_value());
  for (std::size_t i = 0; i < old.size(); ++i) {
    EXPECT_EQ(StoredFold(old[i]), "old " + std::to_string(i));
    model::Tag read;
    ASSERT_OK(repo_.Get(ctx_, old[i], read));
    EXPECT_EQ(read.UpdatedAt, then);
  }
  // The document with a text identifier is counted as missing its key but is not walked, so it
  // must still be without one. A count above zero after a finished walk can therefore be such a
  // document.
  bson::Document by_name;
  ASSERT_OK(coll_.FindOne(ctx_, bson::MakeDocument({{"_id", "by-name"}}), by_name));
  bson_iter_t it;
  EXPECT_FALSE(bson_iter_init_find(&it, by_name.get(), "nameFold"));

  // A name changed by a writer that did not know the folded name, and a folded name of
  // another type: only a recheck sees them.
  ASSERT_OK(coll_
                .UpdateOne(ctx_, bson::MakeDocument({{"_id", old[0]}}),
                           bson::MakeDocument({{"$set", bson::MakeDocument({{"name", "NEW"}})}}))
                .err);
  ASSERT_OK(coll_
                .UpdateOne(ctx_, bson::MakeDocument({{"_id", old[1]}}),
                           bson::MakeDocument({{"$set", bson::MakeDocument({{"nameFold", 5}})}}))
                .err);
  // With the default step only documents lacking the key are read. That is the numbered one; both
  // damaged tags have a key of some kind and go unseen. One document is fewer than the limit, so
  // the walk has ended.
  auto [again, again_err] = tags_.DeriveKeys(ctx_, scope, {});
  ASSERT_OK(again_err);
  EXPECT_EQ(again.Examined, 1);  // the numbered name, left alone again
  EXPECT_EQ(again.Outdated, 0);
  EXPECT_TRUE(again.End);
  // A recheck reads five old tags, the current one and the numbered one, 7 in all. Two do not
  // match their names and are rewritten, "NEW" as "new" and the number 5 as "old 1"; the numbered
  // one is skipped, and four are in step.
  auto [rechecked, recheck_err] = tags_.DeriveKeys(ctx_, scope, {.Recheck = true});
  ASSERT_OK(recheck_err);
  EXPECT_EQ(rechecked.Examined, 7);  // every tag with an identifier
  EXPECT_EQ(rechecked.Outdated, 2);
  EXPECT_EQ(rechecked.Modified, 2);
  EXPECT_EQ(rechecked.Skipped, 1);
  EXPECT_TRUE(rechecked.End);
  EXPECT_EQ(StoredFold(old[0]), "new");
  EXPECT_EQ(StoredFold(old[1]), "old 1");
  // A repeated recheck finds nothing outdated, so the values just written are the ones the
  // comparison expects.
  auto [recheck_again, recheck_again_err] = tags_.DeriveKeys(ctx_, scope, {.Recheck = true});
  ASSERT_OK(recheck_again_err);
  EXPECT_EQ(recheck_again.Outdated, 0);

  // A step over nothing ends at once; bad limits are refused before any round trip.
  auto [after_all, after_err] = tags_.DeriveKeys(ctx_, scope, {.After = numbered});
  ASSERT_OK(after_err);
  EXPECT_EQ(after_all.Examined, 0);
  EXPECT_FALSE(after_all.Last.has_value());
  EXPECT_TRUE(after_all.End);
  const std::uint64_t trips = client().Stats().round_trips;
  // Zero is refused here, although it means "no limit" for the count: a step that may read nothing
  // could never move on. One more than kMaxLimit is refused too, not cut down.
  for (const std::int64_t limit :
       {std::int64_t{0}, std::int64_t{-1}, repository::DeriveStep::kMaxLimit + 1}) {
    EXPECT_ERROR_IS(tags_.DeriveKeys(ctx_, scope, {.Limit = limit}).err, berrors::ErrInvalidArg);
  }
  EXPECT_ERROR_IS(tags_.CountMissingDerivedKeys(ctx_, scope, -1).err, berrors::ErrInvalidArg);
  // A repository without derived keys has nothing to walk or count.
  EXPECT_TRUE(repo_.DeriveKeys(ctx_, scope, {}).value.End);
  EXPECT_EQ(repo_.CountMissingDerivedKeys(ctx_, scope, 0).value, 0);
  // Covers the refused limits, the refused count and both calls on the repository without derived
  // keys. None of them reached the server.
  EXPECT_EQ(client().Stats().round_trips, trips);
}

// A step writes each document only while its name and folded name are still as read, and
// sends all of its writes as one bulk write: a failed write leaves the step's error and what it
// did.
TEST_F(DerivedKeyTest, DeriveKeysWritesOnceAStepAndFailsWhole) {
  const bson::ObjectID org = bson::ObjectID::New();
  for (int i = 0; i < 30; ++i) {
    ASSERT_OK(coll_.InsertOne(ctx_, bson::MakeDocument({{"_id", bson::ObjectID::New()},
                                                        {"organizationRef", org},
                                                        {"name", "N" + std::to_string(i)}})));
  }
  auto scope = repository::Query();
  scope.Comparison(repository::OrgField(), builder::kGte, bson::NilObjectID);
  const berrors::Error refused = berrors::Error::New("bulk write refused");
  // The fault is set on updates alone, so the step's read succeeds and its bulk write fails.
  // Setting it on reads would end the step before it had anything to write.
  mongotesting::Faults::InjectFault(client(),
                                    {.operation = mongo::Operation::kUpdate, .error = refused});
  auto [failed, err] = tags_.DeriveKeys(ctx_, scope, {.Limit = 20});
  EXPECT_EQ(err, refused);
  // The result is filled in even though there is an error: 20 documents were found outdated and
  // none was changed. A caller can report how far the step got, and can repeat it, since all 30
  // are still missing their key.
  EXPECT_EQ(failed.Outdated, 20);
  EXPECT_EQ(failed.Modified, 0);
  EXPECT_EQ(tags_.CountMissingDerivedKeys(ctx_, scope, 0).value, 30);

  const std::uint64_t trips = client().Stats().round_trips;
  auto [done, done_err] = tags_.DeriveKeys(ctx_, scope, {.Limit = 20});
  ASSERT_OK(done_err);
  EXPECT_EQ(done.Modified, 20);
  // Twenty documents cost one read and one write. One update per document would show here as 21
  // trips.
  EXPECT_EQ(client().Stats().round_trips - trips, 2u);  // the read and one bulk write
  EXPECT_EQ(tags_.CountMissingDerivedKeys(ctx_, scope, 0).value, 10);
}

// ---- Threads ---------------------------------------------------------------------------------

TEST_F(RepositoryTest, OneRepositoryServesManyThreads) {
  // Eight threads with 25 tags each make 200 documents, enough for the calls to overlap.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  const bson::ObjectID org = bson::ObjectID::New();
  // The workers only count what went wrong, and the main thread asserts once at the end. A fatal
  // assertion inside a worker would leave just that worker's function and let the test carry on.
  std::atomic<int> failures{0};
  // One list per thread, all made before the threads start. Each worker appends to its own list
  // and the outer vector is not resized meanwhile, so no lock is needed.
  std::vector<std::vector<bson::ObjectID>> inserted(kThreads);
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all workers. The
    // lists must not be read before that.
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          model::Tag tag = NewTag("t" + std::to_string(t) + "-" + std::to_string(i), org);
          model::Tag read;
          // An error converts to true when it is set, and the chain stops at the first problem: a
          // failed insert is not followed by a read with an identifier that was never stored.
          if (repo_.Insert(ctx_, tag, nullptr) || repo_.Get(ctx_, tag.ID, read) ||
              read.Name != tag.Name) {
            ++failures;
            continue;
          }
          inserted[t].push_back(tag.ID);
          // Other threads are inserting at the same moment, so the length of this list is not
          // predictable. It is checked for an error alone.
          if (auto [ids, err] = repo_.ListIDs(ctx_, repository::OrgFilter(org)); err) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count(), kThreads * kPerThread);
  std::set<bson::ObjectID> distinct;
  // A set drops repeats, so 200 entries mean that no identifier was handed out twice across the
  // threads.
  for (const auto& ids : inserted) distinct.insert(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
  auto [ids, err] = repo_.ListIDs(ctx_, repository::OrgFilter(org));
  EXPECT_OK(err);
  EXPECT_THAT(ids, UnorderedElementsAreArray(distinct.begin(), distinct.end()));
}

// ---- Call context ----------------------------------------------------------------------------

// Every operation that takes a context, run once with `ctx` against the stored tag `tag`.
struct ContextCall {
  const char* name;
  // Takes the repository and context as arguments, so the same table serves the ended and the live
  // contexts. The result of calls that return a value is cut down to its error.
  std::function<berrors::Error(const MongoRepository&, const bctx::Context&, model::Tag&)> call;
};

// The two tests below walk this list. A call may change or delete the tag it is given, and
// DeleteMany empties the collection, so an entry must not rely on what an earlier one left behind.
std::vector<ContextCall> ContextCalls() {
  const auto ok = [](const mongo::Cursor&) { return berrors::Error(); };
  return {
      {"Insert",
       [](const MongoRepository& r, const bctx::Context& ctx, model::Tag&) {
         model::Tag fresh = NewTag("fresh");
         return r.Insert(ctx, fresh, nullptr);
       }},
      {"Get",
       [](const MongoRepository& r, const bctx::Context& ctx, model::Tag& tag) {
         model::Tag read;
         return r.Get(ctx, tag.ID, read);
       }},
      {"FindOneByFilter",
       [](const MongoRepository& r, const bctx::Context& ctx, model::Tag& tag) {
         model::Tag read;
         return r.FindOneByFilter(ctx, repository::IDFilter(tag.ID), read);
       }},
      {"Update",
       [](const MongoRepository& r, const bctx::Context& ctx, model::Tag& tag) {
         model::Tag changed = tag;
         changed.Name = "changed";
         return r.Update(ctx, changed);
       }},
      {"Patch",
       [](const MongoRepository& r, const bctx::Context& ctx, model::Tag& tag) {
         return r.Patch(ctx, tag.ID, repository::Patch().Set(repository::Field("name"), "p"));
       }},
      {"PatchMany",
       [](const MongoRepository& r, const bctx::Context& ctx, model::Tag& tag) {
         return r
             .PatchMany(ctx, repository::IDFilter(tag.ID),
                        repository::Patch().Set(repository::Field("name"), "pm"))
             .err;
       }},
      {"FindManyByFilter",
       [ok](const MongoRepository& r, const bctx::Context& ctx, model::Tag& tag) {
         return r.FindManyByFilter(ctx, repository::IDFilter(tag.ID), ok);
       }},
      {"Aggregate",
       [ok](const MongoRepository& r, const bctx::Context& ctx, model::Tag& tag) {
         return r.Aggregate(ctx, builderimp::NewPipelineImp().Match(repository::IDFilter(tag.ID)),
                            ok);
       }},
      {"ListIDs", [](const MongoRepository& r, const bctx::Context& ctx,
                     model::Tag& tag) { return r.ListIDs(ctx, repository::IDFilter(tag.ID)).err; }},
      {"ListPermissionBound",
       [](const MongoRepository& r, const bctx::Context& ctx, model::Tag& tag) {
         return r.ListPermissionBound(ctx, repository::IDFilter(tag.ID)).err;
       }},
      {"Count", [](const MongoRepository& r, const bctx::Context& ctx,
                   model::Tag& tag) { return r.Count(ctx, repository::IDFilter(tag.ID)).err; }},
      {"DistinctIDs",
       [](const MongoRepository& r, const bctx::Context& ctx, model::Tag& tag) {
         return r.DistinctIDs(ctx, "permissionRef", repository::IDFilter(tag.ID)).err;
       }},
      {"CreateIndex",
       [](const MongoRepository& r, const bctx::Context& ctx, model::Tag&) {
         // The live test runs this twice on one collection. The definition is the same each time,
         // and the server accepts creating an existing index again.
         return r.CreateIndex(ctx, IndexDef({IndexKey("organizationRef"), IndexKey("_id")}));
       }},
      {"Delete", [](const MongoRepository& r, const bctx::Context& ctx,
                    model::Tag& tag) { return r.Delete(ctx, tag.ID); }},
      {"DeleteMany", [](const MongoRepository& r, const bctx::Context& ctx,
                        model::Tag&) { return r.DeleteMany(ctx, repository::Query()); }},
  };
}

TEST_F(RepositoryTest, EndedContextFailsBeforeTheCall) {
  model::Tag tag = NewTag("kept");
  ASSERT_OK(repo_.Insert(ctx_, tag, nullptr));
  const bson::Document before = Raw(tag.ID);

  auto [canceled, cancel] = bctx::WithCancel(bctx::Background());
  cancel();
  struct Ended {
    const char* name;
    bctx::Context ctx;
    const berrors::Error* want;
  };
  // Three ways for a context to have ended: a timeout that lies in the past, a deadline that has
  // passed by the time of the call, and a cancellation. The first two must give the deadline's
  // error and the last the cancellation's, so that a caller can tell a slow request from an
  // abandoned one.
  const Ended ended[] = {
      {"expired", bctx::WithTimeout(bctx::Background(), -std::chrono::seconds(1)),
       &bctx::DeadlineExceeded},
      {"deadline now", bctx::WithDeadline(bctx::Background(), bctx::Clock::now()),
       &bctx::DeadlineExceeded},
      {"cancelled", canceled, &bctx::Canceled},
  };
  for (const Ended& e : ended) {
    for (const ContextCall& c : ContextCalls()) {
      SCOPED_TRACE(std::string(e.name) + " " + c.name);
      model::Tag target = tag;
      const berrors::Error err = c.call(repo_, e.ctx, target);
      // Equality, not just the same kind: the context's error comes back as it is, without the
      // client's wording around it.
      EXPECT_EQ(err, *e.want) << err.Text();
    }
  }
  // The table includes an insert, a delete and a DeleteMany over everything. One document left,
  // unchanged, shows that none of them was carried out.
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Raw(tag.ID), before);
}

TEST_F(RepositoryTest, LiveDeadlineLetsEveryCallSucceed) {
  // A short deadline, and one too far away to be sent as the server's 32-bit maxTimeMS.
  const std::pair<const char*, bctx::Clock::duration> timeouts[] = {
      {"ten seconds", std::chrono::seconds(10)},
      {"thirty days", std::chrono::hours(24 * 30)},
  };
  // Thirty days are 2,592,000,000 milliseconds, more than the 2,147,483,647 that fit in a signed
  // 32-bit field. Such a deadline has to let the calls succeed, neither failing nor wrapping round
  // to a negative time.
  for (const auto& [label, timeout] : timeouts) {
    for (const ContextCall& c : ContextCalls()) {
      SCOPED_TRACE(std::string(label) + " " + c.name);
      // A new tag for each call, inserted under the context without a deadline, because the delete
      // entries remove what was there before and Update needs a stored record to succeed.
      model::Tag tag = NewTag("target");
      ASSERT_OK(repo_.Insert(ctx_, tag, nullptr));
      // Made right before the call, so each one gets the full time and the short deadline is not
      // used up by the entries before it.
      const bctx::Context ctx = bctx::WithTimeout(bctx::Background(), timeout);
      EXPECT_OK(c.call(repo_, ctx, tag));
    }
  }
}

}  // namespace
}  // namespace tagstore::repositoryimp
