/*
 * Walks a result set one document at a time over a CursorState. Next leaves a document for Current
 * or returns false, and Err then tells failure from a plain end. The first error sticks, even
 * after Close has released the driver's cursor.
 */
#include <mongoc/mongoc.h>

#include <utility>

#include "api/pkg/mongo/call.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/mongo/cursor_state.h"
#include "api/pkg/mongo/stream.h"

namespace tagstore::mongo {

using internal::CallError;
using internal::CallScope;

Cursor::Cursor() = default;
Cursor::Cursor(std::unique_ptr<internal::CursorState> state) : state_(std::move(state)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Cursor::~Cursor() = default;

bool Cursor::Next(const bctx::Context& ctx) {
  if (!state_ || state_->cursor == nullptr || state_->err) return false;
  internal::CursorState& s = *state_;
  s.current = nullptr;
  s.deadline = ctx.Deadline();
  if (berrors::Error err = ctx.Err()) {
    s.err = err;
    return false;
  }
  // With after_documents at 2, two documents come out and the third call fails.
  if (s.fault && s.yielded >= s.fault->after_documents) {
    s.err = s.fault->error;
    return false;
  }
  if (s.done) return false;
  // A primed document goes out once without advancing the driver; the call after it advances.
  const bson_t* doc = std::exchange(s.primed, nullptr);
  if (doc == nullptr) {
    CallScope scope(s.deadline);
    if (!mongoc_cursor_next(s.cursor, &doc)) doc = nullptr;
  }
  if (doc != nullptr) {
    s.current = doc;
    ++s.yielded;
    return true;
  }
  bson_error_t error;
  const bson_t* reply = nullptr;
  // mongoc_cursor_next returns false both at the end and on failure, so this check separates them.
  if (mongoc_cursor_error_document(s.cursor, &error, &reply)) {
    s.err = CallError(ctx, error);
  } else {
    s.done = true;
  }
  return false;
}

bson::DocumentView Cursor::Current() const noexcept {
  return bson::DocumentView(state_ ? state_->current : nullptr);
}

berrors::Error Cursor::Err() const { return state_ ? state_->err : berrors::Error(); }

berrors::Error Cursor::Close(const bctx::Context& ctx) {
  if (state_) {
    // Set first, because destroying the driver's cursor runs under this deadline.
    state_->deadline = ctx.Deadline();
    state_->Close();
  }
  return {};
}

}  // namespace tagstore::mongo
