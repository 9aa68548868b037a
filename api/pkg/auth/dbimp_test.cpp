// The protected store and its checks, against a real server with a scripted enforcer.
#include "api/pkg/auth/dbimp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/pkg/auth/testing/fixture.h"
#include "api/pkg/blog/observer.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/mongo/testing/faults.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::auth {
namespace {

using authtest::EnforcerFailure;
using authtest::Verdict;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The access-denied text for an object of the store's collection.
std::string Denied(const std::string& action, const bson::ObjectID& id) {
  // The tests compare this text in full, so a missing object and a refused one must produce the
  // same words apart from the action and the ID.
  return "accessDenied: cannot " + action + " object of type 'tags' with ID '" + id.Hex() + "'";
}

// Helpers that look behind the protected store. Read and Listed go to the wrapped store directly,
// so they add nothing to enforcer_->Calls() and work whatever verdict a test has scripted. Call
// counts in the tests rely on that.
class ProtectedStoreTest : public authtest::TagStoreTest {
 protected:
  // The stored tag, read without any check.
  [[nodiscard]] model::Tag Read(const bson::ObjectID& id) const {
    // EXPECT_OK is used because an ASSERT macro needs a void function. If the read fails, the
    // failure is recorded, the caller gets the tag in whatever state Get left it, and the test
    // goes on.
    model::Tag tag;
    EXPECT_OK(store_->Unprotected().Get(ctx_, id, tag));
    return tag;
  }

  // The identifiers that match `query`, in the server's listing order, without any check.
  [[nodiscard]] std::vector<bson::ObjectID> Listed(const builder::Query& query) const {
    // Tests script verdicts by position in this list, such as listed[1], instead of assuming that
    // the server lists tags in the order they were stored.
    auto [ids, err] = store_->DBImp->ListIDs(ctx_, query);
    EXPECT_OK(err);
    return ids;
  }

  // The single entry with `message`; fails the test if there is not exactly one.
  [[nodiscard]] blog::Entry Entry(std::string_view message) const {
    // With no match, a default entry is returned so that front() is not called on an empty vector.
    // With several, the first is returned after the failure is recorded. Callers therefore check
    // that a field was found before they dereference it.
    const auto entries = obs_->FilterMessage(message);
    EXPECT_EQ(entries.size(), 1u) << message;
    return entries.empty() ? blog::Entry{} : entries.front();
  }
};

// ---- Checks ---------------------------------------------------------------------------------

TEST_F(ProtectedStoreTest, EnforceObjectOnMissingIDIsDeniedWithoutAskingTheEnforcer) {
  // This ID was never stored, so there are no references to judge it by. The check ends in access
  // denied by itself, and the error names the ID just as a refusal would.
  const bson::ObjectID missing = bson::ObjectID::New();
  const berrors::Error err = store_->enforceObject(ctx_, ActionRead, account_, missing);
  EXPECT_ERROR_IS(err, berrors::ErrAccessDenied);
  EXPECT_EQ(err.Text(), Denied("read", missing));
  EXPECT_THAT(enforcer_->Calls(), IsEmpty());
}

// An empty listing is a success, unlike a check on one missing object, which is denied. The tag
// stored under a random organization must be left out by the filter before any decision is made,
// and the summary entry is still logged, with both counts at 0.
TEST_F(ProtectedStoreTest, ListIDsOverNothing) {
  (void)Stored(bson::ObjectID::New());  // another organization's
  auto [ids, err] = store_->ListIDs(ctx_, ActionRead, account_, repository::OrgFilter(org_));
  ASSERT_OK(err);
  EXPECT_THAT(ids, IsEmpty());
  EXPECT_THAT(enforcer_->Calls(), IsEmpty());
  const blog::Entry entry = Entry("Successfully enforced read permission on IDs");
  // FindField gives a null pointer for an absent field. The fatal assertion ends the test here,
  // before the next line dereferences it.
  ASSERT_NE(blog::FindField(entry, "fetched_count"), nullptr);
  EXPECT_EQ(blog::FindField(entry, "fetched_count")->int_value(), 0);
  EXPECT_EQ(blog::FindField(entry, "allowed_count")->int_value(), 0);
}

TEST_F(ProtectedStoreTest, ListIDsLeavesOutRefusedRecordsInListingOrder) {
  for (int i = 0; i < 3; ++i) (void)Stored(org_);
  const std::vector<bson::ObjectID> listed = Listed(repository::OrgFilter(org_));
  ASSERT_EQ(listed.size(), 3u);
  // The middle record is refused, so the result must keep a record from either side of it and
  // close the gap: listed[0], then listed[2].
  enforcer_->SetObject(listed[1], Verdict::kDeny);

  // The action is the caller's, passed on unchanged.
  auto [ids, err] = store_->ListIDs(ctx_, ActionDelete, account_, repository::OrgFilter(org_));
  ASSERT_OK(err);
  EXPECT_THAT(ids, ElementsAre(listed[0], listed[2]));

  // The refused record was asked about too: three records give three calls, in listing order. Tags
  // stored without a policy of their own are judged under the built-in one.
  const auto calls = enforcer_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].objectRef, listed[i]);
    EXPECT_EQ(calls[i].orgRef, org_);
    EXPECT_EQ(calls[i].permissionRef, policies_.BuiltInPolicy());
    EXPECT_EQ(calls[i].action, ActionDelete);
  }
  // The entry is found by its fixed text although this call checks the delete action. The action
  // really asked about is in the "action" field. Three records were fetched and two allowed.
  const blog::Entry entry = Entry("Successfully enforced read permission on IDs");
  ASSERT_NE(blog::FindField(entry, "fetched_count"), nullptr);
  EXPECT_EQ(blog::FindField(entry, "fetched_count")->int_value(), 3);
  EXPECT_EQ(blog::FindField(entry, "allowed_count")->int_value(), 2);
  EXPECT_EQ(blog::FindField(entry, "action")->string_value(), ActionDelete);
}

TEST_F(ProtectedStoreTest, ListIDsEndsAtAnEnforcerFailure) {
  for (int i = 0; i < 3; ++i) (void)Stored(org_);
  const std::vector<bson::ObjectID> listed = Listed(repository::OrgFilter(org_));
  ASSERT_EQ(listed.size(), 3u);
  // The first record is allowed before the second fails, yet the returned list must be empty: a
  // listing cut short by an enforcer error gives up what it had already accepted.
  enforcer_->SetObject(listed[1], Verdict::kFail);

  auto [ids, err] = store_->ListIDs(ctx_, ActionRead, account_, repository::OrgFilter(org_));
  EXPECT_ERROR_IS(err, EnforcerFailure());
  EXPECT_THAT(ids, IsEmpty());
  EXPECT_EQ(enforcer_->Calls().size(), 2u);  // the third record is not examined
  const blog::Entry entry = Entry("Error while enforcing read permission");
  EXPECT_EQ(entry.level, blog::Level::kError);
  // The log entry names the record at which the listing stopped.
  ASSERT_NE(blog::FindField(entry, "object_ref"), nullptr);
  EXPECT_EQ(blog::FindField(entry, "object_ref")->string_value(), listed[1].Hex());
}

// An enforcer error is a failure whatever its verdict: every check fails closed with it.
TEST_F(ProtectedStoreTest, UndecidedCheckFailsEvenWhenAllowed) {
  // This verdict pairs an error with an allowing answer. Code that looked at the answer before the
  // error would let the action through, so each route to a decision is tried: with the object in
  // hand, by ID through the member and the free function, in a listing, and inside Get.
  model::Tag tag = Stored(org_);
  enforcer_->SetObject(tag.ID, Verdict::kFailButAllow);

  EXPECT_ERROR_IS(store_->enforce(ctx_, ActionUpdate, tag, account_, tag.ID), EnforcerFailure());
  EXPECT_ERROR_IS(store_->enforceObject(ctx_, ActionUpdate, account_, tag.ID), EnforcerFailure());
  EXPECT_ERROR_IS(enforceObject(ctx_, *store_->DBImp, *enforcer_, ActionUpdate, account_, tag.ID),
                  EnforcerFailure());
  EXPECT_ERROR_IS(store_->ListIDs(ctx_, ActionRead, account_, repository::IDFilter(tag.ID)).err,
                  EnforcerFailure());
  // Get must leave its output unfilled when the check does not pass, so a caller that overlooks
  // the error does not end up holding the record.
  model::Tag result;
  EXPECT_ERROR_IS(store_->Get(ctx_, account_, tag.ID, result), EnforcerFailure());
  EXPECT_TRUE(result.ID.IsZero());
}

// ---- Create ---------------------------------------------------------------------------------

TEST_F(ProtectedStoreTest, CreateStampsReferencesAndChecksThem) {
  const bson::ObjectID own = bson::ObjectID::New();
  // A zero permission reference is replaced by the built-in policy, while a reference the object
  // already carries is kept. In both cases the check and the stored record must agree on the
  // result.
  struct Case {
    const char* name;
    bson::ObjectID carried;  // the permission reference the new object carries
    bson::ObjectID want;     // the one it is judged and stored under
  };
  const Case cases[] = {
      {"no permission reference", bson::NilObjectID, policies_.BuiltInPolicy()},
      {"own permission reference", own, own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The enforcer is shared by both rounds. Without this, the second round would count two calls
    // where one is expected.
    enforcer_->ClearCalls();
    model::Tag tag;
    tag.Name = "new";
    tag.PermissionRef = c.carried;
    tag.OrganizationRef = bson::ObjectID::New();  // replaced by the argument

    ASSERT_OK(store_->Create(ctx_, account_, org_, tag));
    // Create fills in the identifier on the caller's object. The read below depends on it, hence
    // the fatal assertion.
    ASSERT_FALSE(tag.ID.IsZero());
    const model::Tag stored = Read(tag.ID);
    EXPECT_EQ(stored.PermissionRef, c.want);
    EXPECT_EQ(stored.OrganizationRef, org_);

    // The decision is made on the stamped references, not on those passed in: the organization is
    // org_, not the random one set above. The object reference is nil, although the tag has an
    // identifier by the time Create returns.
    const auto calls = enforcer_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].permissionRef, c.want);
    EXPECT_EQ(calls[0].accountRef, account_);
    EXPECT_EQ(calls[0].orgRef, org_);
    EXPECT_EQ(calls[0].objectRef, bson::NilObjectID);
    EXPECT_EQ(calls[0].action, ActionCreate);
  }
}

TEST_F(ProtectedStoreTest, RefusedCreateStoresNothing) {
  struct Case {
    const char* name;
    Verdict verdict;
    berrors::Error want;
  };
  // A refusal becomes access denied, while an enforcer failure comes back as the enforcer's own
  // error, so callers can tell a decision from the lack of one.
  const Case cases[] = {
      {"deny", Verdict::kDeny, berrors::ErrAccessDenied},
      {"fail", Verdict::kFail, EnforcerFailure()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enforcer_->SetDefault(c.verdict);
    model::Tag tag;
    tag.Name = "refused";
    const berrors::Error err = store_->Create(ctx_, account_, org_, tag);
    EXPECT_ERROR_IS(err, c.want);
    // The text names no ID, because a refused new object has none. That is why Denied() is not
    // used here.
    if (c.verdict == Verdict::kDeny) {
      EXPECT_EQ(err.Text(), "accessDenied: cannot create object of type 'tags'");
    }
    // The caller's object keeps its zero ID, so it cannot be mistaken for a stored one. The count
    // stays at 0 through both rounds, since neither may leave a record behind.
    EXPECT_TRUE(tag.ID.IsZero());
    EXPECT_EQ(Count(), 0);
  }
}

// ---- One object: missing and refused alike ----------------------------------------------------

TEST_F(ProtectedStoreTest, MissingAndRefusedObjectsAreDeniedAlike) {
  // Counts runs of the cascade deleter. The deleter reports success, so a cascade started before
  // its check would show up in this count and not in the returned error.
  int cascades = 0;
  store_->DBImp->SetDeleter([&](const bctx::Context&, const bson::ObjectID&) {
    ++cascades;
    return berrors::Error();
  });
  model::Tag result;  // Get's output: must stay as it is
  result.Name = "untouched";

  // The action is the one the denial text must name, which can differ from the operation's name:
  // Patch is judged as update, and DeleteCascadeAuth as delete.
  struct Op {
    const char* name;
    model::Action action;
    std::function<berrors::Error(const bson::ObjectID&)> run;
  };
  const Op ops[] = {
      {"Get", ActionRead,
       [&](const bson::ObjectID& id) { return store_->Get(ctx_, account_, id, result); }},
      {"Update", ActionUpdate,
       [&](const bson::ObjectID& id) {
         // The tag carries the same references that Stored(org_) gives. In the refused round this
         // update is therefore no move, and a single decision is expected.
         model::Tag tag;
         tag.ID = id;
         tag.Name = "changed";
         tag.OrganizationRef = org_;
         tag.PermissionRef = policies_.BuiltInPolicy();
         return store_->Update(ctx_, account_, tag);
       }},
      {"Patch", ActionUpdate,
       [&](const bson::ObjectID& id) {
         return store_->Patch(ctx_, account_, id,
                              repository::Patch().Set(repository::Field("name"), "changed"));
       }},
      {"Delete", ActionDelete,
       [&](const bson::ObjectID& id) { return store_->Delete(ctx_, account_, id); }},
      {"DeleteCascadeAuth", ActionDelete,
       [&](const bson::ObjectID& id) { return store_->DeleteCascadeAuth(ctx_, account_, id); }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    {
      // The error has the same form as a refusal, so the caller cannot learn from it whether the
      // object exists. The calls are cleared first because the previous operation's refused round
      // left one behind.
      SCOPED_TRACE("missing");
      enforcer_->ClearCalls();
      const bson::ObjectID missing = bson::ObjectID::New();
      const berrors::Error err = op.run(missing);
      EXPECT_ERROR_IS(err, berrors::ErrAccessDenied);
      EXPECT_EQ(err.Text(), Denied(op.action, missing));
      EXPECT_THAT(enforcer_->Calls(), IsEmpty());
    }
    {
      SCOPED_TRACE("refused");
      // The call count at the end of this block starts from the empty list that the missing block
      // checked, so the two blocks must stay in this order, or this one needs its own ClearCalls.
      const model::Tag tag = Stored(org_);
      const bson::Document before = Raw(tag.ID);
      enforcer_->SetObject(tag.ID, Verdict::kDeny);
      const berrors::Error err = op.run(tag.ID);
      EXPECT_ERROR_IS(err, berrors::ErrAccessDenied);
      EXPECT_EQ(err.Text(), Denied(op.action, tag.ID));
      EXPECT_EQ(Raw(tag.ID), before);
      EXPECT_EQ(enforcer_->Calls().size(), 1u);
    }
  }
  // Both Get runs, missing and refused, wrote to this same object, and neither may have changed
  // it.
  EXPECT_EQ(result.Name, "untouched");
  EXPECT_TRUE(result.ID.IsZero());
  EXPECT_EQ(cascades, 0);
}

// With a zero ID the denial leaves out the "with ID" part instead of printing zeros, so the
// expected text is spelled out. The count shows that Update does not insert an object it cannot
// find.
TEST_F(ProtectedStoreTest, UpdateOfObjectWithoutIDNamesNoID) {
  model::Tag tag;
  tag.Name = "no id";
  tag.OrganizationRef = org_;
  const berrors::Error err = store_->Update(ctx_, account_, tag);
  EXPECT_ERROR_IS(err, berrors::ErrAccessDenied);
  EXPECT_EQ(err.Text(), "accessDenied: cannot update object of type 'tags'");
  EXPECT_EQ(Count(), 0);
}

// ---- PatchMany --------------------------------------------------------------------------------

TEST_F(ProtectedStoreTest, PatchManyWithNothingAllowedWritesNothing) {
  // A tag outside the queried organizations. It would reveal a patch that, having no allowed
  // identifiers to name, was applied without any restriction.
  const model::Tag other = Stored(bson::ObjectID::New(), "other organization");
  struct Case {
    const char* name;
    int stored;  // tags stored in the queried organization
    Verdict verdict;
  };
  // Neither case is an error. Objects refused where they stand are skipped, so a patch that ends
  // up with no objects reports success and a count of 0.
  const Case cases[] = {
      {"no match", 0, Verdict::kAllow},
      {"all refused", 2, Verdict::kDeny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new organization per round keeps tags stored in an earlier round out of this round's
    // query.
    const bson::ObjectID org = bson::ObjectID::New();
    std::vector<bson::ObjectID> ids;
    ids.reserve(static_cast<std::size_t>(c.stored));
    for (int i = 0; i < c.stored; ++i) ids.push_back(Stored(org).ID);
    // Snapshots of the raw documents are compared afterwards, so a change to any field shows, such
    // as a refreshed "updatedAt", and not just a changed name.
    std::vector<bson::Document> before;
    before.reserve(ids.size());
    for (const auto& id : ids) before.push_back(Raw(id));
    enforcer_->SetDefault(c.verdict);

    auto query = repository::OrgFilter(org);
    auto [n, err] = store_->PatchMany(ctx_, account_, query,
                                      repository::Patch().Set(repository::Field("name"), "x"));
    EXPECT_OK(err);
    EXPECT_EQ(n, 0);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(Raw(ids[i]), before[i]);
    // No update request was made at all.
    EXPECT_THAT(obs_->FilterMessage("Successfully patched many objects"), IsEmpty());
    EXPECT_THAT(obs_->FilterMessage("Failed to patch many objects"), IsEmpty());
  }
  EXPECT_EQ(Read(other.ID).Name, "other organization");
}

TEST_F(ProtectedStoreTest, PatchManyModifiesOnlyAllowedObjects) {
  for (int i = 0; i < 3; ++i) (void)Stored(org_, "before");
  // It has the same name as the others but another organization, so it stays "before" only if the
  // caller's own filter still applies beside the allowed identifiers.
  const model::Tag other = Stored(bson::ObjectID::New(), "before");
  const std::vector<bson::ObjectID> listed = Listed(repository::OrgFilter(org_));
  ASSERT_EQ(listed.size(), 3u);
  enforcer_->SetObject(listed[1], Verdict::kDeny);

  auto query = repository::OrgFilter(org_);
  auto [n, err] = store_->PatchMany(ctx_, account_, query,
                                    repository::Patch().Set(repository::Field("name"), "after"));
  ASSERT_OK(err);
  // Two of three are modified and the call succeeds: an object refused under its current
  // references is passed over. Refusal under new references is treated differently and stops the
  // whole call, as PatchManyMovesAllOrNothing checks.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(Read(listed[0]).Name, "after");
  EXPECT_EQ(Read(listed[1]).Name, "before");
  EXPECT_EQ(Read(listed[2]).Name, "after");
  EXPECT_EQ(Read(other.ID).Name, "before");
}

// ---- Writes restate what was checked ------------------------------------------------------------

// What happens to an object while the enforcer decides about it (the enforcer's hook runs
// inside the decision), through the raw collection.
struct Change {
  // Only used to label the trace of a failing round.
  const char* name;
  // The update applied to the object; empty: the object is deleted.
  std::function<bson::Document()> update;
};

// The nullptr gives an empty std::function, which tests false and so selects deletion. The two
// moves each change a single reference: a write that restated only the organization would still
// hit an object moved to another policy, and the other way round. Each update is a function, so a
// new random target is made whenever it is applied.
std::vector<Change> Changes() {
  return {
      {"deleted", nullptr},
      {"moved to another organization",
       [] {
         return bson::MakeDocument(
             {{"$set", bson::MakeDocument({{"organizationRef", bson::ObjectID::New()}})}});
       }},
      {"moved under another policy",
       [] {
         return bson::MakeDocument(
             {{"$set", bson::MakeDocument({{"permissionRef", bson::ObjectID::New()}})}});
       }},
  };
}

// Plays the part of a concurrent writer without threads: the change runs synchronously inside the
// decision, so it falls between the store's read and its write on each run, with no dependence on
// timing.
class RaceTest : public ProtectedStoreTest {
 protected:
  // Applies `change` to the object being decided on, during the next decision only, and
  // keeps the object as it then stands in `changed_`.
  void OnNextDecision(const Change& change) {
    // The change is captured by value because the hook runs after this function has returned, when
    // the reference parameter may no longer be valid.
    enforcer_->SetHook([this, change](const authtest::EnforceCall& call) {
      enforcer_->SetHook(nullptr);
      const mongo::Collection tags = db_.Collection("tags");
      const bson::Document id = bson::MakeDocument({{"_id", call.objectRef}});
      EXPECT_OK(change.update ? tags.UpdateOne(ctx_, id, change.update()).err
                              : tags.DeleteOne(ctx_, id).err);
      // Taken right after the change, so a later difference must come from the store's write. For
      // a deleted object this is an empty document, and the comparison then shows that the write
      // did not bring it back.
      changed_ = Raw(call.objectRef);
    });
  }

  // The raw object as the scripted change left it, which is what the database must still hold
  // after the store's write.
  bson::Document changed_;
};

// A write whose object was deleted or moved after its check matches nothing: it is refused
// with the access-denied error, logged as the operation's failure, and writes nothing. An
// object that still carries the checked references (the sibling) is not written either.
TEST_F(RaceTest, SingleWritesRefuseAnObjectChangedDuringTheCheck) {
  struct Op {
    const char* name;
    model::Action action;
    const char* failure;
    const char* success;
    std::function<berrors::Error(const model::Tag&)> run;
  };
  const Op ops[] = {
      {"Update", ActionUpdate, "Failed to update object", "Successfully updated object",
       [&](const model::Tag& tag) {
         // The copy keeps the references the tag was stored with. To Update this is no move, so
         // the mismatch with the stored document comes from the scripted change alone.
         model::Tag changed = tag;
         changed.Name = "written";
         return store_->Update(ctx_, account_, changed);
       }},
      {"Patch", ActionUpdate, "Failed to patch object", "Successfully patched object",
       [&](const model::Tag& tag) {
         return store_->Patch(ctx_, account_, tag.ID,
                              repository::Patch().Set(repository::Field("name"), "written"));
       }},
      {"Delete", ActionDelete, "Failed to delete object", "Successfully deleted object",
       [&](const model::Tag& tag) { return store_->Delete(ctx_, account_, tag.ID); }},
  };
  for (const Op& op : ops) {
    for (const Change& change : Changes()) {
      SCOPED_TRACE(std::string(op.name) + ", " + change.name);
      // It shares the target's organization and policy. A write that matched on references and
      // lost the identifier would hit it.
      const model::Tag sibling = Stored(org_, "sibling");
      const bson::Document siblingBefore = Raw(sibling.ID);
      const model::Tag tag = Stored(org_, "target");
      OnNextDecision(change);

      // The decision itself allows the action; the refusal comes from the write finding no
      // matching object. The caller sees the same text as for a refused check.
      const berrors::Error err = op.run(tag);
      EXPECT_ERROR_IS(err, berrors::ErrAccessDenied);
      EXPECT_EQ(err.Text(), Denied(op.action, tag.ID));
      EXPECT_EQ(Raw(tag.ID), changed_);
      EXPECT_EQ(Raw(sibling.ID), siblingBefore);
      const blog::Entry entry = Entry(op.failure);
      EXPECT_EQ(entry.level, blog::Level::kError);
      ASSERT_NE(blog::FindField(entry, "error"), nullptr);
      // The log entry must carry the very error the caller receives, so the two can be matched.
      EXPECT_EQ(blog::FindField(entry, "error")->error_value(), err);
      EXPECT_THAT(obs_->FilterMessage(op.success), IsEmpty());
      // Empties the collection, so the next round does not meet this round's sibling or its moved
      // target.
      ASSERT_OK(store_->Unprotected().DeleteMany(ctx_, repository::Query()));
    }
  }
}

// PatchMany writes only the objects that still carry the references they were checked under.
// The caller's query carries the restated checks afterwards: one alternative per pair of
// references, in listing order.
TEST_F(RaceTest, PatchManyLeavesObjectsChangedDuringTheCheck) {
  const bson::ObjectID otherPolicy = bson::ObjectID::New();
  for (const Change& change : Changes()) {
    SCOPED_TRACE(change.name);
    std::vector<model::Tag> tags;
    tags.reserve(4);
    for (int i = 0; i < 4; ++i) {
      // Tags 0 and 2 get the built-in policy, since a nil reference stands for it, and tags 1 and
      // 3 get the other one. All share one organization, which makes two distinct pairs of
      // references and so two alternatives in the final filter.
      tags.push_back(Stored(org_, "before", i % 2 == 0 ? bson::NilObjectID : otherPolicy));
    }
    std::vector<bson::ObjectID> listed = Listed(repository::OrgFilter(org_));
    ASSERT_EQ(listed.size(), 4u);
    // The first decision changes the object that is decided on last.
    const bson::ObjectID victim = listed.back();
    enforcer_->SetHook([&](const authtest::EnforceCall&) {
      enforcer_->SetHook(nullptr);
      const mongo::Collection coll = db_.Collection("tags");
      const bson::Document id = bson::MakeDocument({{"_id", victim}});
      EXPECT_OK(change.update ? coll.UpdateOne(ctx_, id, change.update()).err
                              : coll.DeleteOne(ctx_, id).err);
      changed_ = Raw(victim);
    });

    auto query = repository::OrgFilter(org_);
    auto [n, err] = store_->PatchMany(ctx_, account_, query,
                                      repository::Patch().Set(repository::Field("name"), "after"));
    ASSERT_OK(err);
    // Four objects were allowed and three still matched. Unlike the single-object writes,
    // PatchMany reports no error for the one that moved or vanished; the lower count is the only
    // sign.
    EXPECT_EQ(n, 3);
    for (const bson::ObjectID& id : listed) {
      if (id == victim) {
        EXPECT_EQ(Raw(id), changed_);
      } else {
        EXPECT_EQ(Read(id).Name, "after");
      }
    }

    // The request's filter: the caller's condition AND the checked references, one
    // alternative per policy in the order the policies were first listed, each with its
    // identifiers in listing order.
    std::vector<bson::ObjectID> policies;
    // A map iterates in key order, so the separate vector keeps the order in which policies first
    // appear. If the listing alternates between policies A and B, the vector is A, B, and the map
    // holds records 0 and 2 for A and 1 and 3 for B.
    std::map<bson::ObjectID, bson::Value::Array> idsOf;
    for (const bson::ObjectID& id : listed) {
      // The references come from the tags as they were stored, before the scripted change. The
      // victim is therefore part of the expected filter, under its old policy, and it is the
      // server that finds it no longer matches.
      const auto tag =
          std::find_if(tags.begin(), tags.end(), [&](const model::Tag& t) { return t.ID == id; });
      // This test must come before the next line, because operator[] inserts the key and the
      // policy would then look as if it had been seen.
      if (!idsOf.contains(tag->PermissionRef)) policies.push_back(tag->PermissionRef);
      idsOf[tag->PermissionRef].emplace_back(id);
    }
    std::vector<bson::Value> alternatives;
    alternatives.reserve(policies.size());
    for (const bson::ObjectID& policy : policies) {
      alternatives.emplace_back(
          bson::MakeDocument({{"_id", bson::MakeDocument({{"$in", idsOf[policy]}})},
                              {"permissionRef", policy},
                              {"organizationRef", org_}}));
    }
    // The caller's condition stays at the top level, and the store's part is added beside it under
    // "$and", so it can only narrow the query.
    const bson::Document want = bson::MakeDocument(
        {{"organizationRef", org_},
         {"$and", bson::Value::Array{bson::MakeDocument({{"$or", std::move(alternatives)}})}}});
    // PatchMany adds its condition to the caller's own query object. A caller that uses the query
    // again gets the narrowed filter, not the one it first built.
    EXPECT_EQ(query.BuildQuery(), want) << query.BuildQuery().RelaxedJSON();
    ASSERT_OK(store_->Unprotected().DeleteMany(ctx_, repository::Query()));
  }
}

// Get reads the object once, whole, and is judged by the references that read found; the
// single-object writes check a projected record. No read follows any decision: the hook arms a
// fault on the next cursor while the enforcer decides, and it is still armed afterwards.
TEST_F(ProtectedStoreTest, SingleObjectOperationsReadOnce) {
  const model::Tag tag = Stored(org_, "once");
  // An error of its own, so the listing at the end of each round can recognize exactly this fault
  // and not some other failure.
  const berrors::Error probe = berrors::Error::New("read probe");
  // The fault strikes the next cursor before it yields a document. It is set during the decision,
  // so the read that comes before the check is unaffected and only a later one would run into it.
  const auto arm = [&] {
    enforcer_->SetHook([&](const authtest::EnforceCall&) {
      mongotesting::Faults::InjectCursorFault(client(), {.after_documents = 0, .error = probe});
    });
  };
  struct Op {
    const char* name;
    std::function<berrors::Error()> run;
  };
  model::Tag got;
  // Delete has to come last, because the other operations need the tag to exist.
  const Op ops[] = {
      {"Get", [&] { return store_->Get(ctx_, account_, tag.ID, got); }},
      {"Update",
       [&] {
         model::Tag changed = Read(tag.ID);
         arm();
         changed.Name = "updated";
         return store_->Update(ctx_, account_, changed);
       }},
      {"Patch",
       [&] {
         return store_->Patch(ctx_, account_, tag.ID,
                              repository::Patch().Set(repository::Field("name"), "patched"));
       }},
      {"Delete", [&] { return store_->Delete(ctx_, account_, tag.ID); }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    arm();
    enforcer_->ClearCalls();
    EXPECT_OK(op.run());
    enforcer_->SetHook(nullptr);
    EXPECT_EQ(enforcer_->Calls().size(), 1u);
    // This listing is the detector. If the operation had read again after the decision, that read
    // would have used up the fault and the listing would succeed. Getting the probe back also
    // clears the fault, so the next round's Read can work.
    auto [ids, err] = store_->DBImp->ListIDs(ctx_, repository::Query());
    EXPECT_EQ(err, probe) << "a read followed the decision";
  }
  EXPECT_EQ(got.Name, "once");
  EXPECT_EQ(got.OrganizationRef, org_);
  EXPECT_TRUE(Raw(tag.ID).empty());
}

// A stored object whose references can be read but whose whole record cannot: Get's check
// passes and the decoding error comes back after "Failed to get object", with `result`
// untouched, as when the object was read apart from the check.
TEST_F(ProtectedStoreTest, GetOfAnUndecodableObject) {
  // The document goes in through the raw collection because the model's name is text and could not
  // carry the number 42. Both references are well formed, so the check has all it needs.
  const bson::ObjectID id = bson::ObjectID::New();
  ASSERT_OK(db_.Collection("tags").InsertOne(
      ctx_, bson::MakeDocument({{"_id", id},
                                {"permissionRef", policies_.BuiltInPolicy()},
                                {"organizationRef", org_},
                                {"name", 42}})));
  model::Tag result;
  result.Name = "untouched";
  const berrors::Error err = store_->Get(ctx_, account_, id, result);
  ASSERT_TRUE(err);
  // The check has passed, so the caller is entitled to the real cause. Reporting access denied
  // here would hide a damaged record behind a permission problem.
  EXPECT_FALSE(berrors::Is(err, berrors::ErrAccessDenied)) << err.Text();
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("name"));
  EXPECT_EQ(result.Name, "untouched");
  EXPECT_EQ(Entry("Failed to get object").level, blog::Level::kError);
  const auto calls = enforcer_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].permissionRef, policies_.BuiltInPolicy());
  EXPECT_EQ(calls[0].orgRef, org_);
}

// Every write stamps "updatedAt": the stored value is strictly later than before the call.
TEST_F(ProtectedStoreTest, WritesRefreshUpdatedAt) {
  struct Op {
    const char* name;
    std::function<berrors::Error(const bson::ObjectID&)> run;
  };
  const Op ops[] = {
      {"Update",
       [&](const bson::ObjectID& id) {
         // The tag read here carries its old "updatedAt" back into Update, which must replace that
         // value and not store it again.
         model::Tag tag = Read(id);
         tag.Name = "updated";
         return store_->Update(ctx_, account_, tag);
       }},
      {"Patch",
       [&](const bson::ObjectID& id) {
         return store_->Patch(ctx_, account_, id,
                              repository::Patch().Set(repository::Field("name"), "patched"));
       }},
      {"PatchMany",
       [&](const bson::ObjectID& id) {
         // The query names one tag, so a count of 1 shows that the patch reached it before the
         // time is compared.
         auto query = repository::IDFilter(id);
         auto [n, err] = store_->PatchMany(
             ctx_, account_, query, repository::Patch().Set(repository::Field("name"), "many"));
         EXPECT_EQ(n, 1);
         return err;
       }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    const model::Tag tag = Stored(org_);
    // The time is read back from the server instead of taken from the tag. BSON dates hold whole
    // milliseconds, so both sides of the comparison have the same precision. A write within the
    // same millisecond would compare equal and fail the strict test, hence the pause.
    const bson::Time before = Read(tag.ID).UpdatedAt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // past the stored millisecond
    ASSERT_OK(op.run(tag.ID));
    EXPECT_GT(Read(tag.ID).UpdatedAt, before);
  }
}

// ---- Cascade, creation, unprotected access -----------------------------------------------------

TEST_F(ProtectedStoreTest, DeleteCascadeWithoutDeleterIsNotImplemented) {
  // The action is allowed, but no deleter has been set. The call must stop before it removes the
  // object itself, since dependents would otherwise be left behind.
  const model::Tag tag = Stored(org_);
  EXPECT_ERROR_IS(store_->DeleteCascadeAuth(ctx_, account_, tag.ID), berrors::ErrNotImlemented);
  EXPECT_FALSE(Raw(tag.ID).empty());
  EXPECT_EQ(Entry("Failed to delete dependent object").level, blog::Level::kWarn);
}

// Starts from the plain server fixture, because these tests call CreateDBImp themselves with a
// policy store of their choosing and look at what it leaves in the database.
class CreateDBImpTest : public authtest::ServerTest {
 protected:
  const std::shared_ptr<blog::Observer> obs_ = std::make_shared<blog::Observer>();
  const std::shared_ptr<authtest::ScriptedEnforcer> enforcer_ =
      std::make_shared<authtest::ScriptedEnforcer>();
};

TEST_F(CreateDBImpTest, FailingPolicyStoreGivesNoStoreAndNoIndex) {
  const berrors::Error down = berrors::Error::New("policy store down");
  // This policy store has a usable built-in policy and an error at once. The error must win, as it
  // does with the enforcer.
  const authtest::FakePolicyDB policies(bson::ObjectID::New(), down);
  auto [store, err] =
      CreateDBImp<model::Tag>(ctx_, blog::Logger(obs_), policies, enforcer_, "tags", db_);
  EXPECT_ERROR_IS(err, down);
  // On failure the returned store has a null DBImp, so callers must look at the error before they
  // use it.
  EXPECT_EQ(store.DBImp, nullptr);
  EXPECT_THAT(policies.Asked(), ElementsAre("tags"));
  // The policy is looked up before the index is built, so a failed start leaves no index behind.
  EXPECT_THAT(IndexKeys("tags"), IsEmpty());
  const auto entries = obs_->FilterMessage("Failed to fetch policy description");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, blog::Level::kWarn);
  // This failure is logged under "protected", whereas a finished store logs under
  // "protected.tags". The collection has to be read from the "resource_type" field.
  EXPECT_EQ(entries[0].logger, "protected");
  EXPECT_EQ(blog::FindField(entries[0], "resource_type")->string_value(), "tags");
}

TEST_F(CreateDBImpTest, StoreTakesBuiltInPolicyAndIndexesOrganization) {
  const authtest::FakePolicyDB policies;
  auto [store, err] =
      CreateDBImp<model::Tag>(ctx_, blog::Logger(obs_), policies, enforcer_, "tags", db_);
  ASSERT_OK(err);
  ASSERT_NE(store.DBImp, nullptr);
  EXPECT_EQ(store.PermissionRef, policies.BuiltInPolicy());
  EXPECT_EQ(store.Collection, "tags");
  EXPECT_EQ(store.DBImp->Logger.Name(), "protected.tags");
  const auto indexes = IndexKeys("tags");
  // The key is the name MongoDB gives an ascending index by default, the field followed by its
  // direction. The assertion comes first because at() throws when the key is absent.
  ASSERT_TRUE(indexes.contains("organizationRef_1"));
  EXPECT_EQ(indexes.at("organizationRef_1"), R"({ "organizationRef" : 1 })");
}

TEST_F(ProtectedStoreTest, UnprotectedNeverAsksTheEnforcer) {
  // If any call below consulted the enforcer, it would come back with an error, and the empty call
  // list at the end confirms it a second way.
  enforcer_->SetDefault(Verdict::kFail);
  const dbtemplate::DB<model::Tag>& db = store_->Unprotected();
  model::Tag tag;
  tag.Name = "plain";
  tag.OrganizationRef = org_;
  ASSERT_OK(db.Create(ctx_, tag));
  model::Tag read;
  ASSERT_OK(db.Get(ctx_, tag.ID, read));
  EXPECT_EQ(read.Name, "plain");
  read.Name = "replaced";
  ASSERT_OK(db.Update(ctx_, read));
  // Runs after the full update and touches only the color. The stored name must still be
  // "replaced", which shows that a patch leaves other fields alone.
  ASSERT_OK(db.Patch(ctx_, tag.ID, repository::Patch().Set(repository::Field("color"), "#fff")));
  const model::Tag stored = Read(tag.ID);
  EXPECT_EQ(stored.Name, "replaced");
  EXPECT_EQ(stored.Color, std::optional<std::string>("#fff"));
  ASSERT_OK(db.Delete(ctx_, tag.ID));
  EXPECT_TRUE(Raw(tag.ID).empty());
  EXPECT_THAT(enforcer_->Calls(), IsEmpty());
}

// ---- No tenant escape -------------------------------------------------------------------------

enum class Op { kUpdate, kPatch, kPatchMany };
// Which of the two references a move changes; the other one stays as stored.
enum class Key { kOrganization, kPermission };

const char* OpName(Op op) {
  // There is no default case, so a compiler can warn when an operation is added without a name.
  // The return after the switch covers values outside the enumeration.
  switch (op) {
    case Op::kUpdate:
      return "Update";
    case Op::kPatch:
      return "Patch";
    case Op::kPatchMany:
      return "PatchMany";
  }
  return "";
}

// Moving an object into another organization or under another policy needs "update" under the
// new references too; otherwise nothing is written.
TEST_F(ProtectedStoreTest, MoveNeedsUpdateUnderTheNewReferences) {
  // Three operations, two references and three verdicts make 18 rounds, each with its own tag and
  // organization, so PatchMany's organization filter matches just the tag of its round.
  for (Op op : {Op::kUpdate, Op::kPatch, Op::kPatchMany}) {
    for (Key key : {Key::kOrganization, Key::kPermission}) {
      for (Verdict verdict : {Verdict::kAllow, Verdict::kDeny, Verdict::kFail}) {
        const char* keyName = key == Key::kOrganization ? "organizationRef" : "permissionRef";
        SCOPED_TRACE(std::string(OpName(op)) + " " + keyName + " verdict " +
                     std::to_string(static_cast<int>(verdict)));
        const bson::ObjectID org = bson::ObjectID::New();
        const model::Tag tag = Stored(org, "movable");
        const bson::Document before = Raw(tag.ID);
        const bson::ObjectID target = bson::ObjectID::New();
        // One reference goes to the target and the other keeps its value. The verdict is scripted
        // for that new pair alone, so the object's present place stays allowed and the outcome
        // depends on the destination. For an organization move the pair is the tag's policy with
        // the target organization.
        const bson::ObjectID newPerm = key == Key::kPermission ? target : tag.PermissionRef;
        const bson::ObjectID newOrg = key == Key::kOrganization ? target : org;
        enforcer_->SetScope(newPerm, newOrg, verdict);

        berrors::Error err;
        auto patch = repository::Patch().Set(repository::Field(keyName), target);
        switch (op) {
          case Op::kUpdate: {
            // Update expresses the move by the references in the object it is given, while Patch
            // and PatchMany use the $set built above.
            model::Tag moved = tag;
            moved.PermissionRef = newPerm;
            moved.OrganizationRef = newOrg;
            err = store_->Update(ctx_, account_, moved);
            break;
          }
          case Op::kPatch:
            err = store_->Patch(ctx_, account_, tag.ID, patch);
            break;
          case Op::kPatchMany: {
            auto query = repository::OrgFilter(org);
            auto result = store_->PatchMany(ctx_, account_, query, patch);
            err = result.err;
            // The count is checked only on success; a refused move is expected to return an error.
            if (!err) {
              EXPECT_EQ(result.value, 1);
            }
            break;
          }
        }

        if (verdict == Verdict::kAllow) {
          ASSERT_OK(err);
          const model::Tag stored = Read(tag.ID);
          EXPECT_EQ(stored.PermissionRef, newPerm);
          EXPECT_EQ(stored.OrganizationRef, newOrg);
        } else {
          EXPECT_ERROR_IS(err,
                          verdict == Verdict::kDeny ? berrors::ErrAccessDenied : EnforcerFailure());
          // The denial names the object and the update action for all three operations, so even
          // PatchMany tells which object stopped it.
          if (verdict == Verdict::kDeny) {
            EXPECT_EQ(err.Text(), Denied("update", tag.ID));
          }
          EXPECT_EQ(Raw(tag.ID), before);
        }
        // Asked once where the object is, once where it would go.
        const auto calls = enforcer_->Calls();
        // The count is exact in the allowed rounds as well: the present references come first,
        // then the new ones, each asked about once. The second decision still names the existing
        // object, not a nil reference as in Create.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].permissionRef, tag.PermissionRef);
        EXPECT_EQ(calls[0].orgRef, org);
        EXPECT_EQ(calls[1].permissionRef, newPerm);
        EXPECT_EQ(calls[1].orgRef, newOrg);
        EXPECT_EQ(calls[1].objectRef, tag.ID);
        EXPECT_EQ(calls[1].action, ActionUpdate);
        enforcer_->ClearCalls();
      }
    }
  }
}

// One object of several that may not be moved stops the whole PatchMany.
TEST_F(ProtectedStoreTest, PatchManyMovesAllOrNothing) {
  const bson::ObjectID target = bson::ObjectID::New();
  // Each tag has its own policy, so the refusal scripted below for bound's policy in the target
  // organization does not touch this one. Alone, it could be moved.
  const model::Tag free = Stored(org_, "free", bson::ObjectID::New());
  const model::Tag bound = Stored(org_, "bound", bson::ObjectID::New());
  enforcer_->SetScope(bound.PermissionRef, target, Verdict::kDeny);
  const bson::Document freeBefore = Raw(free.ID);
  const bson::Document boundBefore = Raw(bound.ID);

  auto query = repository::OrgFilter(org_);
  auto [n, err] = store_->PatchMany(ctx_, account_, query,
                                    repository::Patch().Set(repository::OrgField(), target));
  // Both objects are allowed where they stand, so neither is merely skipped. The refused
  // destination of one turns the call into an error, and the other must be left unwritten too.
  EXPECT_ERROR_IS(err, berrors::ErrAccessDenied);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Raw(free.ID), freeBefore);
  EXPECT_EQ(Raw(bound.ID), boundBefore);
}

// The references and the identifier change only by a $set of an identifier; any other operator
// on them, or a rename onto them, is refused before anything is written.
TEST_F(ProtectedStoreTest, GuardedKeysChangeOnlyBySetOfAnIdentifier) {
  const auto nameField = [] { return repository::Field("name"); };
  struct Case {
    const char* name;
    // A function and not a finished patch, because each case is built twice, once for Patch and
    // once for PatchMany.
    std::function<builderimp::patchBuilder()> patch;
  };
  const Case cases[] = {
      {"unset permissionRef",
       [] { return repository::Patch().Unset(repository::Field("permissionRef")); }},
      {"unset organizationRef", [] { return repository::Patch().Unset(repository::OrgField()); }},
      {"unset _id", [] { return repository::Patch().Unset(repository::IDField()); }},
      {"rename permissionRef",
       [] { return repository::Patch().Rename(repository::Field("permissionRef"), "policy"); }},
      {"rename organizationRef",
       [] { return repository::Patch().Rename(repository::OrgField(), "org"); }},
      {"rename onto organizationRef",
       [&] { return repository::Patch().Rename(nameField(), "organizationRef"); }},
      {"rename onto permissionRef",
       [&] { return repository::Patch().Rename(nameField(), "permissionRef"); }},
      {"rename onto _id", [&] { return repository::Patch().Rename(nameField(), "_id"); }},
      {"inc organizationRef", [] { return repository::Patch().Inc(repository::OrgField(), 1); }},
      {"push permissionRef",
       [] { return repository::Patch().Push(repository::Field("permissionRef"), 1); }},
      {"set _id",
       [] { return repository::Patch().Set(repository::IDField(), bson::ObjectID::New()); }},
      {"set organizationRef to text",
       [] { return repository::Patch().Set(repository::OrgField(), "acme"); }},
      {"set below organizationRef",
       [] {
         // The value is an identifier, but the path lies inside the reference. The guard must
         // cover paths below a key as well as the key itself.
         return repository::Patch().Set(*repository::OrgField().Dot("x"), bson::ObjectID::New());
       }},
      {"allowed change beside a refused one",
       [&] {
         // One refused change rejects the whole patch; the harmless name change must not be
         // written on its own.
         return repository::Patch().Set(nameField(), "changed").Unset(repository::OrgField());
       }},
      {"a path that BSON cannot hold",
       [] {
         // The explicit length of 16 keeps the NUL that follows the 15 characters of
         // "organizationRef". BSON keys end at the first NUL, so a path written as it stands would
         // turn into the guarded key after a plain comparison had found it different.
         return repository::Patch().Set(repository::Field(std::string("organizationRef\0", 16)),
                                        bson::ObjectID::New());
       }},
  };
  // Nothing is refused by the enforcer in this test, so the errors below come from the shape of
  // the patch and not from a permission.
  const model::Tag tag = Stored(org_, "guarded");
  const bson::Document before = Raw(tag.ID);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_IS(store_->Patch(ctx_, account_, tag.ID, c.patch()), berrors::ErrInvalidArg);
    auto query = repository::OrgFilter(org_);
    auto [n, err] = store_->PatchMany(ctx_, account_, query, c.patch());
    EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Raw(tag.ID), before);
  }

  // A query that could not take an argument is refused too, though the store adds its own
  // condition to it before patching.
  auto refused = repository::OrgFilter(org_);
  // The length of 9 covers the eight characters of "^guarded" and the NUL. Cut at the NUL, the
  // pattern would match the stored tag, so running the query anyway would modify it. The error has
  // to survive the condition the store adds.
  refused.RegEx(nameField(), std::string("^guarded\0", 9), "");
  auto [n, err] =
      store_->PatchMany(ctx_, account_, refused, repository::Patch().Set(nameField(), "changed"));
  EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Raw(tag.ID), before);
}

// A patch of another implementation whose update is a fixed document, as any caller may write.
class FixedPatch final : public builder::Patch {
 public:
  // Takes the finished document, so a test can hand the store shapes that do not start from its
  // own builder.
  explicit FixedPatch(bson::Document update) : update_(std::move(update)) {}

  [[nodiscard]] bson::Document Build() const override { return update_; }
  // No error is reported whatever the document holds. The store therefore has to examine the built
  // update itself and cannot rely on the builder having checked it.
  [[nodiscard]] berrors::Error Err() const override { return {}; }
  // This and the other modifiers ignore their arguments and return the object, which satisfies the
  // interface. The update stays as constructed.
  Patch& AddToSet(const builder::Field&, bson::Value) override { return *this; }
  Patch& Inc(const builder::Field&, bson::Value) override { return *this; }
  Patch& Pull(const builder::Field&, bson::Value) override { return *this; }
  Patch& Push(const builder::Field&, bson::Value) override { return *this; }
  Patch& Rename(const builder::Field&, std::string) override { return *this; }
  Patch& Set(const builder::Field&, bson::Value) override { return *this; }
  Patch& Unset(const builder::Field&) override { return *this; }

 private:
  bson::Document update_;
};

// An update that is not made of operators would replace the stored document, references and
// all, without the move being checked: it is refused even where every action is allowed.
TEST_F(ProtectedStoreTest, PatchOfAnythingButOperatorsIsRefused) {
  const model::Tag tag = Stored(org_, "kept");
  const bson::Document before = Raw(tag.ID);
  const std::string elsewhere = bson::ObjectID::New().Hex();
  // In order: a plain replacement document; an operator followed by a plain key, which a look at
  // the first key alone would miss; an operator whose operand is not a document; and a document
  // keyed "0", the form in which BSON holds an array, as in an update given as a pipeline of
  // stages.
  const std::string cases[] = {
      R"({"organizationRef": {"$oid": ")" + elsewhere + R"("}, "name": "moved"})",
      R"({"$set": {"name": "moved"}, "organizationRef": {"$oid": ")" + elsewhere + R"("}})",
      R"({"$set": 1})",
      R"({"0": {"$set": {"organizationRef": {"$oid": ")" + elsewhere + R"("}}}})",
  };
  for (const std::string& update : cases) {
    SCOPED_TRACE(update);
    const FixedPatch patch(testutil::Doc(update));
    EXPECT_ERROR_IS(store_->Patch(ctx_, account_, tag.ID, patch), berrors::ErrInvalidArg);
    auto query = repository::OrgFilter(org_);
    EXPECT_ERROR_IS(store_->PatchMany(ctx_, account_, query, patch).err, berrors::ErrInvalidArg);
    EXPECT_EQ(Raw(tag.ID), before);
  }
}

// The normal use (read, change, write back) makes no decision beyond the usual one.
TEST_F(ProtectedStoreTest, UnmovedObjectsAreCheckedOnce) {
  const model::Tag tag = Stored(org_, "original");
  model::Tag got;
  ASSERT_OK(store_->Get(ctx_, account_, tag.ID, got));

  // Drops the decision made by Get, so the next count belongs to Update alone.
  enforcer_->ClearCalls();
  got.Name = "renamed";
  // The object goes back with the references Get filled in. They equal the stored ones, so the
  // second decision that a move needs is not made.
  ASSERT_OK(store_->Update(ctx_, account_, got));
  EXPECT_EQ(enforcer_->Calls().size(), 1u);

  enforcer_->ClearCalls();
  ASSERT_OK(store_->Patch(ctx_, account_, tag.ID,
                          repository::Patch().Set(repository::Field("name"), "patched")));
  EXPECT_EQ(enforcer_->Calls().size(), 1u);

  // Setting a reference to the value it already has is no move.
  enforcer_->ClearCalls();
  ASSERT_OK(
      store_->Patch(ctx_, account_, tag.ID, repository::Patch().Set(repository::OrgField(), org_)));
  EXPECT_EQ(enforcer_->Calls().size(), 1u);

  enforcer_->ClearCalls();
  auto query = repository::OrgFilter(org_);
  auto [n, err] = store_->PatchMany(ctx_, account_, query,
                                    repository::Patch().Set(repository::Field("color"), "#000"));
  ASSERT_OK(err);
  // One matching object costs one decision. The color is not a reference, so no destination has to
  // be judged.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(enforcer_->Calls().size(), 1u);

  // The name comes from the patch, not from the earlier update, and has survived the two later
  // patches. Both references are still the original ones, even after one was set to its own value.
  const model::Tag stored = Read(tag.ID);
  EXPECT_EQ(stored.Name, "patched");
  EXPECT_EQ(stored.OrganizationRef, org_);
  EXPECT_EQ(stored.PermissionRef, policies_.BuiltInPolicy());
}

}  // namespace
}  // namespace tagstore::auth
