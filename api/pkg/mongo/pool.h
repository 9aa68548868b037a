// Internal to the client layer (not installed): the connection pool that every handle of one
// client shares, the leases of its connections, and RunCall, which runs one driver call on a
// leased connection under the call's deadline.
#ifndef API_PKG_MONGO_POOL_H_
#define API_PKG_MONGO_POOL_H_

#include <mongoc/mongoc.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/errors.h"
#include "api/pkg/mongo/call.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/mongo/options.h"
#include "api/pkg/mongo/stream.h"
#include "api/pkg/mongo/testing/faults.h"

namespace tagstore::mongo::internal {

// How long one driver call may wait for a selectable server before it gives the thread back;
// the call is then tried again while its context and the client's own selection bound allow.
// It also bounds how far past a deadline a call may end while no server can be selected.
inline constexpr std::chrono::milliseconds kSelectionSlice(100);

inline constexpr std::chrono::milliseconds kDefaultServerSelectionTimeout(30000);

// How many connections of one pool may be opened in the background at once: a server that
// does not answer holds that many threads, not one per caller.
inline constexpr int kMaxOpening = 2;

// What the pool keeps for one of the driver's clients: its collection handles, made once and
// used only by whoever holds the client.
struct ClientState {
  struct Handle {
    std::string db;
    std::string name;
    mongoc_collection_t* collection;
  };
  std::vector<Handle> handles;
  // Given to the client's stream initiator; lives as long as the client's connections, which
  // the driver closes when the pool is destroyed.
  StreamContext stream;

  ClientState() = default;
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;
  ~ClientState() { DropHandles(); }

  // The client's handle of collection `name` of database `db`, made on first use.
  mongoc_collection_t* Collection(mongoc_client_t* client, const std::string& db,
                                  const std::string& name);

  // Destroys the collection handles, which must go before the client that made them.
  void DropHandles();
};

// The connection pool shared by every handle of one client. Disconnect marks it closed; the
// driver pool is destroyed as soon as no operation holds a connection.
struct Pool {
  std::mutex mu;
  mongoc_client_pool_t* pool = nullptr;
  mongoc_uri_t* uri = nullptr;
  bool closed = false;
  int active = 0;
  // Connections being opened in the background (see Lease::Open), at most kMaxOpening, and
  // the signal that one of them is done.
  int opening = 0;
  std::condition_variable opened;
  // The driver's clients handed out so far, with what the pool keeps for each.
  std::unordered_map<mongoc_client_t*, std::unique_ptr<ClientState>> clients;
  // How long a call may wait for a selectable server in all.
  std::chrono::milliseconds server_selection_timeout{kDefaultServerSelectionTimeout};
  // How long opening a connection may take (the URI's connect timeout).
  std::chrono::milliseconds connect_timeout{MONGOC_DEFAULT_CONNECTTIMEOUTMS};
  std::optional<CursorFault> cursor_fault;
  std::array<berrors::Error, 5> faults;  // by Operation
  std::atomic<bool> has_faults{false};
  // What the server said of itself, once asked (see Client::Server).
  std::optional<ServerInfo> server_info;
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
  berrors::Error TakeFault(Operation op);

  // Destroys the driver pool and everything made from it; `mu` is held (or no one else can
  // reach the pool any more).
  void DestroyLocked();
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
        state_(std::exchange(o.state_, nullptr)),
        had_connection_(std::exchange(o.had_connection_, false)) {}
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      Release();
      pool_ = std::exchange(o.pool_, nullptr);
      client_ = std::exchange(o.client_, nullptr);
      state_ = std::exchange(o.state_, nullptr);
      had_connection_ = std::exchange(o.had_connection_, false);
    }
    return *this;
  }
  ~Lease() { Release(); }

  // Waits for a free connection while every one is in use, but only as long as `ctx` is live
  // and the client connected. A client handed out for the first time gets the streams that
  // obey call deadlines. A client without an open connection gets one first (see Open).
  [[nodiscard]] static berrors::Error Acquire(const bctx::Context& ctx,
                                              const std::shared_ptr<Pool>& pool, Lease& out);

  // Makes sure that the leased client has a connection that the call can use, when the call
  // has a deadline that could end before a connection is open. The driver takes a connection
  // that fails to open for a failed server (see InitiateStream), so the connection is opened
  // on a thread of its own, bounded by the client's own limits and never by the caller's
  // deadline, while the caller waits for it only until its context ends. A caller that stops
  // waiting leaves the lease to that thread, which gives the connection back to the pool once
  // it is open (or has failed). At most kMaxOpening connections of a pool open at once; a
  // caller beyond that waits for its turn within its context. Nothing to do for a client with
  // an open connection, or a call whose deadline leaves time to open one.
  [[nodiscard]] static berrors::Error Open(const bctx::Context& ctx, Lease& lease);

  [[nodiscard]] mongoc_client_t* client() const { return client_; }
  [[nodiscard]] Pool& pool() const { return *pool_; }
  [[nodiscard]] StreamContext& stream() const { return state_->stream; }

  // This connection's handle of a collection.
  [[nodiscard]] mongoc_collection_t* Collection(const std::string& db,
                                                const std::string& name) const {
    return state_->Collection(client_, db, name);
  }

  // Gives the connection back to the pool; nothing when none is held. A client that lost its
  // connection while leased (a call that its deadline ended while it waited for a reply) has
  // it opened again in the background first, as Open does, so that the next call finds one
  // open: unless kMaxOpening are being opened already.
  void Release();

 private:
  // Hands the lease to a thread that opens its client's connection and then gives it back to
  // the pool; false when no thread could be started (the lease is then still this one).
  bool Reopen();

  std::shared_ptr<Pool> pool_;
  mongoc_client_t* client_ = nullptr;
  ClientState* state_ = nullptr;
  // The client had an open connection when the call got it (or once Open opened one).
  bool had_connection_ = false;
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
  [[nodiscard]] Lease& lease() { return lease_; }

  void Reset() {
    coll_ = nullptr;
    lease_.Release();
  }

 private:
  Lease lease_;
  mongoc_collection_t* coll_ = nullptr;
};

// Runs one driver call, `attempt(error)`, under the call's deadline, and returns the driver's
// error (domain 0 on success). The driver waits at most kSelectionSlice for a server that can
// take the call; while it finds none, nothing was sent and the call is tried again, until the
// context ends or the client's own selection bound passes.
template <class Attempt>
bson_error_t TryCall(const bctx::Context& ctx, Pool& pool, Attempt& attempt) {
  CallScope scope(ctx.Deadline());
  const Clock::time_point give_up = Clock::now() + pool.server_selection_timeout;
  bool waited = false;
  for (;;) {
    bson_error_t error{};
    if (attempt(&error)) return bson_error_t{};
    const bool no_server = error.domain == MONGOC_ERROR_SERVER_SELECTION;
    if (no_server && !std::exchange(waited, true)) {
      pool.traffic.selection_waits.fetch_add(1, std::memory_order_relaxed);
    }
    if (!no_server || ctx.Err() || DeadlineReached(ctx) || Clock::now() >= give_up) {
      return error;
    }
  }
}

// RunCall for a write, a command, or anything else that is not tried again after it failed.
template <class Attempt>
berrors::Error RunCall(const bctx::Context& ctx, Lease& lease, Attempt attempt) {
  const bson_error_t error = TryCall(ctx, lease.pool(), attempt);
  return error.domain == 0 ? berrors::Error() : CallError(ctx, error);
}

// Whether a read that failed with `error` may be tried once more: the connection broke, or
// the server was stepping down or shutting down. A call that its own deadline ended is not.
[[nodiscard]] bool RetryableRead(const bctx::Context& ctx, const bson_error_t& error);

// RunCall for a read: one that failed for a reason RetryableRead accepts is tried once more,
// on a connection opened as Lease::Open opens one. The driver's own retry of reads is off,
// since it would open that connection within a deadline that has passed.
template <class Attempt>
berrors::Error RunRead(const bctx::Context& ctx, Lease& lease, Attempt attempt) {
  bson_error_t error = TryCall(ctx, lease.pool(), attempt);
  if (error.domain != 0 && RetryableRead(ctx, error)) {
    if (berrors::Error err = Lease::Open(ctx, lease)) return err;
    error = TryCall(ctx, lease.pool(), attempt);
  }
  return error.domain == 0 ? berrors::Error() : CallError(ctx, error);
}

}  // namespace tagstore::mongo::internal

#endif  // API_PKG_MONGO_POOL_H_
