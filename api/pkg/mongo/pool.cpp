#include "api/pkg/mongo/pool.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "api/pkg/mongo/driver.h"
#include "api/pkg/mongo/errors.h"

namespace tagstore::mongo::internal {
namespace {

// How long a call waits between looks for a free pooled connection: short at first, longer
// while the pool stays exhausted.
constexpr Clock::duration kMinPoolWait = std::chrono::microseconds(100);
constexpr Clock::duration kMaxPoolWait = std::chrono::milliseconds(10);

// How often a caller waiting for its connection to open looks whether its context was
// cancelled (a deadline wakes it by itself).
constexpr Clock::duration kCancelPoll = std::chrono::milliseconds(10);

// Server error codes after which the driver's own retry of reads would try again: the server
// is stepping down, shutting down or cannot reach another member.
constexpr std::array<std::uint32_t, 11> kRetryableReadCodes = {
    11600,  // InterruptedAtShutdown
    11602,  // InterruptedDueToReplStateChange
    10107,  // NotWritablePrimary
    13435,  // NotPrimaryNoSecondaryOk
    13436,  // NotPrimaryOrSecondary
    189,    // PrimarySteppedDown
    91,     // ShutdownInProgress
    7,      // HostNotFound
    6,      // HostUnreachable
    89,     // NetworkTimeout
    9001,   // SocketException
};

// Whether the leased client needs a connection opened before a call with `ctx`: it has none
// (or had one before a server was lost, which the driver may find stale), and the call's
// deadline might end before one is open.
bool NeedsOpening(const bctx::Context& ctx, const Pool& pool, const StreamContext& stream) {
  const auto left = ctx.Remaining();
  if (!left || *left >= pool.connect_timeout) return false;
  return stream.open == 0 ||
         stream.servers_lost_seen != pool.traffic.servers_lost.load(std::memory_order_relaxed);
}

// What a caller and the thread that opens a connection for it share.
struct Opening {
  std::mutex mu;
  std::condition_variable cv;
  // The caller's lease: the thread's while it works, the caller's again once it is done, or
  // given back to the pool by the thread when the caller stopped waiting.
  Lease lease;
  bool done = false;       // guarded by mu
  bool abandoned = false;  // guarded by mu
  // The thread's last error (domain 0: none), for the caller's error when it stops waiting.
  bson_error_t error{};  // guarded by mu
};

// Opens the leased client's connection to the server that a write would select, waiting for
// one to be selectable within the pool's own bound (or until the caller stops waiting). No
// call deadline applies: the connect and the handshake are bounded by the connect timeout.
void OpenConnection(const std::shared_ptr<Opening>& op) {
  mongoc_client_t* client = op->lease.client();
  Pool& pool = op->lease.pool();
  const Clock::time_point give_up = Clock::now() + pool.server_selection_timeout;
  const CallScope no_deadline(std::nullopt);
  bson_error_t error{};
  for (bool waited = false;; waited = true) {
    mongoc_server_description_t* selected =
        mongoc_client_select_server(client, /*for_writes=*/true, nullptr, &error);
    if (selected != nullptr) {
      const std::uint32_t id = mongoc_server_description_id(selected);
      mongoc_server_description_destroy(selected);
      mongoc_server_description_t* handshake =
          mongoc_client_get_handshake_description(client, id, nullptr, &error);
      if (handshake != nullptr) {
        error = bson_error_t{};
        op->lease.stream().servers_lost_seen =
            pool.traffic.servers_lost.load(std::memory_order_relaxed);
      }
      mongoc_server_description_destroy(handshake);
      break;
    }
    if (!waited) pool.traffic.selection_waits.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(op->mu);
    op->error = error;
    if (op->abandoned || Clock::now() >= give_up) break;
  }
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    --pool.opening;
  }
  pool.opened.notify_all();
  std::unique_lock<std::mutex> lock(op->mu);
  op->done = true;
  op->error = error;
  if (op->abandoned) {
    Lease lease = std::move(op->lease);
    lock.unlock();
    lease.Release();
    return;
  }
  lock.unlock();
  op->cv.notify_all();
}

// Starts a thread that runs OpenConnection(op) and counts as background work; false when no
// thread could be started, and the pool's count of connections being opened is given back.
bool StartOpening(const std::shared_ptr<Opening>& op) {
  Pool& pool = op->lease.pool();
  BackgroundWork::Begin();
  try {
    std::thread([op] {
      OpenConnection(op);
      BackgroundWork::End();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    BackgroundWork::End();
    {
      std::lock_guard<std::mutex> lock(pool.mu);
      --pool.opening;
    }
    pool.opened.notify_all();
    return false;
  }
}

}  // namespace

void ClientState::DropHandles() {
  for (Handle& h : handles) mongoc_collection_destroy(h.collection);
  handles.clear();
}

mongoc_collection_t* ClientState::Collection(mongoc_client_t* client, const std::string& db,
                                             const std::string& name) {
  for (const Handle& h : handles) {
    if (h.name == name && h.db == db) return h.collection;
  }
  mongoc_collection_t* made = mongoc_client_get_collection(client, db.c_str(), name.c_str());
  handles.push_back({db, name, made});
  return made;
}

berrors::Error Pool::TakeFault(Operation op) {
  if (!has_faults.load(std::memory_order_acquire)) return {};
  std::lock_guard<std::mutex> lock(mu);
  return std::exchange(faults.at(static_cast<std::size_t>(op)), berrors::Error());
}

void Pool::DestroyLocked() {
  // Collection handles go before the clients that made them, and what the clients' streams
  // count into goes after the streams, which the driver closes with its pool.
  for (auto& [client, state] : clients) state->DropHandles();
  if (pool != nullptr) mongoc_client_pool_destroy(pool);
  clients.clear();
  if (uri != nullptr) mongoc_uri_destroy(uri);
  pool = nullptr;
  uri = nullptr;
}

bool RetryableRead(const bctx::Context& ctx, const bson_error_t& error) {
  if (ctx.Err() || DeadlineReached(ctx)) return false;
  if (error.domain == MONGOC_ERROR_STREAM) return true;
  return error.domain == MONGOC_ERROR_SERVER &&
         std::find(kRetryableReadCodes.begin(), kRetryableReadCodes.end(), error.code) !=
             kRetryableReadCodes.end();
}

berrors::Error Lease::Acquire(const bctx::Context& ctx, const std::shared_ptr<Pool>& pool,
                              Lease& out) {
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
        out.had_connection_ = state->stream.open > 0;
        break;
      }
    }
    if (berrors::Error err = ctx.Err()) {
      return EndedWhile(err, "waiting for a free pooled connection", nullptr);
    }
    if (const auto left = ctx.Remaining()) pause = std::min<Clock::duration>(pause, *left);
    std::this_thread::sleep_for(pause);
    pause = std::min<Clock::duration>(pause * 2, kMaxPoolWait);
  }
  return Open(ctx, out);
}

berrors::Error Lease::Open(const bctx::Context& ctx, Lease& lease) {
  if (!NeedsOpening(ctx, *lease.pool_, lease.stream())) return {};
  Pool& pool = *lease.pool_;
  const auto deadline = ctx.Deadline();
  {
    std::unique_lock<std::mutex> lock(pool.mu);
    while (pool.opening >= kMaxOpening) {
      if (berrors::Error err = ctx.Err()) {
        return EndedWhile(err, "waiting to open a connection to the server", nullptr);
      }
      const Clock::time_point wake = Clock::now() + kCancelPoll;
      pool.opened.wait_until(lock, deadline ? std::min(*deadline, wake) : wake);
    }
    ++pool.opening;
  }
  auto op = std::make_shared<Opening>();
  op->lease = std::move(lease);
  if (!StartOpening(op)) {
    // No thread to spare: the call opens its connection itself, within the connect timeout.
    lease = std::move(op->lease);
    return {};
  }
  std::unique_lock<std::mutex> lock(op->mu);
  while (!op->done) {
    if (berrors::Error err = ctx.Err()) {
      op->abandoned = true;
      return EndedWhile(err, "opening a connection to the server", &op->error);
    }
    const Clock::time_point wake = Clock::now() + kCancelPoll;
    op->cv.wait_until(lock, deadline ? std::min(*deadline, wake) : wake);
  }
  lease = std::move(op->lease);
  lease.had_connection_ = lease.stream().open > 0;
  const bson_error_t error = op->error;
  lock.unlock();
  return error.domain == 0 ? berrors::Error() : CallError(ctx, error);
}

bool Lease::Reopen() {
  {
    std::lock_guard<std::mutex> lock(pool_->mu);
    if (pool_->closed || pool_->opening >= kMaxOpening) return false;
    ++pool_->opening;
  }
  auto op = std::make_shared<Opening>();
  op->abandoned = true;  // no caller waits for it
  op->lease = std::move(*this);
  op->lease.had_connection_ = false;  // the thread gives it back as it is
  if (StartOpening(op)) return true;
  *this = std::move(op->lease);
  return false;
}

void Lease::Release() {
  if (!pool_) return;
  if (client_ != nullptr && had_connection_ && state_->stream.open == 0 && Reopen()) return;
  std::lock_guard<std::mutex> lock(pool_->mu);
  if (client_ != nullptr) mongoc_client_pool_push(pool_->pool, client_);
  client_ = nullptr;
  state_ = nullptr;
  if (--pool_->active == 0 && pool_->closed) pool_->DestroyLocked();
  pool_.reset();
}

}  // namespace tagstore::mongo::internal
