// Assertion helpers for errors and results, shared by every test executable.
#ifndef API_PKG_TESTING_TESTUTIL_TESTUTIL_H_
#define API_PKG_TESTING_TESTUTIL_TESTUTIL_H_

#include <gtest/gtest.h>

#include <string_view>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/mongo/bson/document.h"

namespace tagstore::testutil {

// An Error converts to true when it holds a failure, so success is the false case. Returning an
// AssertionResult lets the macros below print the error text.
inline ::testing::AssertionResult IsOk(const berrors::Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "unexpected error: " << err.Text();
}

inline ::testing::AssertionResult IsError(const berrors::Error& err, const berrors::Error& target) {
  if (berrors::Is(err, target)) return ::testing::AssertionSuccess();
  // A missing error gets its own message, apart from an error of the wrong origin.
  if (!err) return ::testing::AssertionFailure() << "no error, want one from " << target.Text();
  return ::testing::AssertionFailure()
         << "error \"" << err.Text() << "\" does not stem from " << target.Text();
}

// The document written as extended JSON; a parse failure fails the calling test.
inline bson::Document Doc(std::string_view json) {
  auto [doc, err] = bson::Document::FromJSON(json);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns a document.
  EXPECT_FALSE(err) << err.Text() << " in " << json;
  // A structured binding is not moved implicitly on return, so the move is explicit.
  return std::move(doc);
}

}  // namespace tagstore::testutil

// The ASSERT forms return from the enclosing function, which must return void; the EXPECT forms
// let it go on.
#define ASSERT_OK(expr) ASSERT_TRUE(::tagstore::testutil::IsOk(expr))
#define EXPECT_OK(expr) EXPECT_TRUE(::tagstore::testutil::IsOk(expr))
#define ASSERT_ERROR_IS(expr, target) ASSERT_TRUE(::tagstore::testutil::IsError((expr), (target)))
#define EXPECT_ERROR_IS(expr, target) EXPECT_TRUE(::tagstore::testutil::IsError((expr), (target)))

#endif  // API_PKG_TESTING_TESTUTIL_TESTUTIL_H_
