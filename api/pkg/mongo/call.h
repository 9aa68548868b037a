// Internal to the client layer (not installed): what every driver call needs around it. The
// call's context turned into the driver's options, the driver's errors and replies turned into
// the library's errors, and an owned bson_t for options, commands and replies.
#ifndef API_PKG_MONGO_CALL_H_
#define API_PKG_MONGO_CALL_H_

#include <mongoc/mongoc.h>

#include <cstdint>
#include <string_view>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/errors.h"
#include "api/pkg/mongo/bson/document.h"

namespace tagstore::mongo::internal {

// Owned bson_t, released on scope exit.
struct Bson {
  bson_t doc = BSON_INITIALIZER;
  Bson() = default;
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  ~Bson() { bson_destroy(&doc); }
  bson_t* get() { return &doc; }
  // Empties the document so that a driver call may initialise it again.
  bson_t* reset() {
    bson_destroy(&doc);
    bson_init(&doc);
    return &doc;
  }
};

// The filter of a call that passes none: every document.
[[nodiscard]] const bson_t* OrEmpty(bson::DocumentView doc);

// The driver's error as an error that keeps its details (see ClientError).
[[nodiscard]] berrors::Error FromBsonError(const bson_error_t& e);

// Whether the call's deadline is (about) reached: the streams wait to the millisecond, so a
// wait cut by the deadline may end a hair before it.
[[nodiscard]] bool DeadlineReached(const bctx::Context& ctx);

// The error of a call that its context ended (`ended`: DeadlineExceeded or Canceled) while it
// was doing `what` ("waiting for a free pooled connection"): the text says so, then gives the
// driver's last error, when there is one, whose details it keeps.
[[nodiscard]] berrors::Error EndedWhile(const berrors::Error& ended, std::string_view what,
                                        const bson_error_t* detail);

// The error of a failed driver call. A server that cannot be reached or did not answer gives
// the context's error when the context has ended (or its deadline cut the wait short), and
// ErrUnavailable otherwise; a server that gave up at maxTimeMS gives DeadlineExceeded. Each
// keeps the driver's details.
[[nodiscard]] berrors::Error CallError(const bctx::Context& ctx, const bson_error_t& e);

// Checks the context and, when it has a deadline, adds the time left as maxTimeMS to `opts`
// (when not null).
[[nodiscard]] berrors::Error ApplyContext(const bctx::Context& ctx, bson_t* opts);

// The number at `key` of a reply; 0 when there is none.
[[nodiscard]] std::int64_t ReplyInt(const bson_t* reply, const char* key);

// Turns the reply of a write command into an error: the driver reports a failed command
// itself, while write errors and write concern errors arrive inside a successful reply.
[[nodiscard]] berrors::Error CheckWriteReply(const bson_t* reply);

}  // namespace tagstore::mongo::internal

#endif  // API_PKG_MONGO_CALL_H_
