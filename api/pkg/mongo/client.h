// A thin RAII layer over the MongoDB C driver: client, database, collection and cursor.
//
// Every handle is a cheap value that shares one connection pool, so a collection handle may be
// used from several threads at once. Driver failures become `berrors::Error`s that keep the
// driver's domain, code and message (see errors.h).
//
// Every operation takes a call context, and a context with a deadline bounds the whole call:
// the wait for a free pooled connection, the wait for a selectable server, opening a
// connection, and every send and receive (the connections' streams read the deadline of the
// call running on their thread). The time left is also sent to the server as maxTimeMS where
// the command takes it. A call that runs out of time ends with bctx::DeadlineExceeded; one
// that cannot reach the server within the client's own bounds (ClientOptions) ends with
// ErrUnavailable; a cancelled context is noticed before each round trip. A server that comes
// back is used again by the same client; nothing needs rebuilding.
//
// Single-document inserts, updates, replacements and deletes go through the driver's write
// helpers, which retry once after a network error or a primary change on a replica set or a
// sharded cluster ("retryWrites", on by default). Multi-document writes are never retried.
//
// The driver is initialised on the first Connect and cleaned up at process exit. Its own log
// lines go to the driver logger (see driver_log.h): by default, warnings and errors as JSON
// lines on stderr.
#ifndef API_PKG_MONGO_CLIENT_H_
#define API_PKG_MONGO_CLIENT_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/mongo/bson/document.h"
#include "api/pkg/mongo/errors.h"
#include "api/pkg/mongo/options.h"
#include "api/pkg/mongo/server.h"

namespace tagstore::mongotesting {
class Commands;
class Faults;
}  // namespace tagstore::mongotesting

namespace tagstore::mongo {

namespace internal {
struct Pool;
struct CursorState;
}  // namespace internal

class Collection;
class Database;

// What a client's connections have exchanged with the server since Connect, and what the
// driver did to keep them. Every field is a counter that only grows, so the difference of two
// reads measures what happened in between. Byte counts are of the wire protocol's messages,
// as sent and received on the connection; the driver's monitoring connections are not counted
// in the traffic.
struct ClientStats {
  // Requests that got an answer: a send on a connection followed by a receive, the handshake
  // of each new connection included. A listing costs one for its find and one per getMore.
  std::uint64_t round_trips = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  // Connections opened and closed; their difference is how many are open. A call that ends at
  // its deadline while waiting for a reply closes its connection (the reply would arrive on
  // it later), and the next call opens another.
  std::uint64_t connections_opened = 0;
  std::uint64_t connections_closed = 0;
  // Checks of the servers by the driver's monitors (each "hello" a monitor sends).
  std::uint64_t server_checks = 0;
  // Times a server was lost: marked unknown after a failed check or a failed operation, so
  // that calls wait for it until a monitor's next check finds it again (at least half a second
  // later), and every pooled connection to it is closed.
  std::uint64_t servers_lost = 0;
  // Calls that found no server to take them and waited for one.
  std::uint64_t selection_waits = 0;
};

// One statement of Collection::BulkUpdate: every document that matches `filter` gets `update`
// (a document of update operators). A filter that holds an "_id" equality makes it a
// single-document update.
struct UpdateStatement {
  bson::Document filter;
  bson::Document update;
};

// What a bulk write did, as the server counted it: documents inserted, documents that matched
// an update's filter, and of those the documents actually changed.
struct BulkWriteResult {
  std::int64_t inserted = 0;
  std::int64_t matched = 0;
  std::int64_t modified = 0;
};

class Client {
 public:
  // A client that is not connected; every operation fails with ErrClientDisconnected.
  Client() = default;

  // Parses `uri` and prepares a connection pool bounded by `options` (see ClientOptions).
  // Like the driver, it does not wait for the server: the first operation (or Ping) does.
  // A URI the driver refuses, and a timeout that is not positive, give berrors::ErrInvalidArg
  // with a text that says what is wrong (the driver's details: AsClientError); neither it nor
  // the driver's log lines about the URI repeat its password (nor the TLS key's).
  [[nodiscard]] static berrors::Result<Client> Connect(const bctx::Context& ctx,
                                                       std::string_view uri,
                                                       const ClientOptions& options = {});

  // The handle of database `name`; no server call.
  [[nodiscard]] mongo::Database Database(std::string_view name) const;

  // Runs the "ping" command against the "admin" database.
  [[nodiscard]] berrors::Error Ping(const bctx::Context& ctx) const;

  // What the server is and what it promises (see ServerInfo): asked on the first call (its
  // buildInfo, one round trip on a connection the call may open), then kept for the life of
  // the client and shared by its handles. Thread-safe.
  [[nodiscard]] berrors::Result<ServerInfo> Server(const bctx::Context& ctx) const;

  // Closes every connection. Operations still running finish first; later operations on any
  // handle of this client fail with ErrClientDisconnected. Disconnecting twice is harmless.
  berrors::Error Disconnect(const bctx::Context& ctx);

  [[nodiscard]] bool connected() const noexcept;

  // The traffic so far (see ClientStats): counters that only grow, kept for every client at
  // the cost of an atomic add per send and receive, so a caller measures an operation by the
  // difference before and after it. All zero for a client that never connected. Thread-safe.
  [[nodiscard]] ClientStats Stats() const;

 private:
  friend class mongotesting::Faults;    // injects failures for tests (testing/faults.h)
  friend class mongotesting::Commands;  // runs other commands for tests (testing/commands.h)
  explicit Client(std::shared_ptr<internal::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<internal::Pool> pool_;
};

class Database {
 public:
  Database() = default;

  [[nodiscard]] const std::string& Name() const noexcept { return name_; }

  // The handle of collection `name` in this database, with default settings; no server call.
  [[nodiscard]] mongo::Collection Collection(std::string_view name) const;

  // Drops the whole database.
  [[nodiscard]] berrors::Error Drop(const bctx::Context& ctx) const;

  // The server of this database's client (see Client::Server).
  [[nodiscard]] berrors::Result<ServerInfo> Server(const bctx::Context& ctx) const;

  [[nodiscard]] berrors::Result<std::vector<std::string>> ListCollectionNames(
      const bctx::Context& ctx) const;

 private:
  friend class Client;
  Database(std::shared_ptr<internal::Pool> pool, std::string name)
      : pool_(std::move(pool)), name_(std::move(name)) {}

  std::shared_ptr<internal::Pool> pool_;
  std::string name_;
};

// An open cursor. It holds a pooled connection until it is closed or destroyed.
class Cursor {
 public:
  Cursor();
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor();

  // Advances to the next document; false at the end, on an error (see Err) or once the
  // context has ended.
  [[nodiscard]] bool Next(const bctx::Context& ctx);

  // The current document; valid until the next call of Next or Close.
  [[nodiscard]] bson::DocumentView Current() const noexcept;

  // The error that ended the iteration, if any.
  [[nodiscard]] berrors::Error Err() const;

  // Releases the cursor and its connection; later calls do nothing.
  berrors::Error Close(const bctx::Context& ctx);

 private:
  friend class Collection;
  explicit Cursor(std::unique_ptr<internal::CursorState> state);
  std::unique_ptr<internal::CursorState> state_;
};

class Collection {
 public:
  // A handle of no collection; every operation fails with ErrClientDisconnected.
  Collection() = default;

  [[nodiscard]] bool valid() const noexcept { return pool_ != nullptr; }
  [[nodiscard]] const std::string& Name() const noexcept { return name_; }
  [[nodiscard]] const std::string& DatabaseName() const noexcept { return db_; }

  [[nodiscard]] berrors::Error InsertOne(const bctx::Context& ctx, bson::DocumentView doc) const;

  // Bulk writes. The statements go as one unordered bulk write: the driver sends them in as
  // few commands as the server's limits allow (on MongoDB one command takes up to 100,000
  // statements and 48 MB), usually one round trip, and the server tries every statement even
  // after one has failed. The first write error that the server reports is returned together
  // with the counts of what was done; nothing is retried but for the driver's own retry of
  // single-document writes ("retryWrites"). No maxTimeMS is sent (the driver's bulk writes
  // cannot carry it); the deadline still bounds the call. No statements: nothing is sent.

  // Inserts `docs`; returns the number inserted. A document that breaks a unique index is a
  // duplicate key error (IsDuplicateKey), the others are inserted all the same.
  [[nodiscard]] berrors::Result<std::int64_t> InsertMany(
      const bctx::Context& ctx, std::span<const bson::Document> docs) const;

  // Applies each statement to every document that matches its filter; one that matches
  // nothing is no error. An update document that is not all update operators is refused with
  // ErrInvalidArg before anything is sent. The statements are sent as multi-document updates
  // whatever their filters: a server may keep the read of a single-document statement open
  // until the whole command ends (FerretDB 1.24 does, and stops answering once about 100 of
  // them hold its connections), while a multi-document statement reads to its end; a filter
  // on one identifier matches one document either way.
  [[nodiscard]] berrors::Result<BulkWriteResult> BulkUpdate(
      const bctx::Context& ctx, std::span<const UpdateStatement> statements) const;

  // Reads the first document that matches `filter` into `out`; ErrNoDocuments if none does.
  [[nodiscard]] berrors::Error FindOne(const bctx::Context& ctx, bson::DocumentView filter,
                                       bson::Document& out) const;

  // Replaces the first document that matches `filter`; ErrNoDocuments if none does. The
  // server gets no maxTimeMS (the driver's replace cannot carry it); the deadline still bounds
  // the call.
  [[nodiscard]] berrors::Error FindOneAndReplace(const bctx::Context& ctx,
                                                 bson::DocumentView filter,
                                                 bson::DocumentView replacement) const;

  // As FindOneAndReplace, and reads the document back as the server stored it, in the same
  // round trip (findAndModify, returning the new document), into `stored`; left as it is when
  // nothing matched. maxTimeMS is sent. A server may store a replacement's keys in an order of
  // its own (the in-memory test server keeps the order of the keys it held and adds new ones
  // last), so the document sent is not always the document stored.
  [[nodiscard]] berrors::Error FindOneAndReplace(const bctx::Context& ctx,
                                                 bson::DocumentView filter,
                                                 bson::DocumentView replacement,
                                                 bson::Document& stored) const;

  // Updates the first document that matches `filter` and returns the number matched (0 or 1);
  // matching nothing is no error. No maxTimeMS is sent, as for FindOneAndReplace.
  [[nodiscard]] berrors::Result<std::int64_t> UpdateOne(const bctx::Context& ctx,
                                                        bson::DocumentView filter,
                                                        bson::DocumentView update) const;

  // Updates the first document that matches `filter` and reads it back as the update left it,
  // in the same round trip (findAndModify, returning the new document): true and the document
  // in `after`, or false when nothing matched (`after` is left as it is). Retried like
  // UpdateOne; maxTimeMS is sent.
  [[nodiscard]] berrors::Result<bool> FindOneAndUpdate(const bctx::Context& ctx,
                                                       bson::DocumentView filter,
                                                       bson::DocumentView update,
                                                       bson::Document& after) const;

  // Updates every matching document and returns the number actually modified.
  [[nodiscard]] berrors::Result<std::int64_t> UpdateMany(const bctx::Context& ctx,
                                                         bson::DocumentView filter,
                                                         bson::DocumentView update) const;

  // Delete the first (DeleteOne) or every matching document and return the number deleted;
  // matching nothing is no error.
  [[nodiscard]] berrors::Result<std::int64_t> DeleteOne(const bctx::Context& ctx,
                                                        bson::DocumentView filter) const;
  [[nodiscard]] berrors::Result<std::int64_t> DeleteMany(const bctx::Context& ctx,
                                                         bson::DocumentView filter) const;

  [[nodiscard]] berrors::Result<std::int64_t> CountDocuments(const bctx::Context& ctx,
                                                             bson::DocumentView filter) const;

  // The distinct values of `key` among the documents that match `filter`, as an array
  // document of the values, in the server's order. No maxTimeMS is sent (not every server
  // takes it here); the deadline still bounds the call.
  [[nodiscard]] berrors::Result<bson::Document> Distinct(const bctx::Context& ctx,
                                                         std::string_view key,
                                                         bson::DocumentView filter) const;

  [[nodiscard]] berrors::Result<Cursor> Find(const bctx::Context& ctx, bson::DocumentView filter,
                                             const FindOptions& opts) const;

  // `pipeline` is an array document of stages.
  [[nodiscard]] berrors::Result<Cursor> Aggregate(const bctx::Context& ctx,
                                                  bson::DocumentView pipeline) const;

  // Creates one index and returns the name the server gave it.
  [[nodiscard]] berrors::Result<std::string> CreateIndex(const bctx::Context& ctx,
                                                         bson::DocumentView keys,
                                                         const IndexOptions& opts) const;

  // The collection's index specifications, as the server lists them.
  [[nodiscard]] berrors::Result<std::vector<bson::Document>> ListIndexes(
      const bctx::Context& ctx) const;

 private:
  friend class Database;
  // Sends one update (when `update` is set) or delete statement over every matching
  // document; returns the modified or deleted count.
  [[nodiscard]] berrors::Result<std::int64_t> WriteMany(const bctx::Context& ctx,
                                                        bson::DocumentView filter,
                                                        const bson::DocumentView* update) const;

  Collection(std::shared_ptr<internal::Pool> pool, std::string db, std::string name)
      : pool_(std::move(pool)), db_(std::move(db)), name_(std::move(name)) {}

  std::shared_ptr<internal::Pool> pool_;
  std::string db_;
  std::string name_;
};

}  // namespace tagstore::mongo

#endif  // API_PKG_MONGO_CLIENT_H_
