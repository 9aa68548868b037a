// Classify: what kind of failure an error is, in a small set of codes that map onto the status
// codes of gRPC and HTTP, so that a service turns any error of the library into a status with
// one call rather than a chain of berrors::Is.
//
//   const errcode::Code code = errcode::Classify(err);
//   reply.status = errcode::HttpStatus(code);
#ifndef API_PKG_BUTIL_ERRCODE_ERRCODE_H_
#define API_PKG_BUTIL_ERRCODE_ERRCODE_H_

#include <cstdint>
#include <string_view>

#include "api/pkg/berrors/errors.h"

namespace tagstore::errcode {

enum class Code : std::uint8_t {
  kOK,                // success (an empty error)
  kInvalidArgument,   // the input was refused before anything was sent: fix it, do not retry
  kNotFound,          // nothing found where something was asked for
  kAccessDenied,      // the enforcer refused, or the object does not exist (refused alike)
  kConflict,          // the object, or a unique key of it (a name), exists already
  kUnavailable,       // no server reached or none answered, or the client was disconnected
  kDeadlineExceeded,  // the call's deadline passed first
  kCancelled,         // the call's context was cancelled
  kNotImplemented,    // no implementation (a cascade deleter, an unused contract method)
  kInternal,          // anything else: a server's refusal, a decoding error, a programming error
  // Added last, so that the values above keep their numbers.
  kPreconditionFailed,  // a conditional write's version no longer holds: read again, decide again
};

// The code of `err`, found through its whole wrapping chain; the first of these that matches:
//   success                                                 kOK
//   bctx::Canceled                                          kCancelled
//   bctx::DeadlineExceeded                                  kDeadlineExceeded
//   mongo::ErrUnavailable, mongo::ErrClientDisconnected     kUnavailable
//   berrors::ErrStoreNotMade                                kInternal
//   berrors::ErrInvalidArg                                  kInvalidArgument
//   berrors::ErrAccessDenied                                kAccessDenied
//   berrors::ErrPreconditionFailed                          kPreconditionFailed
//   berrors::ErrDataConflict, mongo::IsDuplicateKey         kConflict
//   berrors::ErrNoData, mongo::ErrNoDocuments               kNotFound
//   berrors::ErrNotImlemented                               kNotImplemented
//   anything else                                           kInternal
// Each value above but ErrPreconditionFailed is the root of the chains that wrap it, so a
// chain holds at most one of them; ErrPreconditionFailed wraps ErrDataConflict (a stale version
// is a conflict to a caller that tests for one) and is told first. A server's duplicate key is
// told by its details, with or without ErrDataConflict, and so is every other conflict the
// library reports (a taken name, berrors::ErrNameTaken, included). The enforcer's own errors
// are kInternal unless they wrap one of these values.
[[nodiscard]] Code Classify(const berrors::Error& err);

// The code's name in lower snake case ("ok", "invalid_argument", ...), for logs and metrics.
[[nodiscard]] constexpr std::string_view Name(Code code) {
  switch (code) {
    case Code::kOK:
      return "ok";
    case Code::kInvalidArgument:
      return "invalid_argument";
    case Code::kNotFound:
      return "not_found";
    case Code::kAccessDenied:
      return "access_denied";
    case Code::kConflict:
      return "conflict";
    case Code::kPreconditionFailed:
      return "precondition_failed";
    case Code::kUnavailable:
      return "unavailable";
    case Code::kDeadlineExceeded:
      return "deadline_exceeded";
    case Code::kCancelled:
      return "cancelled";
    case Code::kNotImplemented:
      return "not_implemented";
    case Code::kInternal:
      return "internal";
  }
  return "internal";
}

// The usual gRPC status code: OK 0, INVALID_ARGUMENT 3, NOT_FOUND 5, PERMISSION_DENIED 7,
// ALREADY_EXISTS 6 (a conflict: what the write would create exists already), ABORTED 10 (a
// failed precondition: gRPC's code for a failed test-and-set, which the client settles by
// reading again and retrying the read-modify-write; FAILED_PRECONDITION 9 would tell it not to
// retry until the system is fixed), UNAVAILABLE 14, DEADLINE_EXCEEDED 4, CANCELLED 1,
// UNIMPLEMENTED 12, INTERNAL 13.
[[nodiscard]] constexpr int GrpcCode(Code code) {
  switch (code) {
    case Code::kOK:
      return 0;
    case Code::kInvalidArgument:
      return 3;
    case Code::kNotFound:
      return 5;
    case Code::kAccessDenied:
      return 7;
    case Code::kConflict:
      return 6;
    case Code::kPreconditionFailed:
      return 10;
    case Code::kUnavailable:
      return 14;
    case Code::kDeadlineExceeded:
      return 4;
    case Code::kCancelled:
      return 1;
    case Code::kNotImplemented:
      return 12;
    case Code::kInternal:
      return 13;
  }
  return 13;
}

// The usual HTTP status: 200, 400, 404, 403, 409 (a conflict), 412 (a failed precondition:
// the request's If-Match no longer holds), 503, 504, 499 (client closed request), 501, 500.
[[nodiscard]] constexpr int HttpStatus(Code code) {
  switch (code) {
    case Code::kOK:
      return 200;
    case Code::kInvalidArgument:
      return 400;
    case Code::kNotFound:
      return 404;
    case Code::kAccessDenied:
      return 403;
    case Code::kConflict:
      return 409;
    case Code::kPreconditionFailed:
      return 412;
    case Code::kUnavailable:
      return 503;
    case Code::kDeadlineExceeded:
      return 504;
    case Code::kCancelled:
      return 499;
    case Code::kNotImplemented:
      return 501;
    case Code::kInternal:
      return 500;
  }
  return 500;
}

}  // namespace tagstore::errcode

#endif  // API_PKG_BUTIL_ERRCODE_ERRCODE_H_
