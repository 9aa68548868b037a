/*
 * Builds the client and database handles on top of the C driver's client pool. Connect parses the
 * URI, settles the timeouts, creates one internal::Pool and hands it to a Client; the database and
 * collection handles made from that share the same pool pointer. A method that talks to the server
 * first takes a Lease, then puts the context into the command options, and then passes a lambda
 * with the driver call to RunRead or RunCall. The pool's mutex is held here for its closed flag,
 * its lease count and the remembered server info, while the traffic counters are atomics read
 * without it.
 */
#include "api/pkg/mongo/client.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/pkg/mongo/call.h"
#include "api/pkg/mongo/driver.h"
#include "api/pkg/mongo/pool.h"
#include "api/pkg/mongo/uri.h"

namespace tagstore::mongo {
namespace {

using internal::ApplyContext;
using internal::Bson;
using internal::RunCall;
using internal::RunRead;

std::chrono::milliseconds UriMillis(const mongoc_uri_t* uri, const char* option,
                                    std::chrono::milliseconds fallback) {
  // The fallback is narrowed to 32 bits here, so it has to fit; it comes back when the URI does
  // not set the option.
  return std::chrono::milliseconds(
      mongoc_uri_get_option_as_int32(uri, option, static_cast<std::int32_t>(fallback.count())));
}

std::int32_t ClampedMillis(std::chrono::milliseconds d) {
  // The driver takes 32-bit options: 0 becomes 1, and 30 days (2,592,000,000 ms) becomes
  // 2,147,483,647 instead of wrapping negative.
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(d.count(), 1, std::numeric_limits<std::int32_t>::max()));
}

// A URI that the driver refused: ErrInvalidArg, with the driver's reason and, in parentheses,
// the problems it logged while parsing (the reason alone is often just "Invalid host string in
// URI"), every secret of the URI redacted. The driver's details are kept, redacted too.
berrors::Error InvalidUri(const bson_error_t& e, const internal::DriverLogScope& scope) {
  const std::string reason = internal::Redact(e.message, scope.secrets());
  std::string text = "invalid connection URI: " + reason;
  std::string problems;
  for (const std::string& problem : scope.problems()) {
    // The driver may log the very text it returned as the reason; repeating it in the parentheses
    // would add nothing.
    if (problem == reason) continue;
    // The first problem opens the parenthesis and later ones are joined by semicolons: "a" and "b"
    // give " (a; b", closed below. With no problem left, no parenthesis appears.
    problems += problems.empty() ? " (" : "; ";
    problems += problem;
  }
  if (!problems.empty()) text += problems + ")";
  return berrors::Error::Wrap(berrors::ErrInvalidArg, text, ClientError{e.domain, e.code, reason});
}

// The driver's command monitoring, handed on to the client's observer.
void CommandStartedCallback(const mongoc_apm_command_started_t* event) {
  // The context is the raw Pool pointer that Connect registers with the callbacks.
  auto* pool = static_cast<internal::Pool*>(mongoc_apm_command_started_get_context(event));
  const char* name = mongoc_apm_command_started_get_command_name(event);
  const char* db = mongoc_apm_command_started_get_database_name(event);
  // Null names become empty strings, as text cannot be built from a null pointer. The command
  // belongs to the event, so an observer that wants to keep it must copy it before returning.
  pool->observer->OnCommandStarted(
      {db != nullptr ? db : "", name != nullptr ? name : "",
       bson::DocumentView(mongoc_apm_command_started_get_command(event))});
}

// The driver's monitoring of the servers, counted (see ClientStats): its checks, and each
// server it lost, i.e. marked unknown after a failed check or a failed operation.
void HeartbeatStartedCallback(const mongoc_apm_server_heartbeat_started_t* event) {
  auto* pool = static_cast<internal::Pool*>(mongoc_apm_server_heartbeat_started_get_context(event));
  // Relaxed order is enough for a plain counter: no other data is published through it.
  pool->traffic.server_checks.fetch_add(1, std::memory_order_relaxed);
}

void ServerChangedCallback(const mongoc_apm_server_changed_t* event) {
  auto* pool = static_cast<internal::Pool*>(mongoc_apm_server_changed_get_context(event));
  const auto unknown = [](const mongoc_server_description_t* sd) {
    return sd != nullptr && std::strcmp(mongoc_server_description_type(sd), "Unknown") == 0;
  };
  // Counts the change from known to unknown, not the state. The descriptions Standalone, Unknown,
  // Unknown, Standalone add one, and a server that has not been reached yet adds nothing while it
  // stays unknown.
  if (unknown(mongoc_apm_server_changed_get_new_description(event)) &&
      !unknown(mongoc_apm_server_changed_get_previous_description(event))) {
    pool->traffic.servers_lost.fetch_add(1, std::memory_order_relaxed);
  }
}

// Asks the server of `pool` what it is, once; see Client::Server.
berrors::Result<ServerInfo> AskServer(const bctx::Context& ctx,
                                      const std::shared_ptr<internal::Pool>& pool) {
  // The lock covers just the look at the remembered answer and is released before the network is
  // used. A null pool skips this and gets its error from Acquire. Callers that race on the first
  // call may each ask the server.
  if (pool) {
    std::lock_guard<std::mutex> lock(pool->mu);
    if (pool->server_info) return {*pool->server_info, {}};
  }
  internal::Lease lease;
  if (berrors::Error err = internal::Lease::Acquire(ctx, pool, lease)) return {{}, err};
  Bson opts;
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return {{}, err};
  Bson cmd;
  BSON_APPEND_INT32(cmd.get(), "buildInfo", 1);
  Bson reply;
  // Stays 0 if the hello reply holds no numeric maxWireVersion.
  std::int32_t max_wire_version = 0;
  // RunRead may run this lambda again, so the reply is reset inside it and each attempt starts
  // afresh.
  berrors::Error err = RunRead(ctx, lease, [&](bson_error_t* error) {
    if (!mongoc_client_command_with_opts(lease.client(), "admin", cmd.get(), nullptr, opts.get(),
                                         reply.reset(), error)) {
      return false;
    }
    // The server just answered, so it is selectable: its hello, as the driver last saw it.
    mongoc_server_description_t* sd =
        mongoc_client_select_server(lease.client(), /*for_writes=*/false, nullptr, error);
    if (sd == nullptr) return false;
    bson_iter_t it;
    if (bson_iter_init_find(&it, mongoc_server_description_hello_response(sd), "maxWireVersion") &&
        BSON_ITER_HOLDS_NUMBER(&it)) {
      max_wire_version = static_cast<std::int32_t>(bson_iter_as_int64(&it));
    }
    // The caller owns the description that selection returned. The iterator reads inside its hello
    // document, so it is destroyed after the value has been taken out.
    mongoc_server_description_destroy(sd);
    return true;
  });
  if (err) return {{}, err};
  ServerInfo info = ServerInfo::FromBuildInfo(bson::DocumentView(reply.get()), max_wire_version);
  std::lock_guard<std::mutex> lock(lease.pool().mu);
  // Copied into the pool before the return below moves it out. If two first calls raced, the later
  // answer replaces the earlier one.
  lease.pool().server_info = info;
  return {std::move(info), {}};
}

}  // namespace

berrors::Result<Client> Client::Connect(const bctx::Context& ctx, std::string_view uri,
                                        const ClientOptions& options) {
  // The driver must be initialised before its other functions are used, URI parsing included.
  internal::EnsureDriver();
  if (berrors::Error err = ctx.Err()) return {Client(), err};
  // The driver reads a C string and would stop at the NUL, quietly connecting to whatever stands
  // before it.
  if (uri.find('\0') != std::string_view::npos) {
    return {Client(), berrors::InvalidArgument("invalid connection URI: it holds a NUL character")};
  }
  // What the driver says or logs about the URI may quote its secrets.
  const internal::DriverLogScope log_scope(internal::UriSecrets(uri));
  bson_error_t error;
  const std::string uri_text(uri);
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  if (parsed == nullptr) return {Client(), InvalidUri(error, log_scope)};
  auto pool = std::make_shared<internal::Pool>();
  // The pool holds the URI from here on; `parsed` still points to the same object, so the options
  // set below change the pool's URI.
  pool->uri = parsed;

  // The options win over the URI, the URI over the defaults. The driver waits for a server
  // one slice at a time (see RunCall); the whole wait is the pool's to bound.
  pool->server_selection_timeout = options.server_selection_timeout.value_or(UriMillis(
      parsed, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, internal::kDefaultServerSelectionTimeout));
  const auto connect_timeout = options.connect_timeout.value_or(
      UriMillis(parsed, MONGOC_URI_CONNECTTIMEOUTMS,
                std::chrono::milliseconds(MONGOC_DEFAULT_CONNECTTIMEOUTMS)));
  const auto socket_timeout = options.socket_timeout.value_or(
      UriMillis(parsed, MONGOC_URI_SOCKETTIMEOUTMS,
                std::chrono::milliseconds(MONGOC_DEFAULT_SOCKETTIMEOUTMS)));
  // Tested before ClampedMillis, which would turn a 0 or a negative timeout into 1 ms and hide the
  // mistake.
  if (pool->server_selection_timeout.count() <= 0 || connect_timeout.count() <= 0 ||
      socket_timeout.count() <= 0) {
    return {Client(), berrors::InvalidArgument("client timeouts must be positive")};
  }
  mongoc_uri_set_option_as_int32(
      parsed, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
      ClampedMillis(std::min(pool->server_selection_timeout, internal::kSelectionSlice)));
  mongoc_uri_set_option_as_int32(parsed, MONGOC_URI_CONNECTTIMEOUTMS,
                                 ClampedMillis(connect_timeout));
  mongoc_uri_set_option_as_int32(parsed, MONGOC_URI_SOCKETTIMEOUTMS, ClampedMillis(socket_timeout));
  pool->connect_timeout = connect_timeout;
  // Reads are tried again by the client layer (RunRead), which opens the new connection
  // without the call's deadline cutting it short; the driver would open it within the
  // deadline, and a connection cut short costs every other caller.
  mongoc_uri_set_option_as_bool(parsed, MONGOC_URI_RETRYREADS, false);

  // The driver pool works on its own copy of the URI, so each option has to be set before this
  // call.
  pool->pool = mongoc_client_pool_new_with_error(parsed, &error);
  if (pool->pool == nullptr) {  // options of the URI that cannot work together (TLS, say)
    const std::string message = internal::Redact(error.message, log_scope.secrets());
    return {Client(),
            berrors::Error::Wrap(berrors::ErrInvalidArg, "invalid connection URI: " + message,
                                 ClientError{error.domain, error.code, message})};
  }
  // Has to be set before the first client is taken from the driver pool. Version 2 gives errors
  // reported by the server a domain of their own.
  mongoc_client_pool_set_error_api(pool->pool, MONGOC_ERROR_API_VERSION_2);
  // The pool outlives the driver pool that calls these.
  std::unique_ptr<mongoc_apm_callbacks_t, decltype(&mongoc_apm_callbacks_destroy)> callbacks(
      mongoc_apm_callbacks_new(), &mongoc_apm_callbacks_destroy);
  mongoc_apm_set_server_heartbeat_started_cb(callbacks.get(), &HeartbeatStartedCallback);
  mongoc_apm_set_server_changed_cb(callbacks.get(), &ServerChangedCallback);
  // The callback uses the observer without a null check, so it is registered just when there is
  // one.
  if (options.command_observer) {
    pool->observer = options.command_observer;
    mongoc_apm_set_command_started_cb(callbacks.get(), &CommandStartedCallback);
  }
  // The driver copies the callback table, so the local one may be destroyed on return. The context
  // pointer stays valid when the shared pointer is moved into the Client, as the Pool itself does
  // not move.
  mongoc_client_pool_set_apm_callbacks(pool->pool, callbacks.get(), pool.get());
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
  // Ping changes nothing on the server, so it can go through RunRead and its second attempt.
  return RunRead(ctx, lease, [&](bson_error_t* error) {
    return mongoc_client_command_with_opts(lease.client(), "admin", cmd.get(), nullptr, opts.get(),
                                           reply.reset(), error);
  });
}

berrors::Result<ServerInfo> Client::Server(const bctx::Context& ctx) const {
  return AskServer(ctx, pool_);
}

berrors::Error Client::Disconnect(const bctx::Context& /*ctx*/) {
  if (!pool_) return {};
  std::lock_guard<std::mutex> lock(pool_->mu);
  // Closed is set even while leases are out; the driver pool is then left alone, so a running call
  // or an open cursor keeps its connection. A second Disconnect with no lease out reaches
  // DestroyLocked again, which therefore has to accept repeated calls.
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
  const internal::Traffic& t = pool_->traffic;
  ClientStats stats;
  // Each counter is loaded on its own, so under load the fields may come from slightly different
  // moments. No lock is taken, and the counters outlast a disconnect because they live in the
  // Pool.
  stats.round_trips = t.round_trips.load(std::memory_order_relaxed);
  stats.bytes_sent = t.bytes_sent.load(std::memory_order_relaxed);
  stats.bytes_received = t.bytes_received.load(std::memory_order_relaxed);
  stats.connections_opened = t.connections_opened.load(std::memory_order_relaxed);
  stats.connections_closed = t.connections_closed.load(std::memory_order_relaxed);
  stats.server_checks = t.server_checks.load(std::memory_order_relaxed);
  stats.servers_lost = t.servers_lost.load(std::memory_order_relaxed);
  stats.selection_waits = t.selection_waits.load(std::memory_order_relaxed);
  return stats;
}

mongo::Collection Database::Collection(std::string_view name) const {
  return mongo::Collection(pool_, name_, std::string(name));
}

berrors::Error Database::Drop(const bctx::Context& ctx) const {
  internal::Lease lease;
  if (berrors::Error err = internal::Lease::Acquire(ctx, pool_, lease)) return err;
  Bson opts;
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return err;
  mongoc_database_t* db = mongoc_client_get_database(lease.client(), name_.c_str());
  // A drop goes through RunCall, since the second attempt of RunRead is meant for reads.
  berrors::Error err = RunCall(ctx, lease, [&](bson_error_t* error) {
    return mongoc_database_drop_with_opts(db, opts.get(), error);
  });
  // Destroyed on success and failure alike, and before the lease ends, because the database handle
  // refers to the leased client.
  mongoc_database_destroy(db);
  return err;
}

berrors::Result<ServerInfo> Database::Server(const bctx::Context& ctx) const {
  return AskServer(ctx, pool_);
}

berrors::Result<std::vector<std::string>> Database::ListCollectionNames(
    const bctx::Context& ctx) const {
  internal::Lease lease;
  if (berrors::Error err = internal::Lease::Acquire(ctx, pool_, lease)) return {{}, err};
  Bson opts;
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return {{}, err};
  mongoc_database_t* db = mongoc_client_get_database(lease.client(), name_.c_str());
  char** names = nullptr;
  berrors::Error err = RunRead(ctx, lease, [&](bson_error_t* error) {
    // Frees what an earlier attempt may have left; on the first attempt this is null, which
    // bson_strfreev accepts.
    bson_strfreev(names);
    names = mongoc_database_get_collection_names_with_opts(db, opts.get(), error);
    return names != nullptr;
  });
  mongoc_database_destroy(db);
  if (err) return {{}, err};
  std::vector<std::string> out;
  // The driver ends the array with a null pointer, so a database without collections gives an
  // empty vector and no error.
  for (char** n = names; *n != nullptr; ++n) out.emplace_back(*n);
  bson_strfreev(names);
  return {std::move(out), {}};
}

}  // namespace tagstore::mongo
