/*
 * Pins down how error values behave: which constructor wraps which classification value, how `Is`
 * follows a chain, how a payload is found through wrappers, and how `Result` binds. Texts are
 * compared in full, so a changed separator or spelling fails here, while matching is tested by
 * identity alone. The tests hand nothing on to one another and can run in any order.
 */
#include "api/pkg/berrors/errors.h"

#include <gtest/gtest.h>

#include "api/pkg/berrors/result.h"

namespace tagstore::berrors {
namespace {

TEST(ErrorsTest, ValuesHaveTheirTexts) {
  EXPECT_EQ(ErrNotImlemented.Text(), "notImplemented");
  EXPECT_EQ(ErrNoData.Text(), "noData");
  EXPECT_EQ(ErrInvalidArg.Text(), "invalidArgError");
  EXPECT_EQ(ErrDataConflict.Text(), "DataConflict");
  EXPECT_EQ(ErrAccessDenied.Text(), "accessDenied");
  EXPECT_EQ(ErrStoreNotMade.Text(), "storeNotMade");
  // The correct spelling is the same value, not a twin with the same text.
  EXPECT_EQ(ErrNotImplemented, ErrNotImlemented);
  EXPECT_TRUE(Is(NotImplemented("x"), ErrNotImplemented));
}

TEST(ErrorsTest, ConstructorsWrapWithDetail) {
  struct Case {
    Error err;
    // A reference and not a copy: the loop below compares its address with the entries of `all` to
    // pick the one value that must match.
    const Error& value;
    const char* text;
  };
  const Case cases[] = {
      {NotImplemented("x"), ErrNotImlemented, "notImplemented: x"},
      {NoData("x"), ErrNoData, "noData: x"},
      {InvalidArgument("x"), ErrInvalidArg, "invalidArgError: x"},
      {DataConflict(""), ErrDataConflict, "DataConflict: "},
      {StoreNotMade("Get"), ErrStoreNotMade,
       "storeNotMade: Get: the store was default-constructed, moved from, or returned by a "
       "failed Create"},
  };
  const Error* all[] = {&ErrNotImlemented, &ErrNoData,       &ErrInvalidArg,
                        &ErrDataConflict,  &ErrAccessDenied, &ErrStoreNotMade};
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    // Each error is tried against all six values, so wrapping the wrong one fails as surely as
    // wrapping none.
    for (const Error* v : all) EXPECT_EQ(Is(c.err, *v), v == &c.value) << c.text << " vs " << *v;
  }
}

TEST(ErrorsTest, IdentitySeesThroughAnyDepthAndIgnoresText) {
  // `NoData` already wraps once, so the classification value sits three levels down, and each
  // further detail is appended on the right.
  const Error deep = Error::Wrap(Error::Wrap(NoData("a"), "b"), "c");
  EXPECT_EQ(deep.Text(), "noData: a: b: c");
  EXPECT_TRUE(Is(deep, ErrNoData));
  EXPECT_TRUE(Is(ErrNoData, ErrNoData));
  EXPECT_FALSE(Is(Error::New("noData"), ErrNoData));
  EXPECT_FALSE(Is(Error(), ErrNoData));
  EXPECT_FALSE(Is(ErrNoData, Error()));
  EXPECT_FALSE(Error::Wrap(Error(), "x")) << "wrapping success stays success";
  EXPECT_NE(NoData("a"), NoData("a")) << "each call makes a new error";
}

// The two kinds of conflict are conflicts to every caller that tests for one, and each is
// told apart from the other and from a bare conflict.
TEST(ErrorsTest, KindsOfConflictAreConflicts) {
  EXPECT_EQ(ErrPreconditionFailed.Text(), "DataConflict: precondition_failed");
  EXPECT_EQ(ErrNameTaken.Text(), "DataConflict: name_taken");
  // The list holds copies of the two values. A copy shares its node with the original, so identity
  // still holds for `kind`.
  for (const Error& kind : {ErrPreconditionFailed, ErrNameTaken}) {
    SCOPED_TRACE(kind.Text());
    const Error err = Error::Wrap(kind, "detail");
    EXPECT_TRUE(Is(err, ErrDataConflict));
    EXPECT_TRUE(Is(err, kind));
    // The relation runs one way: a bare conflict wraps ErrDataConflict and has neither narrower
    // kind in its chain.
    EXPECT_FALSE(Is(DataConflict("detail"), kind));
  }
  EXPECT_FALSE(Is(ErrPreconditionFailed, ErrNameTaken));
  EXPECT_FALSE(Is(ErrNameTaken, ErrPreconditionFailed));
}

TEST(ErrorsTest, AccessDeniedText) {
  EXPECT_EQ(AccessDenied("tags", "read", bson::NilObjectID).Text(),
            "accessDenied: cannot read object of type 'tags'");
  const auto id = *bson::ObjectID::Parse("5f1b2c3d4e5f60718293a4b5");
  const Error err = AccessDenied("tags", "create", id);
  EXPECT_EQ(err.Text(),
            "accessDenied: cannot create object of type 'tags' with ID '5f1b2c3d4e5f60718293a4b5'");
  EXPECT_TRUE(Is(err, ErrAccessDenied));
}

TEST(ErrorsTest, PayloadIsFoundThroughWrapping) {
  struct Detail {
    int code;
  };
  // The payload sits on the inner error and the outer one carries none, so the lookup has to step
  // past an empty payload.
  const Error err = Error::Wrap(Error::WithPayload("driver", Detail{11000}), "insert");
  ASSERT_NE(err.Payload<Detail>(), nullptr);
  EXPECT_EQ(err.Payload<Detail>()->code, 11000);
  EXPECT_EQ(NoData("x").Payload<Detail>(), nullptr);
}

TEST(ErrorsTest, ResultBindsValueAndError) {
  // The members bind in declaration order, value first; setting both shows that a value survives
  // beside a failure.
  auto [value, err] = Result<int>{42, NoData("partial")};
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(Is(err, ErrNoData));
}

}  // namespace
}  // namespace tagstore::berrors
