#include "api/pkg/mongo/stream.h"

#include <algorithm>
#include <limits>
#include <memory>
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

// A wait the driver asks for (negative: no limit), shortened to what is left of the call's
// deadline. Zero once the deadline has passed: the stream then fails at once unless the data
// is already there.
std::int32_t BoundedWait(std::int32_t timeout_msec) {
  const CallDeadline& deadline = tls_call_deadline;
  if (!deadline.set) return timeout_msec;
  const std::int64_t left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline.at - Clock::now()).count();
  const auto bounded = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(left, 0, std::numeric_limits<std::int32_t>::max()));
  return timeout_msec < 0 ? bounded : std::min(timeout_msec, bounded);
}

// A connection's stream: the driver's own stream, with every wait shortened to the deadline
// of the call that runs on the thread, counting its traffic. The driver holds it as a
// mongoc_stream_t, its first member.
struct DeadlineStream {
  mongoc_stream_t vtable{};
  mongoc_stream_t* inner = nullptr;
  Traffic* traffic = nullptr;
  // Something was sent since the last receive: the next receive completes a round trip. A
  // connection is used by one thread at a time, so this needs no lock.
  bool awaiting_reply = false;
};

// Not one of the driver's stream types, so that no driver code takes it for one of its own.
constexpr int kDeadlineStreamType = 0x4454;

DeadlineStream* AsDeadlineStream(mongoc_stream_t* stream) {
  return reinterpret_cast<DeadlineStream*>(stream);  // NOLINT: the vtable is the first member
}

mongoc_stream_t* Inner(mongoc_stream_t* stream) { return AsDeadlineStream(stream)->inner; }

void StreamDestroy(mongoc_stream_t* stream) {
  std::unique_ptr<DeadlineStream> owned(AsDeadlineStream(stream));
  mongoc_stream_destroy(owned->inner);
}

void StreamFailed(mongoc_stream_t* stream) {
  std::unique_ptr<DeadlineStream> owned(AsDeadlineStream(stream));
  mongoc_stream_failed(owned->inner);
}

int StreamClose(mongoc_stream_t* stream) { return mongoc_stream_close(Inner(stream)); }

int StreamFlush(mongoc_stream_t* stream) { return mongoc_stream_flush(Inner(stream)); }

ssize_t StreamWritev(mongoc_stream_t* stream, mongoc_iovec_t* iov, std::size_t iovcnt,
                     std::int32_t timeout_msec) {
  const ssize_t sent = mongoc_stream_writev(Inner(stream), iov, iovcnt, BoundedWait(timeout_msec));
  if (sent > 0) {
    DeadlineStream* s = AsDeadlineStream(stream);
    s->traffic->bytes_sent.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
    s->awaiting_reply = true;
  }
  return sent;
}

ssize_t StreamReadv(mongoc_stream_t* stream, mongoc_iovec_t* iov, std::size_t iovcnt,
                    std::size_t min_bytes, std::int32_t timeout_msec) {
  const ssize_t got =
      mongoc_stream_readv(Inner(stream), iov, iovcnt, min_bytes, BoundedWait(timeout_msec));
  if (got > 0) {
    DeadlineStream* s = AsDeadlineStream(stream);
    s->traffic->bytes_received.fetch_add(static_cast<std::uint64_t>(got),
                                         std::memory_order_relaxed);
    if (std::exchange(s->awaiting_reply, false)) {
      s->traffic->round_trips.fetch_add(1, std::memory_order_relaxed);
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

bool StreamTimedOut(mongoc_stream_t* stream) { return mongoc_stream_timed_out(Inner(stream)); }

bool StreamShouldRetry(mongoc_stream_t* stream) {
  return mongoc_stream_should_retry(Inner(stream));
}

ssize_t StreamPoll(mongoc_stream_poll_t* streams, std::size_t nstreams, std::int32_t timeout) {
  std::vector<mongoc_stream_poll_t> inner(streams, streams + nstreams);
  for (mongoc_stream_poll_t& p : inner) {
    if (p.stream->type == kDeadlineStreamType) p.stream = Inner(p.stream);
  }
  const ssize_t ready = mongoc_stream_poll(inner.data(), nstreams, BoundedWait(timeout));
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
  const auto* context = static_cast<const StreamContext*>(user_data);
  mongoc_client_t* client = context->client;
  const std::int32_t configured = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS,
                                                                 MONGOC_DEFAULT_CONNECTTIMEOUTMS);
  const std::int32_t bounded = BoundedWait(configured);
  mongoc_stream_t* inner = nullptr;
  if (bounded == configured) {
    inner = mongoc_client_default_stream_initiator(uri, host, client, error);
  } else if (bounded == 0) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                   "the call's deadline passed before connecting to %s", host->host_and_port);
    return nullptr;
  } else {
    mongoc_uri_t* shorter = mongoc_uri_copy(uri);
    mongoc_uri_set_option_as_int32(shorter, MONGOC_URI_CONNECTTIMEOUTMS, bounded);
    inner = mongoc_client_default_stream_initiator(shorter, host, client, error);
    mongoc_uri_destroy(shorter);
  }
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
  stream->traffic = context->traffic;
  return &stream.release()->vtable;
}

}  // namespace tagstore::mongo::internal
