// Options of the client operations that take them.
#ifndef API_PKG_MONGO_OPTIONS_H_
#define API_PKG_MONGO_OPTIONS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/pkg/mongo/bson/document.h"

namespace tagstore::mongo {

// Options of a find: each one is sent only when set.
struct FindOptions {
  // Declared by alignment, largest first (a document is over-aligned): the least padding.
  std::optional<bson::Document> sort;
  std::optional<bson::Document> projection;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> skip;
  // Documents per reply batch; the server's default when unset.
  std::optional<std::int32_t> batch_size;

  friend bool operator==(const FindOptions&, const FindOptions&) = default;
};

// A command as a client sends it, reported as it starts: the database, the command's name
// ("find", "getMore", "update", ...) and the whole command document, filter, sort and limit
// included. Valid only during the call that reports it.
struct CommandStarted {
  std::string_view database;
  std::string_view command_name;
  bson::DocumentView command;
};

// Sees every command that a client's operations send, getMores and cursor kills included (the
// connection handshakes and the driver's own watching of the servers are not commands of an
// operation). It is called on the thread of the operation, before the command is sent, and
// possibly from several threads at once; it must not call the client. For tracing, auditing,
// and the library's own checks of the queries it sends.
class CommandObserver {
 public:
  virtual ~CommandObserver() = default;
  virtual void OnCommandStarted(const CommandStarted& command) = 0;

 protected:
  CommandObserver() = default;
  CommandObserver(const CommandObserver&) = default;
  CommandObserver& operator=(const CommandObserver&) = default;
};

// The bounds of a client's calls that no call context sets. Each one left unset comes from the
// connection URI ("serverSelectionTimeoutMS", "connectTimeoutMS", "socketTimeoutMS"), else
// from the default given. A call whose context has a deadline is bounded by whichever ends
// first: the deadline or these.
struct ClientOptions {
  // How long a call waits for a server that can take it: none known yet, or every known one
  // unreachable. Default 30 s.
  std::optional<std::chrono::milliseconds> server_selection_timeout;
  // How long opening a connection may take (TCP, TLS and the handshake). Default 10 s.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // How long one send or receive on an open connection may wait. Default 300 s.
  std::optional<std::chrono::milliseconds> socket_timeout;
  // Told of every command the client sends (see CommandObserver); none when null.
  std::shared_ptr<CommandObserver> command_observer;
};

// Options of an index; `unique` is always sent, the others only when set.
struct IndexOptions {
  bool unique = false;
  std::optional<std::int32_t> expire_after_seconds;
  std::optional<std::string> name;
};

}  // namespace tagstore::mongo

#endif  // API_PKG_MONGO_OPTIONS_H_
