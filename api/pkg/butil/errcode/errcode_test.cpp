/*
 * Checks the error classification and the three mappings of a Code with two tables. The first test
 * sends errors, bare and wrapped, through Classify, and the second sends each Code through Name,
 * GrpcCode and HttpStatus. The rows share no state, and a failed check does not stop the loop, so
 * one run reports every row that is wrong.
 */
#include "api/pkg/butil/errcode/errcode.h"

#include <gtest/gtest.h>

#include <string>

#include "api/pkg/bctx/context.h"
#include "api/pkg/mongo/errors.h"

namespace tagstore::errcode {
namespace {

TEST(ClassifyTest, EveryErrorOfTheLibraryHasItsCode) {
  // Wraps none of the known values, so it passes each test of Classify and reaches the final
  // kInternal.
  const berrors::Error enforcerOwn = berrors::Error::New("policy engine: bad rule");
  // Carries the server's duplicate key code 11000 without a wrap in ErrDataConflict, so this row
  // depends on mongo::IsDuplicateKey.
  const berrors::Error duplicate = mongo::NewClientError(2, 11000, "E11000 duplicate key error");
  struct Case {
    std::string name;
    berrors::Error err;
    Code want;
  };
  // The wrapped rows show that depth does not matter: ErrPreconditionFailed under "a" and then "b"
  // is still kPreconditionFailed, not the kConflict of the ErrDataConflict it wraps.
  const Case cases[] = {
      {"success", {}, Code::kOK},
      {"invalid argument", berrors::InvalidArgument("limit -1 is negative"),
       Code::kInvalidArgument},
      {"no data", berrors::NoData("tags not found by filter"), Code::kNotFound},
      {"no documents", mongo::ErrNoDocuments, Code::kNotFound},
      {"access denied", berrors::AccessDenied("tags", "read", bson::ObjectID::New()),
       Code::kAccessDenied},
      {"data conflict", berrors::DataConflict("duplicate_key"), Code::kConflict},
      {"a duplicate key of the server, bare", duplicate, Code::kConflict},
      {"a taken name", berrors::Error::Wrap(berrors::ErrNameTaken, "tags"), Code::kConflict},
      {"a stale version",
       berrors::Error::Wrap(berrors::ErrPreconditionFailed, "changed since version 00"),
       Code::kPreconditionFailed},
      {"a stale version wrapped by the caller",
       berrors::Error::Wrap(berrors::Error::Wrap(berrors::ErrPreconditionFailed, "a"), "b"),
       Code::kPreconditionFailed},
      {"not implemented", berrors::NotImplemented("custom implementation required"),
       Code::kNotImplemented},
      {"unavailable", berrors::Error::Wrap(mongo::ErrUnavailable, "No suitable servers"),
       Code::kUnavailable},
      {"disconnected", mongo::ErrClientDisconnected, Code::kUnavailable},
      {"deadline", bctx::DeadlineExceeded, Code::kDeadlineExceeded},
      {"cancelled", bctx::Canceled, Code::kCancelled},
      {"store not made", berrors::StoreNotMade("Get"), Code::kInternal},
      {"the enforcer's own error", enforcerOwn, Code::kInternal},
      {"the enforcer's error wrapping a refusal",
       berrors::Error::Wrap(berrors::ErrAccessDenied, "not a member"), Code::kAccessDenied},
      {"an outage wrapped twice stays an outage",
       berrors::Error::Wrap(berrors::Error::Wrap(bctx::DeadlineExceeded, "policy engine"), "x"),
       Code::kDeadlineExceeded},
      {"a server's refusal", mongo::NewClientError(2, 2, "bad query"), Code::kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares names so that a failure prints words instead of numbers. This is as strict as
    // comparing the codes, because Name gives each enumerator its own text.
    EXPECT_EQ(Name(Classify(c.err)), Name(c.want));
  }
}

// The documented mapping onto gRPC and HTTP statuses.
TEST(ClassifyTest, StatusesOfEachCode) {
  struct Case {
    Code code;
    const char* name;
    int grpc;
    int http;
  };
  // A new Code needs a row here as well as a case in each of the three switches: without a case it
  // would come out as "internal", 13 and 500.
  const Case cases[] = {
      {Code::kOK, "ok", 0, 200},
      {Code::kInvalidArgument, "invalid_argument", 3, 400},
      {Code::kNotFound, "not_found", 5, 404},
      {Code::kAccessDenied, "access_denied", 7, 403},
      {Code::kConflict, "conflict", 6, 409},
      {Code::kPreconditionFailed, "precondition_failed", 10, 412},
      {Code::kUnavailable, "unavailable", 14, 503},
      {Code::kDeadlineExceeded, "deadline_exceeded", 4, 504},
      {Code::kCancelled, "cancelled", 1, 499},
      {Code::kNotImplemented, "not_implemented", 12, 501},
      {Code::kInternal, "internal", 13, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One side is a string_view, so this compares the text and not the pointers.
    EXPECT_EQ(Name(c.code), c.name);
    EXPECT_EQ(GrpcCode(c.code), c.grpc);
    EXPECT_EQ(HttpStatus(c.code), c.http);
  }
}

}  // namespace
}  // namespace tagstore::errcode
