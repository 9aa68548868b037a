// The free permission check, which judges a stored object for code that holds only a generic
// store and an enforcer.
#include "api/pkg/auth/helper.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>

#include "api/pkg/auth/plan.h"
#include "api/pkg/auth/testing/fixture.h"
#include "api/pkg/blog/observer.h"
#include "api/pkg/mongo/errors.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::auth {
namespace {

using authtest::EnforcerFailure;
using authtest::Verdict;

class FreeEnforceObjectTest : public authtest::TagStoreTest {
 protected:
  [[nodiscard]] berrors::Error Check(const model::Action& action, const bson::ObjectID& id,
                                     const bctx::Context& ctx) const {
    return enforceObject(ctx, *store_->DBImp, *enforcer_, action, account_, id);
  }
};

TEST_F(FreeEnforceObjectTest, MissingObjectIsDeniedWithTypeNotSet) {
  const bson::ObjectID missing = bson::ObjectID::New();
  const berrors::Error err = Check(ActionRead, missing, ctx_);
  EXPECT_ERROR_IS(err, berrors::ErrAccessDenied);
  EXPECT_EQ(err.Text(),
            "accessDenied: cannot read object of type 'not set' with ID '" + missing.Hex() + "'");
  EXPECT_TRUE(enforcer_->Calls().empty());
}

// Every verdict on a stored object, judged under the stored references. A decision that could
// not be made fails the check even when the verdict says allowed.
TEST_F(FreeEnforceObjectTest, VerdictOnStoredObject) {
  const bson::ObjectID permissionRef = bson::ObjectID::New();
  const model::Tag tag = Stored(org_, "guarded", permissionRef);
  const std::string denied =
      "accessDenied: cannot update object of type 'base' with ID '" + tag.ID.Hex() + "'";
  struct Case {
    const char* name;
    Verdict verdict;
    berrors::Error want;     // empty: success
    std::string text;        // the error's exact text, when not empty
    const char* logMessage;  // the entry the refusal or failure leaves, when not null
  };
  const Case cases[] = {
      {"allow", Verdict::kAllow, {}, "", nullptr},
      {"deny", Verdict::kDeny, berrors::ErrAccessDenied, denied, "Permission denied"},
      {"fail", Verdict::kFail, EnforcerFailure(), "", "Failed to enforce permission"},
      {"fail but allow", Verdict::kFailButAllow, EnforcerFailure(), "",
       "Failed to enforce permission"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enforcer_->ClearCalls();
    obs_->Clear();
    enforcer_->SetObject(tag.ID, c.verdict);

    const berrors::Error err = Check(ActionUpdate, tag.ID, ctx_);
    if (c.want) {
      EXPECT_ERROR_IS(err, c.want);
    } else {
      EXPECT_OK(err);
    }
    if (!c.text.empty()) {
      EXPECT_EQ(err.Text(), c.text);
    }
    if (c.logMessage != nullptr) {
      EXPECT_EQ(obs_->FilterMessage(c.logMessage).size(), 1u);
    }

    const auto calls = enforcer_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].permissionRef, permissionRef);
    EXPECT_EQ(calls[0].accountRef, account_);
    EXPECT_EQ(calls[0].orgRef, org_);
    EXPECT_EQ(calls[0].objectRef, tag.ID);
    EXPECT_EQ(calls[0].action, ActionUpdate);
  }
}

// An enforcer that could not decide because it ran out of time, was cancelled or lost its own
// server: the check fails with that error, whatever the verdict, so a caller can tell it by
// identity from a refusal.
TEST_F(FreeEnforceObjectTest, EnforcerOutageKeepsItsIdentity) {
  const model::Tag tag = Stored(org_);
  const berrors::Error causes[] = {
      berrors::Error::Wrap(bctx::DeadlineExceeded, "roles"),
      bctx::Canceled,
      berrors::Error::Wrap(mongo::ErrUnavailable, "policies"),
  };
  for (const berrors::Error& cause : causes) {
    for (const Verdict verdict : {Verdict::kFail, Verdict::kFailButAllow}) {
      SCOPED_TRACE(cause.Text() + (verdict == Verdict::kFail ? ", denied" : ", allowed"));
      obs_->Clear();
      enforcer_->SetObject(tag.ID, verdict);
      enforcer_->SetFailure(cause);
      const berrors::Error err = Check(ActionRead, tag.ID, ctx_);
      EXPECT_EQ(err, cause);
      EXPECT_TRUE(IsOutage(err)) << err;
      EXPECT_FALSE(berrors::Is(err, berrors::ErrAccessDenied)) << err;
      EXPECT_EQ(obs_->FilterMessage("Failed to enforce permission").size(), 1u);
    }
  }
}

// What counts as an outage, through any wrapping; a refusal and an ordinary failure do not.
TEST(IsOutageTest, Classification) {
  struct Case {
    berrors::Error err;
    bool outage;
  };
  const Case cases[] = {
      {bctx::DeadlineExceeded, true},
      {bctx::Canceled, true},
      {mongo::ErrUnavailable, true},
      {mongo::ErrClientDisconnected, true},
      {berrors::Error::Wrap(berrors::Error::Wrap(mongo::ErrUnavailable, "find"), "check"), true},
      {{}, false},
      {berrors::AccessDenied("tags", ActionRead, bson::ObjectID::New()), false},
      {EnforcerFailure(), false},
      {berrors::NoData("tags not found"), false},
      {berrors::InvalidArgument("bad filter"), false},
      {mongo::ErrNoDocuments, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsOutage(c.err), c.outage) << c.err;
  }
}

// The filter of a conditioned write restates the document as read: its references at the top,
// every other key it holds equal to the value read, each stored key of the record that it
// lacked absent; keys that a filter cannot name are left out.
TEST(UnchangedFilterTest, RestatesTheDocumentAsRead) {
  bson::Document doc = testutil::Doc(R"({
      "_id": {"$oid": "00000000000000000000000a"}, "updatedAt": {"$date": 5},
      "permissionRef": {"$oid": "00000000000000000000000b"},
      "organizationRef": {"$oid": "00000000000000000000000c"}, "name": "n",
      "typeRefs": ["x"], "extra": {"$binary": {"base64": "AQI=", "subType": "00"}}})");
  ASSERT_TRUE(bson_append_int32(doc.get(), "$odd", -1, 1));
  ASSERT_TRUE(bson_append_int32(doc.get(), "a.b", -1, 2));
  model::Tag record;
  ObjectRead read(record, /*keepDocument=*/true);
  ASSERT_OK(read.UnmarshalBSON(doc));
  EXPECT_EQ(read.Version(), storable::Version::Of(doc));
  EXPECT_EQ(read.Document(), doc);
  EXPECT_EQ(unchangedFilter(read, {"_id", "name", "color", "typeRefs", "description"}).BuildQuery(),
            testutil::Doc(R"({
      "_id": {"$oid": "00000000000000000000000a"},
      "permissionRef": {"$oid": "00000000000000000000000b"},
      "organizationRef": {"$oid": "00000000000000000000000c"},
      "$and": [{"updatedAt": {"$date": 5}, "name": "n", "typeRefs": ["x"],
                "extra": {"$binary": {"base64": "AQI=", "subType": "00"}},
                "color": {"$exists": false}, "description": {"$exists": false}}]})"));

  ObjectRead unkept(record);
  ASSERT_OK(unkept.UnmarshalBSON(doc));
  EXPECT_TRUE(unkept.Document().empty());
  EXPECT_FALSE(unkept.Version().IsSet());
}

// A listing that fails is a failure, not a refusal: its error comes back unchanged.
TEST_F(FreeEnforceObjectTest, ListingFailureIsReturned) {
  const model::Tag tag = Stored(org_);
  auto [ctx, cancel] = bctx::WithCancel(ctx_);
  cancel();
  const berrors::Error err = Check(ActionRead, tag.ID, ctx);
  EXPECT_ERROR_IS(err, bctx::Canceled);
  EXPECT_FALSE(berrors::Is(err, berrors::ErrAccessDenied));
  EXPECT_TRUE(enforcer_->Calls().empty());
  EXPECT_EQ(obs_->FilterMessage("Error occured while checking access rights").size(), 1u);
}

// A bulk operation takes a plan only when its filter names one organization for sure: an
// equality at the top level or inside "$and"s, never under "$or", a range or "$in", and never
// two different ones.
TEST(PinnedOrganizationTest, OnlyAnEqualityPinsAnOrganization) {
  const bson::ObjectID a = bson::ObjectID::New();
  const bson::ObjectID b = bson::ObjectID::New();
  const std::string A = R"({"$oid":")" + a.Hex() + R"("})";
  const std::string B = R"({"$oid":")" + b.Hex() + R"("})";
  const struct {
    std::string filter;
    std::optional<bson::ObjectID> want;
  } cases[] = {
      {R"({"organizationRef":)" + A + "}", a},
      {R"({"organizationRef":{"$eq":)" + A + R"(},"name":"x"})", a},
      {R"({"$and":[{"$and":[{"organizationRef":)" + A + R"(}]}]})", a},
      {R"({"organizationRef":)" + A + R"(,"$and":[{"organizationRef":)" + A + "}]}", a},
      {R"({"organizationRef":)" + A + R"(,"$and":[{"organizationRef":)" + B + "}]}", std::nullopt},
      {R"({"$or":[{"organizationRef":)" + A + "}]}", std::nullopt},
      {R"({"organizationRef":{"$in":[)" + A + "]}}", std::nullopt},
      {R"({"organizationRef":{"$gte":)" + A + "}}", std::nullopt},
      {R"({"organizationRef":"not an identifier"})", std::nullopt},
      {R"({"name":"x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PinnedOrganization(testutil::Doc(c.filter)), c.want) << c.filter;
  }
}

}  // namespace
}  // namespace tagstore::auth
