// The tag store's writes as a service answers with them, against a real server: what each
// write returns, creates repeated under the caller's identifier, unique names, and the order in
// which a conditional archiving write judges its precondition.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/pkg/auth/testing/doubles.h"
#include "api/pkg/auth/testing/fixture.h"
#include "api/pkg/blog/observer.h"
#include "api/pkg/butil/errcode/errcode.h"
#include "api/pkg/db/internal/mongo/tagdb/db.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/db/storable/version.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/errors.h"
#include "api/pkg/testing/mongotest/identity.h"
#include "api/pkg/testing/testutil/server.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::tagdb {
namespace {

using authtest::Verdict;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using IfMatch = std::optional<storable::Version>;

// The name the server gives UniqueNameIndex().
constexpr const char* kUniqueNameIndex = "organizationRef_1_nameFold_1";

// The test servers do not promise atomic filtered updates (mongo::ServerInfo): the tests of
// what conditional writes return accept that.
Options ConditionalWritesAccepted() {
  Options options;
  options.AllowNonAtomicConditionalWrites = true;
  return options;
}

class WritesTest : public authtest::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    auto [store, err] =
        Create(ctx_, logger_, enforcer_, policies_, db_, ConditionalWritesAccepted());
    ASSERT_OK(err);
    tags_.emplace(std::move(store));
  }

  // A tag with every optional key set and a name beyond ASCII, created through `store`.
  model::Tag Full(const TagsDB& store, std::string name = "Ünïcode ✓") {
    model::Tag tag;
    tag.Name = std::move(name);
    tag.Description = "described";
    tag.Color = "teal";
    tag.TypeRefs = std::vector<std::string>{"a", "b"};
    EXPECT_OK(store.Create(ctx_, account_, org_, tag));
    return tag;
  }

  // The tag as a fresh read finds it.
  model::Tag Read(const bson::ObjectID& id) {
    model::Tag read;
    EXPECT_OK(tags_->Get(ctx_, account_, id, read));
    return read;
  }

  // The stored form of `tag`, for comparing two records field by field.
  static bson::Document Stored(const model::Tag& tag) {
    bson::Document doc;
    EXPECT_OK(tag.MarshalBSON(doc));
    return doc;
  }

  // How many tags the organization holds, as stored (a count served by its index).
  [[nodiscard]] std::int64_t CountIn(const bson::ObjectID& org) const {
    auto [n, err] =
        db_.Collection("tags").CountDocuments(ctx_, bson::MakeDocument({{"organizationRef", org}}));
    EXPECT_OK(err);
    return n;
  }

  [[nodiscard]] static std::uint64_t RoundTrips() { return client().Stats().round_trips; }

  const std::shared_ptr<blog::Observer> obs_ = std::make_shared<blog::Observer>();
  const blog::Logger logger_{obs_};
  const std::shared_ptr<authtest::ScriptedEnforcer> enforcer_ =
      std::make_shared<authtest::ScriptedEnforcer>();
  const authtest::FakePolicyDB policies_;
  const bson::ObjectID account_ = bson::ObjectID::New();
  const bson::ObjectID org_ = bson::ObjectID::New();
  std::optional<TagsDB> tags_;
};

// ---- What a write returns ------------------------------------------------------------------

// One write of the tag `before` (as last read), with or without its version as the
// precondition, that gives back the tag as it stored it.
struct ReturningWrite {
  const char* name;
  bool archivedFirst;  // the tag is archived before it is read
  std::function<berrors::Error(const TagsDB& s, const bctx::Context& ctx,
                               const bson::ObjectID& account, const bson::ObjectID& org,
                               const model::Tag& before, const IfMatch& ifMatch,
                               model::Tag& returned)>
      run;
  bool sparse = false;  // the tag has a name only: no description, colour or type references
};

std::vector<ReturningWrite> ReturningWrites() {
  using Ctx = bctx::Context;
  using ID = bson::ObjectID;
  const auto rename = [] { return repository::Patch().Set(repository::Field("name"), "Patched"); };
  return {
      {"Update", false,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const model::Tag& before,
          const IfMatch& ifMatch, model::Tag& returned) {
         returned = before;
         returned.Name = "Replaced";
         returned.Description.reset();
         return s.Update(ctx, account, returned, ifMatch);
       }},
      // A server may keep a replaced document's keys in its own order (the in-memory server
      // adds the keys a document lacked last): the version is that of the document stored.
      {"Update adding keys", false,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const model::Tag& before,
          const IfMatch& ifMatch, model::Tag& returned) {
         returned = before;
         returned.Description = "added";
         returned.Color = "added";
         return s.Update(ctx, account, returned, ifMatch);
       },
       /*sparse=*/true},
      {"Patch", false,
       [rename](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&,
                const model::Tag& before, const IfMatch& ifMatch, model::Tag& returned) {
         return s.Patch(ctx, account, before.ID, rename(), returned, ifMatch);
       }},
      {"SetArchived", false,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID& org,
          const model::Tag& before, const IfMatch& ifMatch, model::Tag& returned) {
         return s.SetArchived(ctx, account, org, before.ID, true, false, returned, ifMatch);
       }},
      {"SetArchived, already as asked", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID& org,
          const model::Tag& before, const IfMatch& ifMatch, model::Tag& returned) {
         return s.SetArchived(ctx, account, org, before.ID, true, false, returned, ifMatch);
       }},
      {"Archive", false,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const model::Tag& before,
          const IfMatch& ifMatch,
          model::Tag& returned) { return s.Archive(ctx, account, before.ID, returned, ifMatch); }},
      {"Unarchive", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const model::Tag& before,
          const IfMatch& ifMatch, model::Tag& returned) {
         return s.Unarchive(ctx, account, before.ID, returned, ifMatch);
       }},
      {"Update through Unprotected()", false,
       [](const TagsDB& s, const Ctx& ctx, const ID&, const ID&, const model::Tag& before,
          const IfMatch&, model::Tag& returned) {
         returned = before;
         returned.Color = "plain";
         return s.Unprotected().Update(ctx, returned);
       }},
  };
}

// Every write gives back the tag as it stored it, and its version is the one that the next read
// finds: Create and Update on the caller's record, the others in `result`. Each write is made
// without and with the version read as its precondition. The tag has every optional key and a
// name beyond ASCII, so that each kind of stored value passes through the server.
TEST_F(WritesTest, EveryWriteReturnsTheVersionTheNextReadFinds) {
  {
    SCOPED_TRACE("Create");
    const model::Tag created = Full(*tags_);
    ASSERT_TRUE(created.Version.IsSet());
    const model::Tag read = Read(created.ID);
    EXPECT_EQ(created.Version, read.Version);
    EXPECT_EQ(created.Version, storable::Version::Of(Raw(created.ID)));
  }
  {
    SCOPED_TRACE("Create through Unprotected()");
    model::Tag tag;
    tag.Name = "generic";
    tag.OrganizationRef = org_;
    tag.PermissionRef = policies_.BuiltInPolicy();
    ASSERT_OK(tags_->Unprotected().Create(ctx_, tag));
    EXPECT_EQ(tag.Version, Read(tag.ID).Version);
  }
  for (const ReturningWrite& write : ReturningWrites()) {
    for (const bool conditional : {false, true}) {
      SCOPED_TRACE(std::string(write.name) + (conditional ? ", with the version read" : ""));
      model::Tag created;
      if (write.sparse) {
        created.Name = "sparse";
        ASSERT_OK(tags_->Create(ctx_, account_, org_, created));
      } else {
        created = Full(*tags_);
      }
      if (write.archivedFirst) {
        ASSERT_OK(tags_->Archive(ctx_, account_, created.ID));
      }
      const model::Tag before = Read(created.ID);
      model::Tag returned;
      const IfMatch ifMatch = conditional ? IfMatch(before.Version) : std::nullopt;
      ASSERT_OK(write.run(*tags_, ctx_, account_, org_, before, ifMatch, returned));
      const model::Tag after = Read(created.ID);
      ASSERT_TRUE(returned.Version.IsSet());
      EXPECT_EQ(returned.Version, after.Version);
      EXPECT_EQ(Stored(returned), Stored(after)) << "the tag returned is the tag stored";
      // The next write can take the returned version as its precondition, with no read between.
      ASSERT_OK(tags_->Patch(ctx_, account_, created.ID,
                             repository::Patch().Set(repository::Field("color"), "next"),
                             returned.Version));
    }
  }
}

// A store over a server that does not promise to apply an update's filter and its change as
// one step refuses every conditional write, before anything is read or sent, with an error
// that names the server and the option that accepts the risk; writes without a precondition
// are made. Neither test server promises it; MongoDB does, and there the writes are made.
TEST_F(WritesTest, ConditionalWritesNeedAServerThatAppliesThemAtomically) {
  auto [server, server_err] = db_.Server(ctx_);
  ASSERT_OK(server_err);
  auto [strict, err] = Create(ctx_, logger_, enforcer_, policies_, db_);
  ASSERT_OK(err);
  for (const ReturningWrite& write : ReturningWrites()) {
    SCOPED_TRACE(write.name);
    const bool unprotected =
        std::string_view(write.name).find("Unprotected") != std::string_view::npos;
    if (unprotected) continue;  // the generic store takes no precondition
    model::Tag created = Full(strict);
    if (write.archivedFirst) {
      ASSERT_OK(strict.Archive(ctx_, account_, created.ID));
    }
    const model::Tag before = Read(created.ID);
    model::Tag returned;
    const std::uint64_t trips = RoundTrips();
    const berrors::Error refused =
        write.run(strict, ctx_, account_, org_, before, before.Version, returned);
    if (server.AtomicFilteredUpdate()) {
      EXPECT_OK(refused);
      continue;
    }
    EXPECT_ERROR_IS(refused, berrors::ErrNotImplemented);
    EXPECT_THAT(refused.Text(), HasSubstr(server.Name()));
    EXPECT_THAT(refused.Text(), HasSubstr("AllowNonAtomicConditionalWrites"));
    EXPECT_EQ(RoundTrips(), trips) << "refused before anything is sent";
    EXPECT_EQ(Read(created.ID).Version, before.Version) << "nothing written";
    EXPECT_EQ(errcode::Classify(refused), errcode::Code::kNotImplemented);
    // Without a precondition the same write is made.
    EXPECT_OK(write.run(strict, ctx_, account_, org_, before, std::nullopt, returned));
  }
}

// A patch that returns the tag costs the round trips of one that does not: the check's read
// and the write, which brings the tag back. A chain of patches, each conditioned on the
// version the one before returned, needs no read between them.
TEST_F(WritesTest, APatchReturnsTheTagInTheRoundTripsItMakesAnyway) {
  const model::Tag tag = Full(*tags_);
  const auto recolour = [](const std::string& color) {
    return repository::Patch().Set(repository::Field("color"), color);
  };
  std::uint64_t trips = RoundTrips();
  ASSERT_OK(tags_->Patch(ctx_, account_, tag.ID, recolour("plain")));
  const std::uint64_t plain = RoundTrips() - trips;

  model::Tag returned = Read(tag.ID);
  for (const std::string color : {"red", "green", "blue"}) {
    SCOPED_TRACE(color);
    trips = RoundTrips();
    model::Tag next;
    ASSERT_OK(tags_->Patch(ctx_, account_, tag.ID, recolour(color), next, returned.Version));
    EXPECT_EQ(RoundTrips() - trips, plain);
    EXPECT_EQ(next.Color, color);
    EXPECT_NE(next.Version, returned.Version);
    returned = std::move(next);
  }
  EXPECT_EQ(returned.Version, Read(tag.ID).Version);
}

// A write that fails gives nothing back: the result of a refused, stale or missing write is
// left as it was, and so is the Version of a record whose Update failed.
TEST_F(WritesTest, AFailedWriteLeavesWhatItWouldHaveReturned) {
  const model::Tag tag = Full(*tags_);
  const model::Tag read = Read(tag.ID);
  ASSERT_OK(tags_->Patch(ctx_, account_, tag.ID,
                         repository::Patch().Set(repository::Field("color"), "moved on")));
  model::Tag untouched;
  untouched.Name = "untouched";
  const bson::Document before = Stored(untouched);
  const auto expectUntouched = [&](const berrors::Error& err, const berrors::Error& want) {
    EXPECT_ERROR_IS(err, want);
    EXPECT_EQ(Stored(untouched), before);
    EXPECT_FALSE(untouched.Version.IsSet());
  };
  const auto patch = repository::Patch().Set(repository::Field("name"), "never");
  expectUntouched(tags_->Patch(ctx_, account_, tag.ID, patch, untouched, read.Version),
                  berrors::ErrPreconditionFailed);
  expectUntouched(tags_->Archive(ctx_, account_, tag.ID, untouched, read.Version),
                  berrors::ErrPreconditionFailed);
  expectUntouched(tags_->Patch(ctx_, account_, bson::ObjectID::New(), patch, untouched),
                  berrors::ErrAccessDenied);
  enforcer_->SetObject(tag.ID, Verdict::kDeny);
  expectUntouched(tags_->SetArchived(ctx_, account_, org_, tag.ID, true, false, untouched),
                  berrors::ErrAccessDenied);
  enforcer_->SetObject(tag.ID, Verdict::kAllow);
  // A change between the check and the write: the write matches nothing.
  for (const bool archive : {false, true}) {
    SCOPED_TRACE(archive ? "Archive, changed during the check" : "Patch, changed during the check");
    const model::Tag current = Read(tag.ID);
    enforcer_->SetHook([&](const authtest::EnforceCall&) {
      enforcer_->SetHook(nullptr);
      EXPECT_OK(tags_->Unprotected().Patch(
          ctx_, tag.ID, repository::Patch().Set(repository::Field("color"), "meanwhile")));
    });
    expectUntouched(archive
                        ? tags_->Archive(ctx_, account_, tag.ID, untouched, current.Version)
                        : tags_->Patch(ctx_, account_, tag.ID, patch, untouched, current.Version),
                    berrors::ErrPreconditionFailed);
    enforcer_->SetHook(nullptr);
  }

  model::Tag stale = read;
  stale.Name = "never";
  EXPECT_ERROR_IS(tags_->Update(ctx_, account_, stale, read.Version),
                  berrors::ErrPreconditionFailed);
  EXPECT_EQ(stale.Version, read.Version) << "still the version read";
}

// ---- A precondition is judged before "nothing to change" -----------------------------------

// A conditional archiving write whose version is stale is refused even when the tag is already
// in the state asked for, as HTTP judges If-Match before anything else: the caller decided on a
// tag that has changed since, and must hear of it. Nothing is written.
TEST_F(WritesTest, AStaleVersionIsRefusedEvenWhenTheFlagIsAlreadyAsAsked) {
  using Ctx = bctx::Context;
  using ID = bson::ObjectID;
  struct Case {
    const char* name;
    bool archived;  // the state the tag is in, and the one asked for
    std::function<berrors::Error(const TagsDB&, const Ctx&, const ID&, const ID&, const ID&,
                                 const IfMatch&)>
        run;
  };
  const Case cases[] = {
      {"Archive", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const ID& id,
          const IfMatch& ifMatch) { return s.Archive(ctx, account, id, ifMatch); }},
      {"Unarchive", false,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const ID& id,
          const IfMatch& ifMatch) { return s.Unarchive(ctx, account, id, ifMatch); }},
      {"SetArchived true", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID& org, const ID& id,
          const IfMatch& ifMatch) {
         return s.SetArchived(ctx, account, org, id, true, false, ifMatch);
       }},
      {"SetArchived false", false,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID& org, const ID& id,
          const IfMatch& ifMatch) {
         return s.SetArchived(ctx, account, org, id, false, false, ifMatch);
       }},
      {"Archive returning the tag", true,
       [](const TagsDB& s, const Ctx& ctx, const ID& account, const ID&, const ID& id,
          const IfMatch& ifMatch) {
         model::Tag result;
         return s.Archive(ctx, account, id, result, ifMatch);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Tag tag = Full(*tags_);
    if (c.archived) {
      ASSERT_OK(tags_->Archive(ctx_, account_, tag.ID));
    }
    const model::Tag read = Read(tag.ID);
    ASSERT_EQ(read.IsArchived(), c.archived);
    // Another writer changes the tag, not its flag.
    ASSERT_OK(tags_->Patch(ctx_, account_, tag.ID,
                           repository::Patch().Set(repository::Field("color"), "changed")));
    const bson::Document changed = Raw(tag.ID);
    const berrors::Error err = c.run(*tags_, ctx_, account_, org_, tag.ID, read.Version);
    EXPECT_ERROR_IS(err, berrors::ErrPreconditionFailed);
    EXPECT_EQ(errcode::HttpStatus(errcode::Classify(err)), 412);
    EXPECT_EQ(Raw(tag.ID), changed) << "nothing written";
    // With the version that holds, there is nothing to change, and that is success.
    EXPECT_OK(c.run(*tags_, ctx_, account_, org_, tag.ID, Read(tag.ID).Version));
    EXPECT_EQ(Raw(tag.ID), changed);
  }
}

// ---- Creates repeated under the caller's identifier ----------------------------------------

// A create repeated under the identifier the caller chose, with the same content, is what the
// first attempt stored: it succeeds without writing, says so, and gives the stored tag with its
// version, whether the repeat uses the first attempt's record or a fresh one.
TEST_F(WritesTest, ARepeatedCreateWithTheSameContentGivesTheStoredTag) {
  const bson::ObjectID id = bson::ObjectID::New();
  const auto fresh = [&] {
    model::Tag tag;
    tag.ID = id;
    tag.Name = "Once";
    tag.Description = "described";
    tag.TypeRefs = std::vector<std::string>{"a"};
    return tag;
  };
  model::Tag first = fresh();
  auth::CreateOutcome outcome = auth::CreateOutcome::kAlreadyStored;
  ASSERT_OK(tags_->Create(ctx_, account_, org_, first, outcome));
  EXPECT_EQ(outcome, auth::CreateOutcome::kInserted);
  EXPECT_FALSE(first.CreatedAt.IsZero()) << "an identifier of the caller's still gets a time";
  const bson::Document stored = Raw(id);
  const model::Tag read = Read(id);

  for (const bool sameRecord : {true, false}) {
    SCOPED_TRACE(sameRecord ? "the first attempt's record" : "a fresh record");
    model::Tag again = sameRecord ? first : fresh();
    auth::CreateOutcome repeated = auth::CreateOutcome::kInserted;
    ASSERT_OK(tags_->Create(ctx_, account_, org_, again, repeated));
    EXPECT_EQ(repeated, auth::CreateOutcome::kAlreadyStored);
    EXPECT_EQ(again.Version, read.Version);
    EXPECT_EQ(Stored(again), Stored(read)) << "the stored tag, its times included";
    EXPECT_EQ(Raw(id), stored) << "nothing written";
    EXPECT_EQ(CountIn(org_), 1);
  }
  // The form without the outcome succeeds alike.
  model::Tag plain = fresh();
  ASSERT_OK(tags_->Create(ctx_, account_, org_, plain));
  EXPECT_EQ(plain.Version, read.Version);
  EXPECT_EQ(Raw(id), stored);
}

// The same identifier with other content stays a conflict with the server's duplicate-key
// details, the caller's record keeps what it held, and the stored tag is left as it was;
// so does a tag that changed after the first attempt, even back to the caller's content in
// every field but one.
TEST_F(WritesTest, TheSameIdentifierWithOtherContentIsAConflict) {
  model::Tag first;
  first.ID = bson::ObjectID::New();
  first.Name = "Once";
  ASSERT_OK(tags_->Create(ctx_, account_, org_, first));
  struct Case {
    const char* name;
    std::function<void(model::Tag&)> change;
    bson::ObjectID org;
  };
  const bson::ObjectID otherOrg = bson::ObjectID::New();
  const Case cases[] = {
      {"another name", [](model::Tag& t) { t.Name = "Twice"; }, org_},
      {"a description added", [](model::Tag& t) { t.Description = "more"; }, org_},
      {"another organization", [](model::Tag&) {}, otherOrg},
      {"another policy", [](model::Tag& t) { t.PermissionRef = bson::ObjectID::New(); }, org_},
  };
  const bson::Document stored = Raw(first.ID);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Tag again;
    again.ID = first.ID;
    again.Name = "Once";
    c.change(again);
    const std::string name = again.Name;
    auth::CreateOutcome outcome = auth::CreateOutcome::kInserted;
    const berrors::Error err = tags_->Create(ctx_, account_, c.org, again, outcome);
    EXPECT_ERROR_IS(err, berrors::ErrDataConflict);
    EXPECT_TRUE(mongo::IsDuplicateKey(err)) << err;
    EXPECT_EQ(errcode::Classify(err), errcode::Code::kConflict);
    EXPECT_EQ(errcode::HttpStatus(errcode::Classify(err)), 409);
    EXPECT_EQ(again.Name, name) << "the caller's record keeps its content";
    EXPECT_EQ(Raw(first.ID), stored);
  }
  // Archived since the first attempt: no longer what the caller sent.
  ASSERT_OK(tags_->Archive(ctx_, account_, first.ID));
  model::Tag again;
  again.ID = first.ID;
  again.Name = "Once";
  EXPECT_ERROR_IS(tags_->Create(ctx_, account_, org_, again), berrors::ErrDataConflict);
  EXPECT_EQ(CountIn(org_), 1);
  EXPECT_EQ(CountIn(otherOrg), 0);
}

// ---- Unique names ----------------------------------------------------------------------------

class UniqueNamesTest : public WritesTest {
 protected:
  void SetUp() override {
    WritesTest::SetUp();
    if (HasFatalFailure()) return;
    Options options = ConditionalWritesAccepted();
    options.UniqueNames = true;
    auto [store, err] = Create(ctx_, logger_, enforcer_, policies_, db_, options);
    ASSERT_OK(err);
    unique_.emplace(std::move(store));
  }

  // A tag named `name` created in `org` through the store with unique names.
  berrors::Error CreateNamed(const std::string& name, const bson::ObjectID& org,
                             model::Tag* out = nullptr) {
    model::Tag tag;
    tag.Name = name;
    berrors::Error err = unique_->Create(ctx_, account_, org, tag);
    if (out != nullptr) *out = tag;
    return err;
  }

  // That `err` says that the name is taken and nothing else: no identifier, nothing of the
  // server's reply.
  static void ExpectNameTaken(const berrors::Error& err, const bson::ObjectID& holder) {
    EXPECT_ERROR_IS(err, berrors::ErrNameTaken);
    EXPECT_ERROR_IS(err, berrors::ErrDataConflict);
    EXPECT_EQ(errcode::Classify(err), errcode::Code::kConflict);
    EXPECT_EQ(mongo::AsClientError(err), nullptr) << "no server details";
    EXPECT_THAT(err.Text(), Not(HasSubstr(holder.Hex())));
  }

  std::optional<TagsDB> unique_;
};

// Names are compared folded, within an organization: "Urgent" takes "urgent" and "URGENT" in
// its organization and no other, whoever asks and whatever the identifier; an archived tag
// keeps its name. A taken name is refused before anything is written, and the error names
// nothing of the tag that holds it.
TEST_F(UniqueNamesTest, ACreateOntoATakenNameIsRefused) {
  model::Tag urgent;
  ASSERT_OK(CreateNamed("Urgent", org_, &urgent));
  for (const std::string name : {"Urgent", "urgent", "URGENT"}) {
    SCOPED_TRACE(name);
    ExpectNameTaken(CreateNamed(name, org_), urgent.ID);
  }
  // Under an identifier of the caller's choosing, too: a taken name, not a repeated create.
  model::Tag chosen;
  chosen.ID = bson::ObjectID::New();
  chosen.Name = "urgent";
  ExpectNameTaken(unique_->Create(ctx_, account_, org_, chosen), urgent.ID);
  EXPECT_EQ(CountIn(org_), 1);
  const std::vector<blog::Entry> failures = obs_->FilterMessage("Failed to create object");
  EXPECT_THAT(failures, IsEmpty()) << "a taken name is no failure of the store";

  EXPECT_OK(CreateNamed("urgent", bson::ObjectID::New())) << "another organization";
  EXPECT_OK(CreateNamed("urgent!", org_));
  model::Tag archived;
  ASSERT_OK(CreateNamed("Later", org_, &archived));
  ASSERT_OK(unique_->Archive(ctx_, account_, archived.ID));
  ExpectNameTaken(CreateNamed("later", org_), archived.ID);
  // A store made without the option shares the collection, and so its index: the server's
  // duplicate key, as such a store reports it.
  model::Tag other;
  other.Name = "LATER";
  const berrors::Error err = tags_->Create(ctx_, account_, org_, other);
  EXPECT_ERROR_IS(err, berrors::ErrDataConflict);
  EXPECT_TRUE(mongo::IsDuplicateKey(err));

  // A repeated create of the same tag is still recognised.
  model::Tag repeat;
  repeat.ID = urgent.ID;
  repeat.Name = "Urgent";
  auth::CreateOutcome outcome = auth::CreateOutcome::kInserted;
  ASSERT_OK(unique_->Create(ctx_, account_, org_, repeat, outcome));
  EXPECT_EQ(outcome, auth::CreateOutcome::kAlreadyStored);
}

// A rename onto a taken name, by any write that renames, is refused alike and writes nothing;
// a tag may change the case of its own name.
TEST_F(UniqueNamesTest, ARenameOntoATakenNameIsRefused) {
  // The server must report a unique index broken by an update as a duplicate key.
  SKIP_ON_DIFFERENCE(mongotest::Difference::kNoDuplicateKeyOnUpdate);
  model::Tag urgent;
  model::Tag later;
  ASSERT_OK(CreateNamed("Urgent", org_, &urgent));
  ASSERT_OK(CreateNamed("Later", org_, &later));
  const bson::Document stored = Raw(later.ID);
  const auto rename = [](const std::string& name) {
    return repository::Patch().Set(repository::Field("name"), name);
  };
  {
    SCOPED_TRACE("Update");
    model::Tag renamed = Read(later.ID);
    renamed.Name = "URGENT";
    ExpectNameTaken(unique_->Update(ctx_, account_, renamed), urgent.ID);
    renamed = Read(later.ID);
    renamed.Name = "urgent";
    ExpectNameTaken(unique_->Update(ctx_, account_, renamed, renamed.Version), urgent.ID);
  }
  {
    SCOPED_TRACE("Patch");
    ExpectNameTaken(unique_->Patch(ctx_, account_, later.ID, rename("urgent")), urgent.ID);
    model::Tag result;
    ExpectNameTaken(unique_->Patch(ctx_, account_, later.ID, rename("urgent"), result), urgent.ID);
    EXPECT_FALSE(result.Version.IsSet());
  }
  {
    SCOPED_TRACE("PatchMany");
    auto query = repository::OrgFilter(org_);
    query.FilterByField(repository::Field("name"), "Later");
    auto [modified, err] = unique_->PatchMany(ctx_, account_, query, rename("urgent"));
    ExpectNameTaken(err, urgent.ID);
    EXPECT_EQ(modified, 0);
  }
  EXPECT_EQ(Raw(later.ID), stored);
  EXPECT_THAT(obs_->FilterMessage("Failed to update object"), IsEmpty());
  EXPECT_THAT(obs_->FilterMessage("Failed to patch object"), IsEmpty());

  model::Tag own;
  EXPECT_OK(unique_->Patch(ctx_, account_, urgent.ID, rename("URGENT"), own));
  EXPECT_EQ(own.Name, "URGENT");
}

// Without the option, names repeat as before, and no unique index is built.
TEST_F(WritesTest, NamesRepeatWithoutTheOption) {
  model::Tag first;
  first.Name = "Urgent";
  ASSERT_OK(tags_->Create(ctx_, account_, org_, first));
  model::Tag second;
  second.Name = "urgent";
  EXPECT_OK(tags_->Create(ctx_, account_, org_, second));
  EXPECT_EQ(IndexKeys().count(kUniqueNameIndex), 0u);
}

// Set-up with unique names over a collection where organizations already hold names twice is
// refused with the counts of what is in the way, and one log entry per organization that names
// the organization and its counts, never a name; nothing is left behind, so the store without
// the option works on as before. Once the duplicates are gone, the set-up succeeds.
TEST_F(WritesTest, UniqueNamesOverDuplicatesAreRefusedAndCounted) {
  // Identifiers grow: `twice` is the last organization of the walk in organization order.
  const bson::ObjectID clean = bson::ObjectID::New();
  const bson::ObjectID twice = bson::ObjectID::New();
  std::vector<model::Tag> made;
  const auto make = [&](const bson::ObjectID& org, const std::string& name) {
    model::Tag tag;
    tag.Name = name;
    EXPECT_OK(tags_->Create(ctx_, account_, org, tag));
    made.push_back(tag);
  };
  make(org_, "Secret plan");
  make(org_, "SECRET PLAN");
  make(org_, "secret plan");
  make(twice, "Alpha");
  make(twice, "alpha");
  make(twice, "Beta");
  make(twice, "BETA");
  make(clean, "Alpha");
  make(clean, "secret plan");
  obs_->Clear();

  Options options;
  options.UniqueNames = true;
  auto [store, err] = Create(ctx_, logger_, enforcer_, policies_, db_, options);
  EXPECT_ERROR_IS(err, berrors::ErrDataConflict);
  EXPECT_EQ(store.DBImp, nullptr);
  EXPECT_THAT(err.Text(), HasSubstr("3 name(s)"));
  EXPECT_THAT(err.Text(), HasSubstr("7 tags in 2 organization(s)"));
  const std::vector<blog::Entry> entries =
      obs_->FilterMessage("Names held by more than one tag of an organization");
  ASSERT_EQ(entries.size(), 2u);
  for (const blog::Entry& entry : entries) {
    const std::string org = blog::FindField(entry, "organization_ref")->string_value();
    SCOPED_TRACE(org);
    const bool first = org == org_.Hex();
    EXPECT_TRUE(first || org == twice.Hex());
    EXPECT_EQ(blog::FindField(entry, "names")->int_value(), first ? 1 : 2);
    EXPECT_EQ(blog::FindField(entry, "tags")->int_value(), first ? 3 : 4);
  }
  for (const blog::Entry& entry : obs_->Entries()) {
    std::ostringstream text;
    for (const blog::Field& field : entry.fields) text << field << " ";
    EXPECT_THAT(text.str() + entry.message, Not(HasSubstr("ecret"))) << "no name is logged";
    EXPECT_THAT(text.str(), Not(HasSubstr(made[0].ID.Hex()))) << "no tag is named";
  }
  EXPECT_EQ(IndexKeys().count(kUniqueNameIndex), 0u) << "no index left behind";
  model::Tag more;
  more.Name = "ALPHA";
  EXPECT_OK(tags_->Create(ctx_, account_, twice, more)) << "the store without the option";

  for (const model::Tag& tag : made) {
    if (tag.Name != "Alpha" && tag.Name != "secret plan") {
      ASSERT_OK(tags_->Delete(ctx_, account_, tag.ID));
    }
  }
  ASSERT_OK(tags_->Delete(ctx_, account_, more.ID));
  auto [unique, unique_err] = Create(ctx_, logger_, enforcer_, policies_, db_, options);
  ASSERT_OK(unique_err);
  EXPECT_EQ(IndexKeys().count(kUniqueNameIndex), 1u);
}

}  // namespace
}  // namespace tagstore::tagdb
