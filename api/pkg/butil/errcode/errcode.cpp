/*
 * Sorts an error into a Code by a ladder of tests that returns at the first match, so the order of
 * the lines is the precedence and an error that matches none ends as kInternal.
 */
#include "api/pkg/butil/errcode/errcode.h"

#include "api/pkg/bctx/context.h"
#include "api/pkg/mongo/errors.h"

namespace tagstore::errcode {

Code Classify(const berrors::Error& err) {
  using berrors::Is;
  if (!err) return Code::kOK;
  if (Is(err, bctx::Canceled)) return Code::kCancelled;
  if (Is(err, bctx::DeadlineExceeded)) return Code::kDeadlineExceeded;
  if (Is(err, mongo::ErrUnavailable) || Is(err, mongo::ErrClientDisconnected)) {
    return Code::kUnavailable;
  }
  // Gives the same code as the last line, but settles it before the later tests can match.
  if (Is(err, berrors::ErrStoreNotMade)) return Code::kInternal;
  if (Is(err, berrors::ErrInvalidArg)) return Code::kInvalidArgument;
  if (Is(err, berrors::ErrAccessDenied)) return Code::kAccessDenied;
  // Before the conflicts it belongs to: a stale version is the one kind told apart.
  if (Is(err, berrors::ErrPreconditionFailed)) return Code::kPreconditionFailed;
  if (Is(err, berrors::ErrDataConflict) || mongo::IsDuplicateKey(err)) return Code::kConflict;
  if (Is(err, berrors::ErrNoData) || Is(err, mongo::ErrNoDocuments)) return Code::kNotFound;
  if (Is(err, berrors::ErrNotImlemented)) return Code::kNotImplemented;
  return Code::kInternal;
}

}  // namespace tagstore::errcode
