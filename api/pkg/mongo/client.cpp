#include "api/pkg/mongo/client.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

// bson_t is declared over-aligned; GCC warns when it appears in template arguments.
#pragma GCC diagnostic ignored "-Wignored-attributes"

// The driver's own transport: buffered TCP (or a unix socket), with TLS when the URI asks for
// it, connected within the URI's "connectTimeoutMS". The driver exports it but declares it only
// in its private headers; the deadline stream below wraps what it returns.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* user_data,
                                                                   bson_error_t* error);

namespace tagstore::mongo {
namespace {

using Clock = std::chrono::steady_clock;

// The driver's own log lines: warnings and errors go to stderr as the driver writes them;
// informational and debug lines (server monitoring, for instance) are not this library's to
// print. Servers without sessions refuse "endSessions" when a pool closes, which loses
// nothing, so that warning is dropped too.
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void* user_data) {
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  if (message != nullptr && std::strstr(message, "\"endSessions\"") != nullptr) return;
  mongoc_log_default_handler(level, domain, message, user_data);
}

// Initialises the driver once per process and cleans it up at exit, after every static that
// was created later (pools included) is gone.
void EnsureDriver() {
  struct Driver {
    Driver() {
      mongoc_init();
      mongoc_log_set_handler(DriverLog, nullptr);
    }
    ~Driver() { mongoc_cleanup(); }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
  };
  static Driver driver;
}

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
const bson_t* OrEmpty(bson::DocumentView doc) {
  static const bson_t kEmpty = BSON_INITIALIZER;
  return doc.get() != nullptr ? doc.get() : &kEmpty;
}

// ---- The call's deadline on the wire ---------------------------------------------------------

// The deadline of the driver call running on this thread. The driver does a call's I/O on the
// calling thread, so a connection's stream finds here how long it may still wait.
struct CallDeadline {
  bool set = false;
  Clock::time_point at;
};
thread_local CallDeadline tls_call_deadline;

// Sets the thread's call deadline for the length of one driver call.
class CallScope {
 public:
  explicit CallScope(const std::optional<Clock::time_point>& deadline) : saved_(tls_call_deadline) {
    tls_call_deadline = deadline ? CallDeadline{true, *deadline} : CallDeadline{};
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope() { tls_call_deadline = saved_; }

 private:
  CallDeadline saved_;
};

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

// What the connections of one client have exchanged with the server (see ClientStats).
// Relaxed atomic counters: one add per send or receive, readable from any thread.
struct Traffic {
  std::atomic<std::uint64_t> round_trips{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
};

// What the stream initiator of one of the driver's clients is given.
struct StreamContext {
  mongoc_client_t* client = nullptr;  // what the driver's own initiator wants
  Traffic* traffic = nullptr;         // owned by the pool, which outlives its connections
};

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

// Opens a connection for a client of the pool: the driver's transport, connected within the
// URI's connect timeout or the call's deadline, whichever ends first, and wrapped so that
// its waits obey the deadline of each later call and its traffic is counted. `user_data` is
// the client's StreamContext.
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

// ---- Errors --------------------------------------------------------------------------------

berrors::Error FromBsonError(const bson_error_t& e) {
  return NewClientError(e.domain, e.code, e.message);
}

// A connection URI (or its options) that the driver refused before any round trip: bad
// input, so ErrInvalidArg, with the driver's details kept.
berrors::Error RefusedURI(const bson_error_t& e) {
  return berrors::Error::Wrap(berrors::ErrInvalidArg, e.message,
                              ClientError{e.domain, e.code, e.message});
}

constexpr std::uint32_t kMaxTimeMSExpired = 50;

// Whether the call's deadline is (about) reached: the streams wait to the millisecond, so a
// wait cut by the deadline may end a hair before it.
bool DeadlineReached(const bctx::Context& ctx) {
  const auto deadline = ctx.Deadline();
  return deadline && Clock::now() + std::chrono::milliseconds(5) >= *deadline;
}

// The error of a failed driver call. A server that cannot be reached or did not answer gives
// the context's error when the context has ended (or its deadline cut the wait short), and
// ErrUnavailable otherwise; a server that gave up at maxTimeMS gives DeadlineExceeded. Each
// keeps the driver's details.
berrors::Error CallError(const bctx::Context& ctx, const bson_error_t& e) {
  const bool unreachable =
      e.domain == MONGOC_ERROR_STREAM || e.domain == MONGOC_ERROR_SERVER_SELECTION;
  const bool server_gave_up =
      e.domain == MONGOC_ERROR_SERVER && e.code == kMaxTimeMSExpired && ctx.Deadline().has_value();
  if (!unreachable && !server_gave_up) return FromBsonError(e);
  berrors::Error cause = ctx.Err();
  if (!cause && (server_gave_up || DeadlineReached(ctx))) cause = bctx::DeadlineExceeded;
  if (!cause) cause = ErrUnavailable;
  return berrors::Error::Wrap(cause, e.message, ClientError{e.domain, e.code, e.message});
}

// The server takes maxTimeMS as a 32-bit count and refuses a larger one; a deadline that far
// away bounds nothing, so it is sent as the largest count.
std::int64_t MaxTimeMS(std::chrono::milliseconds left) {
  return std::min<std::int64_t>(left.count(), std::numeric_limits<std::int32_t>::max());
}

// Checks the context and, when it has a deadline, adds the time left as maxTimeMS.
berrors::Error ApplyContext(const bctx::Context& ctx, bson_t* opts) {
  if (berrors::Error err = ctx.Err()) return err;
  if (const auto left = ctx.Remaining()) {
    if (left->count() <= 0) return bctx::DeadlineExceeded;
    if (opts != nullptr) BSON_APPEND_INT64(opts, "maxTimeMS", MaxTimeMS(*left));
  }
  return {};
}

std::int64_t ReplyInt(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) {
    return bson_iter_as_int64(&it);
  }
  return 0;
}

// The client error of one error document of a reply ({"code": ..., "errmsg": ...}).
berrors::Error ReplyError(const bson_iter_t& doc, std::uint32_t domain, std::string message) {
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

// Turns the reply of a write command into an error: the driver reports a failed command
// itself, while write errors and write concern errors arrive inside a successful reply.
berrors::Error CheckWriteReply(const bson_t* reply) {
  bson_iter_t it;
  bson_iter_t child;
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

// How long one driver call may wait for a selectable server before it gives the thread back;
// the call is then tried again while its context and the client's own selection bound allow.
// It also bounds how far past a deadline a call may end while no server can be selected.
constexpr std::chrono::milliseconds kSelectionSlice(100);

// How long a call waits between looks for a free pooled connection: short at first, longer
// while the pool stays exhausted.
constexpr Clock::duration kMinPoolWait = std::chrono::microseconds(100);
constexpr Clock::duration kMaxPoolWait = std::chrono::milliseconds(10);

constexpr std::chrono::milliseconds kDefaultServerSelectionTimeout(30000);

std::chrono::milliseconds UriMillis(const mongoc_uri_t* uri, const char* option,
                                    std::chrono::milliseconds fallback) {
  return std::chrono::milliseconds(
      mongoc_uri_get_option_as_int32(uri, option, static_cast<std::int32_t>(fallback.count())));
}

std::int32_t ClampedMillis(std::chrono::milliseconds d) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(d.count(), 1, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

namespace internal {

// What the pool keeps for one of the driver's clients: its collection handles, made once and
// used only by whoever holds the client.
struct ClientState {
  struct Handle {
    std::string db;
    std::string name;
    mongoc_collection_t* collection;
  };
  std::vector<Handle> handles;
  // Given to the client's stream initiator; lives as long as the client is in the pool.
  StreamContext stream;

  ClientState() = default;
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;
  ~ClientState() {
    for (Handle& h : handles) mongoc_collection_destroy(h.collection);
  }

  mongoc_collection_t* Collection(mongoc_client_t* client, const std::string& db,
                                  const std::string& name) {
    for (const Handle& h : handles) {
      if (h.name == name && h.db == db) return h.collection;
    }
    mongoc_collection_t* made = mongoc_client_get_collection(client, db.c_str(), name.c_str());
    handles.push_back({db, name, made});
    return made;
  }
};

// The connection pool shared by every handle of one client. Disconnect marks it closed; the
// driver pool is destroyed as soon as no operation holds a connection.
struct Pool {
  std::mutex mu;
  mongoc_client_pool_t* pool = nullptr;
  mongoc_uri_t* uri = nullptr;
  bool closed = false;
  int active = 0;
  // The driver's clients handed out so far, with what the pool keeps for each.
  std::unordered_map<mongoc_client_t*, std::unique_ptr<ClientState>> clients;
  // How long a call may wait for a selectable server in all.
  std::chrono::milliseconds server_selection_timeout{kDefaultServerSelectionTimeout};
  std::optional<CursorFault> cursor_fault;
  std::array<berrors::Error, 5> faults;  // by Operation
  std::atomic<bool> has_faults{false};
  // Told of every command sent; kept alive as long as the driver pool that calls it.
  std::shared_ptr<CommandObserver> observer;
  // What the connections exchanged. They count into it until they are destroyed with `pool`,
  // in the destructor's body, before any member goes.
  Traffic traffic;

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { DestroyLocked(); }

  bool Closed() {
    std::lock_guard<std::mutex> lock(mu);
    return closed;
  }

  // The fault injected for `op`, once.
  berrors::Error TakeFault(Operation op) {
    if (!has_faults.load(std::memory_order_acquire)) return {};
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(faults.at(static_cast<std::size_t>(op)), berrors::Error());
  }

  void DestroyLocked() {
    clients.clear();  // collection handles go before the clients that made them
    if (pool != nullptr) mongoc_client_pool_destroy(pool);
    if (uri != nullptr) mongoc_uri_destroy(uri);
    pool = nullptr;
    uri = nullptr;
  }
};

// One pooled connection, held for the length of an operation (or a cursor's life).
class Lease {
 public:
  Lease() = default;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease(Lease&& o) noexcept
      : pool_(std::exchange(o.pool_, nullptr)),
        client_(std::exchange(o.client_, nullptr)),
        state_(std::exchange(o.state_, nullptr)) {}
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      Release();
      pool_ = std::exchange(o.pool_, nullptr);
      client_ = std::exchange(o.client_, nullptr);
      state_ = std::exchange(o.state_, nullptr);
    }
    return *this;
  }
  ~Lease() { Release(); }

  // Waits for a free connection while every one is in use, but only as long as `ctx` is live
  // and the client connected. A client handed out for the first time gets the streams that
  // obey call deadlines.
  [[nodiscard]] static berrors::Error Acquire(const bctx::Context& ctx,
                                              const std::shared_ptr<Pool>& pool, Lease& out) {
    out.Release();
    if (!pool) return ErrClientDisconnected;
    auto pause = kMinPoolWait;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(pool->mu);
        if (pool->closed || pool->pool == nullptr) return ErrClientDisconnected;
        if (mongoc_client_t* client = mongoc_client_pool_try_pop(pool->pool)) {
          std::unique_ptr<ClientState>& state = pool->clients[client];
          if (!state) {
            state = std::make_unique<ClientState>();
            state->stream = {client, &pool->traffic};
            mongoc_client_set_stream_initiator(client, InitiateStream, &state->stream);
          }
          ++pool->active;
          out.pool_ = pool;
          out.client_ = client;
          out.state_ = state.get();
          return {};
        }
      }
      if (berrors::Error err = ctx.Err()) return err;
      if (const auto left = ctx.Remaining()) pause = std::min<Clock::duration>(pause, *left);
      std::this_thread::sleep_for(pause);
      pause = std::min<Clock::duration>(pause * 2, kMaxPoolWait);
    }
  }

  [[nodiscard]] mongoc_client_t* client() const { return client_; }
  [[nodiscard]] Pool& pool() const { return *pool_; }

  // This connection's handle of a collection.
  [[nodiscard]] mongoc_collection_t* Collection(const std::string& db,
                                                const std::string& name) const {
    return state_->Collection(client_, db, name);
  }

  void Release() {
    if (!pool_) return;
    std::lock_guard<std::mutex> lock(pool_->mu);
    if (client_ != nullptr) mongoc_client_pool_push(pool_->pool, client_);
    client_ = nullptr;
    state_ = nullptr;
    if (--pool_->active == 0 && pool_->closed) pool_->DestroyLocked();
    pool_.reset();
  }

 private:
  std::shared_ptr<Pool> pool_;
  mongoc_client_t* client_ = nullptr;
  ClientState* state_ = nullptr;
};

// A collection handle of the driver on a leased connection.
class CollectionLease {
 public:
  CollectionLease() = default;
  CollectionLease(const CollectionLease&) = delete;
  CollectionLease& operator=(const CollectionLease&) = delete;
  CollectionLease(CollectionLease&& o) noexcept
      : lease_(std::move(o.lease_)), coll_(std::exchange(o.coll_, nullptr)) {}
  ~CollectionLease() { Reset(); }

  [[nodiscard]] static berrors::Error Acquire(const bctx::Context& ctx,
                                              const std::shared_ptr<Pool>& pool,
                                              const std::string& db, const std::string& name,
                                              CollectionLease& out) {
    if (berrors::Error err = Lease::Acquire(ctx, pool, out.lease_)) return err;
    out.coll_ = out.lease_.Collection(db, name);
    return {};
  }

  [[nodiscard]] mongoc_collection_t* get() const { return coll_; }
  [[nodiscard]] Pool& pool() const { return lease_.pool(); }

  void Reset() {
    coll_ = nullptr;
    lease_.Release();
  }

 private:
  Lease lease_;
  mongoc_collection_t* coll_ = nullptr;
};

struct CursorState {
  CollectionLease coll;
  mongoc_cursor_t* cursor = nullptr;
  const bson_t* current = nullptr;
  // The first document, read when the cursor was opened, until Next hands it out.
  const bson_t* primed = nullptr;
  // The cursor has yielded its last document (the driver refuses to advance it again).
  bool done = false;
  berrors::Error err;
  std::optional<CursorFault> fault;
  std::size_t yielded = 0;
  // The deadline of the last call on the cursor; it also bounds the close, which may tell the
  // server to drop the cursor.
  std::optional<Clock::time_point> deadline;

  CursorState() = default;
  CursorState(const CursorState&) = delete;
  CursorState& operator=(const CursorState&) = delete;
  ~CursorState() { Close(); }

  void DestroyCursor() {
    done = false;
    if (cursor == nullptr) return;
    CallScope scope(deadline);
    mongoc_cursor_destroy(cursor);
    cursor = nullptr;
  }

  void Close() {
    DestroyCursor();
    current = nullptr;
    primed = nullptr;
    coll.Reset();
  }
};

}  // namespace internal

namespace {

// The driver's command monitoring, handed on to the client's observer.
void CommandStartedCallback(const mongoc_apm_command_started_t* event) {
  auto* observer = static_cast<CommandObserver*>(mongoc_apm_command_started_get_context(event));
  const char* name = mongoc_apm_command_started_get_command_name(event);
  const char* db = mongoc_apm_command_started_get_database_name(event);
  observer->OnCommandStarted({db != nullptr ? db : "", name != nullptr ? name : "",
                              bson::DocumentView(mongoc_apm_command_started_get_command(event))});
}

// Runs one driver call, `attempt(error)`, under the call's deadline. The driver waits at most
// kSelectionSlice for a server that can take the call; while it finds none, nothing was sent
// and the call is tried again, until the context ends or the client's own selection bound
// passes.
template <class Attempt>
berrors::Error RunCall(const bctx::Context& ctx, const internal::Pool& pool, Attempt attempt) {
  CallScope scope(ctx.Deadline());
  const Clock::time_point give_up = Clock::now() + pool.server_selection_timeout;
  for (;;) {
    bson_error_t error{};
    if (attempt(&error)) return {};
    const bool no_server = error.domain == MONGOC_ERROR_SERVER_SELECTION;
    if (!no_server || ctx.Err() || DeadlineReached(ctx) || Clock::now() >= give_up) {
      return CallError(ctx, error);
    }
  }
}

}  // namespace

// ---- Client ----------------------------------------------------------------------------

berrors::Result<Client> Client::Connect(const bctx::Context& ctx, std::string_view uri,
                                        const ClientOptions& options) {
  EnsureDriver();
  if (berrors::Error err = ctx.Err()) return {Client(), err};
  bson_error_t error;
  const std::string uri_text(uri);
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  if (parsed == nullptr) return {Client(), RefusedURI(error)};
  auto pool = std::make_shared<internal::Pool>();
  pool->uri = parsed;

  // The options win over the URI, the URI over the defaults. The driver waits for a server
  // one slice at a time (see RunCall); the whole wait is the pool's to bound.
  pool->server_selection_timeout = options.server_selection_timeout.value_or(
      UriMillis(parsed, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kDefaultServerSelectionTimeout));
  const auto connect_timeout = options.connect_timeout.value_or(
      UriMillis(parsed, MONGOC_URI_CONNECTTIMEOUTMS,
                std::chrono::milliseconds(MONGOC_DEFAULT_CONNECTTIMEOUTMS)));
  const auto socket_timeout = options.socket_timeout.value_or(
      UriMillis(parsed, MONGOC_URI_SOCKETTIMEOUTMS,
                std::chrono::milliseconds(MONGOC_DEFAULT_SOCKETTIMEOUTMS)));
  if (pool->server_selection_timeout.count() <= 0 || connect_timeout.count() <= 0 ||
      socket_timeout.count() <= 0) {
    return {Client(), berrors::InvalidArgument("client timeouts must be positive")};
  }
  mongoc_uri_set_option_as_int32(
      parsed, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
      ClampedMillis(std::min(pool->server_selection_timeout, kSelectionSlice)));
  mongoc_uri_set_option_as_int32(parsed, MONGOC_URI_CONNECTTIMEOUTMS,
                                 ClampedMillis(connect_timeout));
  mongoc_uri_set_option_as_int32(parsed, MONGOC_URI_SOCKETTIMEOUTMS, ClampedMillis(socket_timeout));

  pool->pool = mongoc_client_pool_new_with_error(parsed, &error);
  if (pool->pool == nullptr) return {Client(), RefusedURI(error)};
  mongoc_client_pool_set_error_api(pool->pool, MONGOC_ERROR_API_VERSION_2);
  if (options.command_observer) {
    pool->observer = options.command_observer;
    std::unique_ptr<mongoc_apm_callbacks_t, decltype(&mongoc_apm_callbacks_destroy)> callbacks(
        mongoc_apm_callbacks_new(), &mongoc_apm_callbacks_destroy);
    mongoc_apm_set_command_started_cb(callbacks.get(), &CommandStartedCallback);
    mongoc_client_pool_set_apm_callbacks(pool->pool, callbacks.get(), pool->observer.get());
  }
  return {Client(std::move(pool)), {}};
}

mongo::Database Client::Database(std::string_view name) const {
  return mongo::Database(pool_, std::string(name));
}

berrors::Error Client::Ping(const bctx::Context& ctx) const {
  internal::Lease lease;
  if (berrors::Error err = internal::Lease::Acquire(ctx, pool_, lease)) return err;
  Bson opts;
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return err;
  Bson cmd;
  BSON_APPEND_INT32(cmd.get(), "ping", 1);
  Bson reply;
  return RunCall(ctx, lease.pool(), [&](bson_error_t* error) {
    return mongoc_client_command_with_opts(lease.client(), "admin", cmd.get(), nullptr, opts.get(),
                                           reply.reset(), error);
  });
}

berrors::Error Client::Disconnect(const bctx::Context& /*ctx*/) {
  if (!pool_) return {};
  std::lock_guard<std::mutex> lock(pool_->mu);
  pool_->closed = true;
  if (pool_->active == 0) pool_->DestroyLocked();
  return {};
}

bool Client::connected() const noexcept {
  if (!pool_) return false;
  std::lock_guard<std::mutex> lock(pool_->mu);
  return !pool_->closed;
}

ClientStats Client::Stats() const {
  if (!pool_) return {};
  const Traffic& t = pool_->traffic;
  return {t.round_trips.load(std::memory_order_relaxed),
          t.bytes_sent.load(std::memory_order_relaxed),
          t.bytes_received.load(std::memory_order_relaxed)};
}

void Client::InjectCursorFault(CursorFault fault) const {
  if (!pool_) return;
  std::lock_guard<std::mutex> lock(pool_->mu);
  pool_->cursor_fault = std::move(fault);
}

void Client::InjectFault(OperationFault fault) const {
  if (!pool_) return;
  std::lock_guard<std::mutex> lock(pool_->mu);
  pool_->faults.at(static_cast<std::size_t>(fault.operation)) = std::move(fault.error);
  pool_->has_faults.store(true, std::memory_order_release);
}

// ---- Database --------------------------------------------------------------------------

mongo::Collection Database::Collection(std::string_view name) const {
  return mongo::Collection(pool_, name_, std::string(name));
}

berrors::Error Database::Drop(const bctx::Context& ctx) const {
  internal::Lease lease;
  if (berrors::Error err = internal::Lease::Acquire(ctx, pool_, lease)) return err;
  Bson opts;
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return err;
  mongoc_database_t* db = mongoc_client_get_database(lease.client(), name_.c_str());
  berrors::Error err = RunCall(ctx, lease.pool(), [&](bson_error_t* error) {
    return mongoc_database_drop_with_opts(db, opts.get(), error);
  });
  mongoc_database_destroy(db);
  return err;
}

berrors::Result<std::vector<std::string>> Database::ListCollectionNames(
    const bctx::Context& ctx) const {
  internal::Lease lease;
  if (berrors::Error err = internal::Lease::Acquire(ctx, pool_, lease)) return {{}, err};
  Bson opts;
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return {{}, err};
  mongoc_database_t* db = mongoc_client_get_database(lease.client(), name_.c_str());
  char** names = nullptr;
  berrors::Error err = RunCall(ctx, lease.pool(), [&](bson_error_t* error) {
    names = mongoc_database_get_collection_names_with_opts(db, opts.get(), error);
    return names != nullptr;
  });
  mongoc_database_destroy(db);
  if (err) return {{}, err};
  std::vector<std::string> out;
  for (char** n = names; *n != nullptr; ++n) out.emplace_back(*n);
  bson_strfreev(names);
  return {std::move(out), {}};
}

// ---- Cursor ----------------------------------------------------------------------------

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
  if (s.fault && s.yielded >= s.fault->after_documents) {
    s.err = s.fault->error;
    return false;
  }
  if (s.done) return false;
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
    state_->deadline = ctx.Deadline();
    state_->Close();
  }
  return {};
}

// ---- Collection ------------------------------------------------------------------------

berrors::Error Collection::InsertOne(const bctx::Context& ctx, bson::DocumentView doc) const {
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return err;
  }
  if (berrors::Error fault = coll.pool().TakeFault(Operation::kInsert)) return fault;
  Bson opts;
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return err;
  return RunCall(ctx, coll.pool(), [&](bson_error_t* error) {
    return mongoc_collection_insert_one(coll.get(), doc.get(), opts.get(), nullptr, error);
  });
}

berrors::Error Collection::FindOne(const bctx::Context& ctx, bson::DocumentView filter,
                                   bson::Document& out) const {
  FindOptions opts;
  opts.limit = 1;
  auto [cursor, err] = Find(ctx, filter, opts);
  if (err) return err;
  const bool found = cursor.Next(ctx);
  if (found) out = bson::Document::CopyOf(cursor.Current());
  berrors::Error iter_err = cursor.Err();
  (void)cursor.Close(ctx);
  if (iter_err) return iter_err;
  return found ? berrors::Error() : ErrNoDocuments;
}

berrors::Error Collection::FindOneAndReplace(const bctx::Context& ctx, bson::DocumentView filter,
                                             bson::DocumentView replacement) const {
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return err;
  }
  if (berrors::Error fault = coll.pool().TakeFault(Operation::kReplace)) return fault;
  if (berrors::Error err = ApplyContext(ctx, nullptr)) return err;
  Bson reply;
  berrors::Error err = RunCall(ctx, coll.pool(), [&](bson_error_t* error) {
    return mongoc_collection_replace_one(coll.get(), OrEmpty(filter), replacement.get(), nullptr,
                                         reply.reset(), error);
  });
  if (err) return err;
  return ReplyInt(reply.get(), "matchedCount") == 0 ? ErrNoDocuments : berrors::Error();
}

berrors::Result<std::int64_t> Collection::UpdateOne(const bctx::Context& ctx,
                                                    bson::DocumentView filter,
                                                    bson::DocumentView update) const {
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return {0, err};
  }
  if (berrors::Error fault = coll.pool().TakeFault(Operation::kUpdate)) return {0, fault};
  if (berrors::Error err = ApplyContext(ctx, nullptr)) return {0, err};
  Bson reply;
  berrors::Error err = RunCall(ctx, coll.pool(), [&](bson_error_t* error) {
    return mongoc_collection_update_one(coll.get(), OrEmpty(filter), OrEmpty(update), nullptr,
                                        reply.reset(), error);
  });
  if (err) return {0, err};
  return {ReplyInt(reply.get(), "matchedCount"), {}};
}

berrors::Result<std::int64_t> Collection::UpdateMany(const bctx::Context& ctx,
                                                     bson::DocumentView filter,
                                                     bson::DocumentView update) const {
  return WriteMany(ctx, filter, &update);
}

berrors::Result<std::int64_t> Collection::DeleteOne(const bctx::Context& ctx,
                                                    bson::DocumentView filter) const {
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return {0, err};
  }
  if (berrors::Error fault = coll.pool().TakeFault(Operation::kDelete)) return {0, fault};
  Bson opts;
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return {0, err};
  Bson reply;
  berrors::Error err = RunCall(ctx, coll.pool(), [&](bson_error_t* error) {
    return mongoc_collection_delete_one(coll.get(), OrEmpty(filter), opts.get(), reply.reset(),
                                        error);
  });
  if (err) return {0, err};
  return {ReplyInt(reply.get(), "deletedCount"), {}};
}

berrors::Result<std::int64_t> Collection::DeleteMany(const bctx::Context& ctx,
                                                     bson::DocumentView filter) const {
  return WriteMany(ctx, filter, nullptr);
}

// Multi-document writes are never retried, so they need none of the driver's write helpers;
// they are sent as commands of their own so that maxTimeMS applies to the command (the
// driver's update helpers would put it into the statement).
berrors::Result<std::int64_t> Collection::WriteMany(const bctx::Context& ctx,
                                                    bson::DocumentView filter,
                                                    const bson::DocumentView* update) const {
  const bool is_update = update != nullptr;
  Bson cmd;
  BSON_APPEND_UTF8(cmd.get(), is_update ? "update" : "delete", name_.c_str());
  bson_t statements;
  bson_t statement;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), is_update ? "updates" : "deletes", &statements);
  BSON_APPEND_DOCUMENT_BEGIN(&statements, "0", &statement);
  BSON_APPEND_DOCUMENT(&statement, "q", OrEmpty(filter));
  if (is_update) {
    BSON_APPEND_DOCUMENT(&statement, "u", OrEmpty(*update));
    BSON_APPEND_BOOL(&statement, "multi", true);
  } else {
    BSON_APPEND_INT32(&statement, "limit", 0);
  }
  bson_append_document_end(&statements, &statement);
  bson_append_array_end(cmd.get(), &statements);
  BSON_APPEND_BOOL(cmd.get(), "ordered", true);

  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return {0, err};
  }
  const Operation op = is_update ? Operation::kUpdate : Operation::kDelete;
  if (berrors::Error fault = coll.pool().TakeFault(op)) return {0, fault};
  if (berrors::Error err = ApplyContext(ctx, cmd.get())) return {0, err};
  Bson reply;
  berrors::Error err = RunCall(ctx, coll.pool(), [&](bson_error_t* error) {
    return mongoc_collection_write_command_with_opts(coll.get(), cmd.get(), nullptr, reply.reset(),
                                                     error);
  });
  if (err) return {0, err};
  if (berrors::Error write_err = CheckWriteReply(reply.get())) return {0, write_err};
  return {ReplyInt(reply.get(), is_update ? "nModified" : "n"), {}};
}

berrors::Result<std::int64_t> Collection::CountDocuments(const bctx::Context& ctx,
                                                         bson::DocumentView filter) const {
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return {0, err};
  }
  Bson opts;
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return {0, err};
  std::int64_t n = 0;
  berrors::Error err = RunCall(ctx, coll.pool(), [&](bson_error_t* error) {
    n = mongoc_collection_count_documents(coll.get(), OrEmpty(filter), opts.get(), nullptr, nullptr,
                                          error);
    return n >= 0;
  });
  if (err) return {0, err};
  return {n, {}};
}

berrors::Result<bson::Document> Collection::Distinct(const bctx::Context& ctx, std::string_view key,
                                                     bson::DocumentView filter) const {
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return {{}, err};
  }
  // No maxTimeMS: not every server takes it on a distinct; the deadline still bounds the call.
  if (berrors::Error err = ApplyContext(ctx, nullptr)) return {{}, err};
  Bson cmd;
  BSON_APPEND_UTF8(cmd.get(), "distinct", name_.c_str());
  bson_append_utf8(cmd.get(), "key", 3, key.data(), static_cast<int>(key.size()));
  BSON_APPEND_DOCUMENT(cmd.get(), "query", OrEmpty(filter));
  Bson reply;
  berrors::Error err = RunCall(ctx, coll.pool(), [&](bson_error_t* error) {
    return mongoc_collection_read_command_with_opts(coll.get(), cmd.get(), nullptr, nullptr,
                                                    reply.reset(), error);
  });
  if (err) return {{}, err};
  bson_iter_t it;
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  if (!bson_iter_init_find(&it, reply.get(), "values") || !BSON_ITER_HOLDS_ARRAY(&it)) {
    return {{}, berrors::Error::New("distinct: the reply holds no array of values")};
  }
  bson_iter_array(&it, &length, &data);
  auto [array, copy_err] = bson::Document::FromBytes({data, length});
  return {std::move(array), copy_err};
}

namespace {

// Leases a connection, adds the context's time left to `opts`, opens a driver cursor on the
// connection with `open` and reads its first document, so that a server that cannot be
// selected or reached is reported here, where the call can still be tried again. The cursor
// state keeps the lease, and takes over a fault injected for tests.
template <class Open>
berrors::Error OpenCursor(const bctx::Context& ctx, const std::shared_ptr<internal::Pool>& pool,
                          const std::string& db, const std::string& name, bson_t* opts, Open open,
                          std::unique_ptr<internal::CursorState>& out) {
  auto state = std::make_unique<internal::CursorState>();
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool, db, name, state->coll)) {
    return err;
  }
  if (berrors::Error err = ApplyContext(ctx, opts)) return err;
  state->deadline = ctx.Deadline();
  berrors::Error err = RunCall(ctx, *pool, [&](bson_error_t* error) {
    state->DestroyCursor();
    state->cursor = open(state->coll.get());
    if (mongoc_cursor_next(state->cursor, &state->primed)) return true;
    state->primed = nullptr;
    state->done = true;
    return !mongoc_cursor_error(state->cursor, error);
  });
  if (err) return err;
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    state->fault = std::exchange(pool->cursor_fault, std::nullopt);
  }
  out = std::move(state);
  return {};
}

}  // namespace

berrors::Result<Cursor> Collection::Find(const bctx::Context& ctx, bson::DocumentView filter,
                                         const FindOptions& options) const {
  Bson opts;
  if (options.limit) BSON_APPEND_INT64(opts.get(), "limit", *options.limit);
  if (options.skip) BSON_APPEND_INT64(opts.get(), "skip", *options.skip);
  if (options.sort) BSON_APPEND_DOCUMENT(opts.get(), "sort", options.sort->get());
  if (options.batch_size) BSON_APPEND_INT32(opts.get(), "batchSize", *options.batch_size);
  if (options.projection) {
    BSON_APPEND_DOCUMENT(opts.get(), "projection", options.projection->get());
  }
  const bson_t* f = OrEmpty(filter);
  std::unique_ptr<internal::CursorState> state;
  berrors::Error err = OpenCursor(
      ctx, pool_, db_, name_, opts.get(),
      [&](mongoc_collection_t* coll) {
        return mongoc_collection_find_with_opts(coll, f, opts.get(), nullptr);
      },
      state);
  if (err) return {Cursor(), err};
  return {Cursor(std::move(state)), {}};
}

berrors::Result<Cursor> Collection::Aggregate(const bctx::Context& ctx,
                                              bson::DocumentView pipeline) const {
  Bson opts;
  const bson_t* p = OrEmpty(pipeline);
  std::unique_ptr<internal::CursorState> state;
  berrors::Error err = OpenCursor(
      ctx, pool_, db_, name_, opts.get(),
      [&](mongoc_collection_t* coll) {
        return mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, p, opts.get(), nullptr);
      },
      state);
  if (err) return {Cursor(), err};
  return {Cursor(std::move(state)), {}};
}

berrors::Result<std::string> Collection::CreateIndex(const bctx::Context& ctx,
                                                     bson::DocumentView keys,
                                                     const IndexOptions& options) const {
  std::string name;
  if (options.name) {
    name = *options.name;
  } else {
    char* generated = mongoc_collection_keys_to_index_string(keys.get());
    if (generated == nullptr) {
      return {"", berrors::InvalidArgument("index keys must be directions or index types")};
    }
    name = generated;
    bson_free(generated);
  }
  Bson cmd;
  BSON_APPEND_UTF8(cmd.get(), "createIndexes", name_.c_str());
  bson_t indexes;
  bson_t index;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT(&index, "key", keys.get());
  BSON_APPEND_UTF8(&index, "name", name.c_str());
  BSON_APPEND_BOOL(&index, "unique", options.unique);
  if (options.expire_after_seconds) {
    BSON_APPEND_INT32(&index, "expireAfterSeconds", *options.expire_after_seconds);
  }
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(cmd.get(), &indexes);

  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return {"", err};
  }
  if (berrors::Error fault = coll.pool().TakeFault(Operation::kCreateIndex)) return {"", fault};
  Bson opts;
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return {"", err};
  Bson reply;
  berrors::Error err = RunCall(ctx, coll.pool(), [&](bson_error_t* error) {
    return mongoc_collection_write_command_with_opts(coll.get(), cmd.get(), opts.get(),
                                                     reply.reset(), error);
  });
  if (err) return {"", err};
  return {name, {}};
}

berrors::Result<std::vector<bson::Document>> Collection::ListIndexes(
    const bctx::Context& ctx) const {
  Bson opts;
  std::unique_ptr<internal::CursorState> state;
  berrors::Error err = OpenCursor(
      ctx, pool_, db_, name_, opts.get(),
      [&](mongoc_collection_t* coll) {
        return mongoc_collection_find_indexes_with_opts(coll, opts.get());
      },
      state);
  if (err) return {{}, err};
  Cursor cursor(std::move(state));
  std::vector<bson::Document> out;
  while (cursor.Next(ctx)) out.push_back(bson::Document::CopyOf(cursor.Current()));
  berrors::Error iter_err = cursor.Err();
  (void)cursor.Close(ctx);
  if (iter_err) return {{}, iter_err};
  return {std::move(out), {}};
}

}  // namespace tagstore::mongo
