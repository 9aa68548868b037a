#include "api/pkg/mongo/client.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

// bson_t is declared over-aligned; GCC warns when it appears in template arguments.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace mongo {
namespace {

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

berrors::Error FromBsonError(const bson_error_t& e) {
  return NewClientError(e.domain, e.code, e.message);
}

// Owned bson_t created by the driver, released on scope exit.
struct Bson {
  bson_t doc = BSON_INITIALIZER;
  Bson() = default;
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  ~Bson() { bson_destroy(&doc); }
  bson_t* get() { return &doc; }
};

using Clock = std::chrono::steady_clock;

// How long a call waits between looks for a free pooled connection: short at first, longer
// while the pool stays exhausted.
constexpr Clock::duration kMinPoolWait = std::chrono::microseconds(100);
constexpr Clock::duration kMaxPoolWait = std::chrono::milliseconds(10);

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
    BSON_APPEND_INT64(opts, "maxTimeMS", MaxTimeMS(*left));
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

}  // namespace

namespace internal {

// The connection pool shared by every handle of one client. Disconnect marks it closed; the
// driver pool is destroyed as soon as no operation holds a connection.
struct Pool {
  std::mutex mu;
  mongoc_client_pool_t* pool = nullptr;
  mongoc_uri_t* uri = nullptr;
  bool closed = false;
  int active = 0;
  std::optional<CursorFault> fault;

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { DestroyLocked(); }

  bool Closed() {
    std::lock_guard<std::mutex> lock(mu);
    return closed;
  }

  void DestroyLocked() {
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
      : pool_(std::exchange(o.pool_, nullptr)), client_(std::exchange(o.client_, nullptr)) {}
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      Release();
      pool_ = std::exchange(o.pool_, nullptr);
      client_ = std::exchange(o.client_, nullptr);
    }
    return *this;
  }
  ~Lease() { Release(); }

  // Waits for a free connection while every one is in use, but only as long as `ctx` is live
  // and the client connected.
  [[nodiscard]] static berrors::Error Acquire(const bctx::Context& ctx,
                                              const std::shared_ptr<Pool>& pool, Lease& out) {
    if (!pool) return ErrClientDisconnected;
    {
      std::lock_guard<std::mutex> lock(pool->mu);
      if (pool->closed || pool->pool == nullptr) return ErrClientDisconnected;
      ++pool->active;
    }
    out.Release();
    out.pool_ = pool;
    auto pause = kMinPoolWait;
    while ((out.client_ = mongoc_client_pool_try_pop(pool->pool)) == nullptr) {
      berrors::Error err = ctx.Err();
      if (!err && pool->Closed()) err = ErrClientDisconnected;
      if (err) {
        out.Release();
        return err;
      }
      if (const auto left = ctx.Remaining()) pause = std::min<Clock::duration>(pause, *left);
      std::this_thread::sleep_for(pause);
      pause = std::min<Clock::duration>(pause * 2, kMaxPoolWait);
    }
    return {};
  }

  [[nodiscard]] mongoc_client_t* client() const { return client_; }

  void Release() {
    if (!pool_) return;
    std::lock_guard<std::mutex> lock(pool_->mu);
    if (client_ != nullptr) mongoc_client_pool_push(pool_->pool, client_);
    client_ = nullptr;
    if (--pool_->active == 0 && pool_->closed) pool_->DestroyLocked();
    pool_.reset();
  }

 private:
  std::shared_ptr<Pool> pool_;
  mongoc_client_t* client_ = nullptr;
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
    out.coll_ = mongoc_client_get_collection(out.lease_.client(), db.c_str(), name.c_str());
    return {};
  }

  [[nodiscard]] mongoc_collection_t* get() const { return coll_; }

  void Reset() {
    if (coll_ != nullptr) mongoc_collection_destroy(coll_);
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
  berrors::Error err;
  std::optional<CursorFault> fault;
  std::size_t yielded = 0;

  CursorState() = default;
  CursorState(const CursorState&) = delete;
  CursorState& operator=(const CursorState&) = delete;
  ~CursorState() { Close(); }

  void Close() {
    if (cursor != nullptr) mongoc_cursor_destroy(cursor);
    cursor = nullptr;
    current = nullptr;
    coll.Reset();
  }
};

}  // namespace internal

// ---- Client ----------------------------------------------------------------------------

berrors::Result<Client> Client::Connect(const bctx::Context& ctx, std::string_view uri) {
  EnsureDriver();
  if (berrors::Error err = ctx.Err()) return {Client(), err};
  bson_error_t error;
  const std::string uri_text(uri);
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  if (parsed == nullptr) return {Client(), FromBsonError(error)};
  auto pool = std::make_shared<internal::Pool>();
  pool->uri = parsed;
  pool->pool = mongoc_client_pool_new_with_error(parsed, &error);
  if (pool->pool == nullptr) return {Client(), FromBsonError(error)};
  mongoc_client_pool_set_error_api(pool->pool, MONGOC_ERROR_API_VERSION_2);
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
  bson_error_t error;
  if (!mongoc_client_command_with_opts(lease.client(), "admin", cmd.get(), nullptr, opts.get(),
                                       reply.get(), &error)) {
    return FromBsonError(error);
  }
  return {};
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

void Client::InjectCursorFault(CursorFault fault) const {
  if (!pool_) return;
  std::lock_guard<std::mutex> lock(pool_->mu);
  pool_->fault = std::move(fault);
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
  bson_error_t error;
  const bool ok = mongoc_database_drop_with_opts(db, opts.get(), &error);
  mongoc_database_destroy(db);
  return ok ? berrors::Error() : FromBsonError(error);
}

berrors::Result<std::vector<std::string>> Database::ListCollectionNames(
    const bctx::Context& ctx) const {
  internal::Lease lease;
  if (berrors::Error err = internal::Lease::Acquire(ctx, pool_, lease)) return {{}, err};
  Bson opts;
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return {{}, err};
  mongoc_database_t* db = mongoc_client_get_database(lease.client(), name_.c_str());
  bson_error_t error;
  char** names = mongoc_database_get_collection_names_with_opts(db, opts.get(), &error);
  mongoc_database_destroy(db);
  if (names == nullptr) return {{}, FromBsonError(error)};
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
  state_->current = nullptr;
  if (berrors::Error err = ctx.Err()) {
    state_->err = err;
    return false;
  }
  if (state_->fault && state_->yielded >= state_->fault->after_documents) {
    state_->err = state_->fault->error;
    return false;
  }
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(state_->cursor, &doc)) {
    state_->current = doc;
    ++state_->yielded;
    return true;
  }
  bson_error_t error;
  const bson_t* reply = nullptr;
  if (mongoc_cursor_error_document(state_->cursor, &error, &reply)) {
    state_->err = FromBsonError(error);
  }
  return false;
}

bson::DocumentView Cursor::Current() const noexcept {
  return bson::DocumentView(state_ ? state_->current : nullptr);
}

berrors::Error Cursor::Err() const { return state_ ? state_->err : berrors::Error(); }

berrors::Error Cursor::Close(const bctx::Context& /*ctx*/) {
  if (state_) state_->Close();
  return {};
}

// ---- Collection ------------------------------------------------------------------------

berrors::Error Collection::InsertOne(const bctx::Context& ctx, bson::DocumentView doc) const {
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return err;
  }
  Bson opts;
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return err;
  bson_error_t error;
  if (!mongoc_collection_insert_one(coll.get(), doc.get(), opts.get(), nullptr, &error)) {
    return FromBsonError(error);
  }
  return {};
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
  Bson extra;
  if (berrors::Error err = ApplyContext(ctx, extra.get())) return err;
  mongoc_find_and_modify_opts_t* opts = mongoc_find_and_modify_opts_new();
  mongoc_find_and_modify_opts_set_update(opts, replacement.get());
  mongoc_find_and_modify_opts_append(opts, extra.get());
  Bson reply;
  bson_error_t error;
  const bool ok = mongoc_collection_find_and_modify_with_opts(coll.get(), filter.get(), opts,
                                                              reply.get(), &error);
  mongoc_find_and_modify_opts_destroy(opts);
  if (!ok) return FromBsonError(error);
  bson_iter_t it;
  if (!bson_iter_init_find(&it, reply.get(), "value") || BSON_ITER_HOLDS_NULL(&it)) {
    return ErrNoDocuments;
  }
  return {};
}

namespace {

// One update or delete statement, sent as a command of its own so that maxTimeMS applies to
// the command (the driver's update and delete helpers would put it into the statement).
enum class WriteKind { kUpdateOne, kUpdateMany, kDeleteOne, kDeleteMany };

}  // namespace

berrors::Result<std::int64_t> Collection::Write(const bctx::Context& ctx, int kind_int,
                                                bson::DocumentView filter,
                                                bson::DocumentView update) const {
  const auto kind = static_cast<WriteKind>(kind_int);
  const bool is_update = kind == WriteKind::kUpdateOne || kind == WriteKind::kUpdateMany;
  const bson::Document empty;
  const bson_t* q = filter.get() != nullptr ? filter.get() : empty.get();
  Bson cmd;
  BSON_APPEND_UTF8(cmd.get(), is_update ? "update" : "delete", name_.c_str());
  bson_t statements;
  bson_t statement;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), is_update ? "updates" : "deletes", &statements);
  BSON_APPEND_DOCUMENT_BEGIN(&statements, "0", &statement);
  BSON_APPEND_DOCUMENT(&statement, "q", q);
  if (is_update) {
    BSON_APPEND_DOCUMENT(&statement, "u", update.get() != nullptr ? update.get() : empty.get());
    BSON_APPEND_BOOL(&statement, "multi", kind == WriteKind::kUpdateMany);
  } else {
    BSON_APPEND_INT32(&statement, "limit", kind == WriteKind::kDeleteOne ? 1 : 0);
  }
  bson_append_document_end(&statements, &statement);
  bson_append_array_end(cmd.get(), &statements);
  BSON_APPEND_BOOL(cmd.get(), "ordered", true);

  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return {0, err};
  }
  if (berrors::Error err = ApplyContext(ctx, cmd.get())) return {0, err};
  Bson reply;
  bson_error_t error;
  if (!mongoc_collection_write_command_with_opts(coll.get(), cmd.get(), nullptr, reply.get(),
                                                 &error)) {
    return {0, FromBsonError(error)};
  }
  if (berrors::Error err = CheckWriteReply(reply.get())) return {0, err};
  // "n" counts the matched (update) or deleted documents; UpdateMany reports what changed.
  return {ReplyInt(reply.get(), kind == WriteKind::kUpdateMany ? "nModified" : "n"), {}};
}

berrors::Result<std::int64_t> Collection::UpdateOne(const bctx::Context& ctx,
                                                    bson::DocumentView filter,
                                                    bson::DocumentView update) const {
  return Write(ctx, static_cast<int>(WriteKind::kUpdateOne), filter, update);
}

berrors::Result<std::int64_t> Collection::UpdateMany(const bctx::Context& ctx,
                                                     bson::DocumentView filter,
                                                     bson::DocumentView update) const {
  return Write(ctx, static_cast<int>(WriteKind::kUpdateMany), filter, update);
}

berrors::Result<std::int64_t> Collection::DeleteOne(const bctx::Context& ctx,
                                                    bson::DocumentView filter) const {
  return Write(ctx, static_cast<int>(WriteKind::kDeleteOne), filter, {});
}

berrors::Result<std::int64_t> Collection::DeleteMany(const bctx::Context& ctx,
                                                     bson::DocumentView filter) const {
  return Write(ctx, static_cast<int>(WriteKind::kDeleteMany), filter, {});
}

berrors::Result<std::int64_t> Collection::CountDocuments(const bctx::Context& ctx,
                                                         bson::DocumentView filter) const {
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return {0, err};
  }
  Bson opts;
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return {0, err};
  bson_error_t error;
  const std::int64_t n = mongoc_collection_count_documents(coll.get(), filter.get(), opts.get(),
                                                           nullptr, nullptr, &error);
  if (n < 0) return {0, FromBsonError(error)};
  return {n, {}};
}

namespace {

// Leases a connection, adds the context's time left to `opts`, and opens a driver cursor on
// the connection with `open`; the cursor state keeps the lease, and takes over a fault
// injected for tests.
template <class Open>
berrors::Error OpenCursor(const bctx::Context& ctx, const std::shared_ptr<internal::Pool>& pool,
                          const std::string& db, const std::string& name, bson_t* opts, Open open,
                          std::unique_ptr<internal::CursorState>& out) {
  auto state = std::make_unique<internal::CursorState>();
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool, db, name, state->coll)) {
    return err;
  }
  if (berrors::Error err = ApplyContext(ctx, opts)) return err;
  state->cursor = open(state->coll.get());
  bson_error_t error;
  if (mongoc_cursor_error(state->cursor, &error)) return FromBsonError(error);
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    state->fault = std::exchange(pool->fault, std::nullopt);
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
  const bson::Document empty;
  const bson_t* f = filter.get() != nullptr ? filter.get() : empty.get();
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
  const bson::Document empty;
  const bson_t* p = pipeline.get() != nullptr ? pipeline.get() : empty.get();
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
  Bson opts;
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return {"", err};
  Bson reply;
  bson_error_t error;
  if (!mongoc_collection_write_command_with_opts(coll.get(), cmd.get(), opts.get(), reply.get(),
                                                 &error)) {
    return {"", FromBsonError(error)};
  }
  return {name, {}};
}

berrors::Result<std::vector<bson::Document>> Collection::ListIndexes(
    const bctx::Context& ctx) const {
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return {{}, err};
  }
  Bson opts;
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return {{}, err};
  mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(coll.get(), opts.get());
  std::vector<bson::Document> out;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc))
    out.push_back(bson::Document::CopyOf(bson::DocumentView(doc)));
  bson_error_t error;
  berrors::Error err;
  if (mongoc_cursor_error(cursor, &error)) err = FromBsonError(error);
  mongoc_cursor_destroy(cursor);
  if (err) return {{}, err};
  return {std::move(out), {}};
}

}  // namespace mongo
