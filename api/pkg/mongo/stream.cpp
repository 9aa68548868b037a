#include "api/pkg/mongo/stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

// The driver's own transport: buffered TCP (or a unix socket), with TLS when the URI asks for
// it, connected within the URI's "connectTimeoutMS". The driver exports it but declares it only
// in its private headers; the deadline stream below wraps what it returns.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* user_data,
                                                                   bson_error_t* error);

namespace tagstore::mongo::internal {
namespace {

thread_local CallDeadline tls_call_deadline;

// A wait the driver asks for (negative: no limit), shortened to `until`. Zero once it has
// passed: the stream then fails at once unless the data is already there.
std::int32_t WaitUntil(std::int32_t timeout_msec, Clock::time_point until) {
  const std::int64_t left =
      std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  const auto bounded = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(left, 0, std::numeric_limits<std::int32_t>::max()));
  return timeout_msec < 0 ? bounded : std::min(timeout_msec, bounded);
}

// A wait the driver asks for, shortened to what is left of the call's deadline.
std::int32_t BoundedWait(std::int32_t timeout_msec) {
  const CallDeadline& deadline = tls_call_deadline;
  return deadline.set ? WaitUntil(timeout_msec, deadline.at) : timeout_msec;
}

// A connection's stream: the driver's own stream, with every wait shortened to the deadline
// of the call that runs on the thread, counting its traffic. While the connection is being
// opened (its handshake) the waits are bounded by the connect timeout instead. The driver
// holds it as a mongoc_stream_t, its first member.
struct DeadlineStream {
  mongoc_stream_t vtable{};
  mongoc_stream_t* inner = nullptr;
  StreamContext* context = nullptr;
  // Something was sent since the last receive: the next receive completes a round trip. A
  // connection is used by one thread at a time, so this needs no lock.
  bool awaiting_reply = false;
  // The handshake is not over yet: no command of an operation has been sent.
  bool opening = true;
  Clock::time_point open_until;
  // The last send or receive failed because its wait was cut short (by the call's deadline,
  // or the connect timeout while opening). The driver must take that for a timeout, which on
  // an open connection is no failure of the server; the socket says so only when it waited
  // at least a millisecond, and a wait cut to nothing reads to it as "try again".
  bool cut_short = false;

  [[nodiscard]] std::int32_t Bound(std::int32_t timeout_msec) const {
    return opening ? WaitUntil(timeout_msec, open_until) : BoundedWait(timeout_msec);
  }
};

// Not one of the driver's stream types, so that no driver code takes it for one of its own.
constexpr int kDeadlineStreamType = 0x4454;

DeadlineStream* AsDeadlineStream(mongoc_stream_t* stream) {
  return reinterpret_cast<DeadlineStream*>(stream);  // NOLINT: the vtable is the first member
}

mongoc_stream_t* Inner(mongoc_stream_t* stream) { return AsDeadlineStream(stream)->inner; }

// The commands of a connection's handshake: hello (or its legacy name) and authentication.
bool IsHandshakeCommand(std::string_view name) {
  return name == "hello" || name == "isMaster" || name == "ismaster" || name == "saslStart" ||
         name == "saslContinue" || name == "authenticate" || name == "getnonce";
}

// The name of the command in an outgoing message: the first key of its body, in an OP_MSG
// (opcode 2013) or a legacy OP_QUERY (2004); empty for anything else (a compressed message
// is never part of a handshake).
std::string_view CommandName(const mongoc_iovec_t* iov, std::size_t iovcnt,
                             std::array<char, 128>& buf) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < iovcnt && n < buf.size(); ++i) {
    const std::size_t take = std::min(buf.size() - n, static_cast<std::size_t>(iov[i].iov_len));
    std::memcpy(buf.data() + n, iov[i].iov_base, take);
    n += take;
  }
  const auto int32_at = [&](std::size_t at) {
    std::uint32_t v = 0;
    if (at + 4 <= n) std::memcpy(&v, buf.data() + at, 4);
    return BSON_UINT32_FROM_LE(v);
  };
  std::size_t body = 0;  // where the command document starts
  switch (int32_at(12)) {
    case 2013:  // header, flagBits, section kind 0
      if (n < 21 || buf[20] != 0) return {};
      body = 21;
      break;
    case 2004: {  // header, flags, full collection name, numberToSkip, numberToReturn
      const void* end = std::memchr(buf.data() + 20, '\0', n > 20 ? n - 20 : 0);
      if (end == nullptr) return {};
      body = static_cast<std::size_t>(static_cast<const char*>(end) - buf.data()) + 1 + 8;
      break;
    }
    default:
      return {};
  }
  const std::size_t key = body + 4 + 1;  // the document's length, the first element's type
  if (key >= n) return {};
  const void* end = std::memchr(buf.data() + key, '\0', n - key);
  if (end == nullptr) return {};
  return {buf.data() + key,
          static_cast<std::size_t>(static_cast<const char*>(end) - buf.data()) - key};
}

void CountClosed(DeadlineStream& s) {
  --s.context->open;
  s.context->traffic->connections_closed.fetch_add(1, std::memory_order_relaxed);
}

void StreamDestroy(mongoc_stream_t* stream) {
  std::unique_ptr<DeadlineStream> owned(AsDeadlineStream(stream));
  CountClosed(*owned);
  mongoc_stream_destroy(owned->inner);
}

void StreamFailed(mongoc_stream_t* stream) {
  std::unique_ptr<DeadlineStream> owned(AsDeadlineStream(stream));
  CountClosed(*owned);
  mongoc_stream_failed(owned->inner);
}

int StreamClose(mongoc_stream_t* stream) { return mongoc_stream_close(Inner(stream)); }

int StreamFlush(mongoc_stream_t* stream) { return mongoc_stream_flush(Inner(stream)); }

ssize_t StreamWritev(mongoc_stream_t* stream, mongoc_iovec_t* iov, std::size_t iovcnt,
                     std::int32_t timeout_msec) {
  DeadlineStream* s = AsDeadlineStream(stream);
  if (s->opening) {
    std::array<char, 128> buf{};
    s->opening = IsHandshakeCommand(CommandName(iov, iovcnt, buf));
  }
  // The inner stream advances the vector as it sends: measure it first.
  std::size_t total = 0;
  for (std::size_t i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
  const std::int32_t bound = s->Bound(timeout_msec);
  const ssize_t sent = mongoc_stream_writev(s->inner, iov, iovcnt, bound);
  s->cut_short = bound != timeout_msec && (sent < 0 || static_cast<std::size_t>(sent) < total);
  if (sent > 0) {
    s->context->traffic->bytes_sent.fetch_add(static_cast<std::uint64_t>(sent),
                                              std::memory_order_relaxed);
    s->awaiting_reply = true;
  }
  return sent;
}

ssize_t StreamReadv(mongoc_stream_t* stream, mongoc_iovec_t* iov, std::size_t iovcnt,
                    std::size_t min_bytes, std::int32_t timeout_msec) {
  DeadlineStream* s = AsDeadlineStream(stream);
  const std::int32_t bound = s->Bound(timeout_msec);
  const ssize_t got = mongoc_stream_readv(s->inner, iov, iovcnt, min_bytes, bound);
  s->cut_short = bound != timeout_msec && (got < 0 || static_cast<std::size_t>(got) < min_bytes);
  if (got > 0) {
    Traffic& traffic = *s->context->traffic;
    traffic.bytes_received.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    if (std::exchange(s->awaiting_reply, false)) {
      traffic.round_trips.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return got;
}

int StreamSetsockopt(mongoc_stream_t* stream, int level, int optname, void* optval,
                     mongoc_socklen_t optlen) {
  return mongoc_stream_setsockopt(Inner(stream), level, optname, optval, optlen);
}

mongoc_stream_t* StreamBase(mongoc_stream_t* stream) { return Inner(stream); }

bool StreamCheckClosed(mongoc_stream_t* stream) {
  return mongoc_stream_check_closed(Inner(stream));
}

bool StreamTimedOut(mongoc_stream_t* stream) {
  return AsDeadlineStream(stream)->cut_short || mongoc_stream_timed_out(Inner(stream));
}

bool StreamShouldRetry(mongoc_stream_t* stream) {
  return mongoc_stream_should_retry(Inner(stream));
}

ssize_t StreamPoll(mongoc_stream_poll_t* streams, std::size_t nstreams, std::int32_t timeout) {
  std::vector<mongoc_stream_poll_t> inner(streams, streams + nstreams);
  // The shortest of the streams' bounds (negative: no limit).
  std::int32_t bounded = -1;
  for (mongoc_stream_poll_t& p : inner) {
    std::int32_t bound = BoundedWait(timeout);
    if (p.stream->type == kDeadlineStreamType) {
      bound = AsDeadlineStream(p.stream)->Bound(timeout);
      p.stream = Inner(p.stream);
    }
    bounded = bounded < 0 ? bound : (bound < 0 ? bounded : std::min(bounded, bound));
  }
  const ssize_t ready = mongoc_stream_poll(inner.data(), nstreams, bounded);
  for (std::size_t i = 0; i < nstreams; ++i) streams[i].revents = inner[i].revents;
  return ready;
}

}  // namespace

CallScope::CallScope(const std::optional<Clock::time_point>& deadline) : saved_(tls_call_deadline) {
  tls_call_deadline = deadline ? CallDeadline{true, *deadline} : CallDeadline{};
}

CallScope::~CallScope() { tls_call_deadline = saved_; }

mongoc_stream_t* InitiateStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                void* user_data, bson_error_t* error) {
  auto* context = static_cast<StreamContext*>(user_data);
  const Clock::time_point start = Clock::now();
  mongoc_stream_t* inner =
      mongoc_client_default_stream_initiator(uri, host, context->client, error);
  if (inner == nullptr) return nullptr;
  auto stream = std::make_unique<DeadlineStream>();
  stream->vtable.type = kDeadlineStreamType;
  stream->vtable.destroy = StreamDestroy;
  stream->vtable.failed = StreamFailed;
  stream->vtable.close = StreamClose;
  stream->vtable.flush = StreamFlush;
  stream->vtable.writev = StreamWritev;
  stream->vtable.readv = StreamReadv;
  stream->vtable.setsockopt = StreamSetsockopt;
  stream->vtable.get_base_stream = StreamBase;
  stream->vtable.check_closed = StreamCheckClosed;
  stream->vtable.poll = StreamPoll;
  stream->vtable.timed_out = StreamTimedOut;
  stream->vtable.should_retry = StreamShouldRetry;
  stream->inner = inner;
  stream->context = context;
  stream->open_until =
      start + std::chrono::milliseconds(mongoc_uri_get_option_as_int32(
                  uri, MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_DEFAULT_CONNECTTIMEOUTMS));
  ++context->open;
  context->servers_lost_seen = context->traffic->servers_lost.load(std::memory_order_relaxed);
  context->traffic->connections_opened.fetch_add(1, std::memory_order_relaxed);
  return &stream.release()->vtable;
}

}  // namespace tagstore::mongo::internal
