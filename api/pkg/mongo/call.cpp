/*
 * Surrounds driver calls with the call's context and the library's errors. Before a call,
 * ApplyContext refuses a context that has ended and passes the time left to the server as
 * maxTimeMS. After it, CallError sorts a driver failure into an ended context, an unreachable
 * server or a plain client error, while CheckWriteReply looks for errors inside a reply that the
 * driver counts as a success.
 */
#include "api/pkg/mongo/call.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "api/pkg/mongo/errors.h"

namespace tagstore::mongo::internal {
namespace {

// Means a time limit only together with the server error domain; CallError tests both.
constexpr std::uint32_t kMaxTimeMSExpired = 50;

// The server takes maxTimeMS as a 32-bit count and refuses a larger one; a deadline that far
// away bounds nothing, so it is sent as the largest count.
std::int64_t MaxTimeMS(std::chrono::milliseconds left) {
  // Thirty days are 2592000000 ms, over the limit, and go out as 2147483647.
  return std::min<std::int64_t>(left.count(), std::numeric_limits<std::int32_t>::max());
}

// The client error of one error document of a reply ({"code": ..., "errmsg": ...}).
berrors::Error ReplyError(const bson_iter_t& doc, std::uint32_t domain, std::string message) {
  // The fields may come in any order and either may be absent: the code then stays 0 and the
  // caller's default message stands.
  std::uint32_t code = 0;
  bson_iter_t e;
  if (bson_iter_recurse(&doc, &e)) {
    while (bson_iter_next(&e)) {
      if (std::strcmp(bson_iter_key(&e), "code") == 0 && BSON_ITER_HOLDS_NUMBER(&e)) {
        code = static_cast<std::uint32_t>(bson_iter_as_int64(&e));
      } else if (std::strcmp(bson_iter_key(&e), "errmsg") == 0 && BSON_ITER_HOLDS_UTF8(&e)) {
        message = bson_iter_utf8(&e, nullptr);
      }
    }
  }
  return NewClientError(domain, code, std::move(message));
}

}  // namespace

const bson_t* OrEmpty(bson::DocumentView doc) {
  // Static, so the pointer stays valid after the return.
  static const bson_t kEmpty = BSON_INITIALIZER;
  return doc.get() != nullptr ? doc.get() : &kEmpty;
}

berrors::Error FromBsonError(const bson_error_t& e) {
  return NewClientError(e.domain, e.code, e.message);
}

bool DeadlineReached(const bctx::Context& ctx) {
  const auto deadline = ctx.Deadline();
  // With 3 ms left this is already true; without a deadline it is false.
  return deadline && std::chrono::steady_clock::now() + std::chrono::milliseconds(5) >= *deadline;
}

berrors::Error EndedWhile(const berrors::Error& ended, std::string_view what,
                          const bson_error_t* detail) {
  std::string text = berrors::Is(ended, bctx::DeadlineExceeded) ? "the call's deadline passed"
                                                                : "the call was cancelled";
  text.append(" while ").append(what);
  // Domain 0 means the driver recorded no error, so there are no details to attach.
  if (detail == nullptr || detail->domain == 0) return berrors::Error::Wrap(ended, text);
  text.append(": ").append(detail->message);
  return berrors::Error::Wrap(ended, text,
                              ClientError{detail->domain, detail->code, detail->message});
}

berrors::Error CallError(const bctx::Context& ctx, const bson_error_t& e) {
  const bool unreachable =
      e.domain == MONGOC_ERROR_STREAM || e.domain == MONGOC_ERROR_SERVER_SELECTION;
  // Without a deadline on the context, the same code is not blamed on the call and is returned as
  // an ordinary client error.
  const bool server_gave_up =
      e.domain == MONGOC_ERROR_SERVER && e.code == kMaxTimeMSExpired && ctx.Deadline().has_value();
  if (!unreachable && !server_gave_up) return FromBsonError(e);
  // The context's own error comes first, so a cancelled call is reported as cancelled even when
  // its deadline is close too.
  berrors::Error ended = ctx.Err();
  if (!ended && (server_gave_up || DeadlineReached(ctx))) ended = bctx::DeadlineExceeded;
  if (!ended) {
    return berrors::Error::Wrap(ErrUnavailable, e.message,
                                ClientError{e.domain, e.code, e.message});
  }
  // Say first what ended the call: the driver's text names the limit it was given for one
  // wait (its server selection slice, say), not the call's deadline.
  if (server_gave_up) {
    return berrors::Error::Wrap(ended,
                                std::string("the server stopped the command at the call's "
                                            "deadline (maxTimeMS): ") +
                                    e.message,
                                ClientError{e.domain, e.code, e.message});
  }
  const char* what = "waiting for the server";
  if (e.domain == MONGOC_ERROR_SERVER_SELECTION) {
    what = "waiting for a server that can take it";
  } else if (e.code == MONGOC_ERROR_STREAM_CONNECT) {
    what = "connecting to the server";
  }
  return EndedWhile(ended, what, &e);
}

berrors::Error ApplyContext(const bctx::Context& ctx, bson_t* opts) {
  if (berrors::Error err = ctx.Err()) return err;
  if (const auto left = ctx.Remaining()) {
    // The server reads a maxTimeMS of 0 as no limit, so a call with no time left must stop here.
    if (left->count() <= 0) return bctx::DeadlineExceeded;
    // Appends without looking for an earlier maxTimeMS, so apply a context only once to the same
    // options.
    if (opts != nullptr) BSON_APPEND_INT64(opts, "maxTimeMS", MaxTimeMS(*left));
  }
  return {};
}

std::int64_t ReplyInt(const bson_t* reply, const char* key) {
  bson_iter_t it;
  // Replies may carry a count as int32, int64 or double, and all three are accepted.
  if (bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) {
    return bson_iter_as_int64(&it);
  }
  return 0;
}

berrors::Error CheckWriteReply(const bson_t* reply) {
  bson_iter_t it;
  bson_iter_t child;
  // Only the first write error is reported, and it takes precedence over a write concern error. An
  // empty array falls through to the next check.
  if (bson_iter_init_find(&it, reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it) &&
      bson_iter_recurse(&it, &child) && bson_iter_next(&child) &&
      BSON_ITER_HOLDS_DOCUMENT(&child)) {
    return ReplyError(child, MONGOC_ERROR_SERVER, "write error");
  }
  if (bson_iter_init_find(&it, reply, "writeConcernError") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    return ReplyError(it, MONGOC_ERROR_WRITE_CONCERN, "write concern error");
  }
  return {};
}

}  // namespace tagstore::mongo::internal
