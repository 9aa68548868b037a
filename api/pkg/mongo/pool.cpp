#include "api/pkg/mongo/pool.h"

#include <algorithm>
#include <thread>

#include "api/pkg/mongo/errors.h"

namespace tagstore::mongo::internal {
namespace {

// How long a call waits between looks for a free pooled connection: short at first, longer
// while the pool stays exhausted.
constexpr Clock::duration kMinPoolWait = std::chrono::microseconds(100);
constexpr Clock::duration kMaxPoolWait = std::chrono::milliseconds(10);

}  // namespace

ClientState::~ClientState() {
  for (Handle& h : handles) mongoc_collection_destroy(h.collection);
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
  clients.clear();  // collection handles go before the clients that made them
  if (pool != nullptr) mongoc_client_pool_destroy(pool);
  if (uri != nullptr) mongoc_uri_destroy(uri);
  pool = nullptr;
  uri = nullptr;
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
        return {};
      }
    }
    if (berrors::Error err = ctx.Err()) return err;
    if (const auto left = ctx.Remaining()) pause = std::min<Clock::duration>(pause, *left);
    std::this_thread::sleep_for(pause);
    pause = std::min<Clock::duration>(pause * 2, kMaxPoolWait);
  }
}

void Lease::Release() {
  if (!pool_) return;
  std::lock_guard<std::mutex> lock(pool_->mu);
  if (client_ != nullptr) mongoc_client_pool_push(pool_->pool, client_);
  client_ = nullptr;
  state_ = nullptr;
  if (--pool_->active == 0 && pool_->closed) pool_->DestroyLocked();
  pool_.reset();
}

}  // namespace tagstore::mongo::internal
