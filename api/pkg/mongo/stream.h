// Internal to the client layer (not installed): the deadline of the driver call running on a
// thread, and the streams of the pool's connections, which cut every wait to that deadline and
// count the traffic.
#ifndef API_PKG_MONGO_STREAM_H_
#define API_PKG_MONGO_STREAM_H_

#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tagstore::mongo::internal {

using Clock = std::chrono::steady_clock;

// The deadline of the driver call running on this thread. The driver does a call's I/O on the
// calling thread, so a connection's stream finds there how long it may still wait.
struct CallDeadline {
  bool set = false;
  Clock::time_point at;
};

// Sets the thread's call deadline for the length of one driver call.
class CallScope {
 public:
  explicit CallScope(const std::optional<Clock::time_point>& deadline);
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope();

 private:
  CallDeadline saved_;
};

// What the connections of one client have exchanged with the server, and what the driver did
// to keep them (see ClientStats). Relaxed atomic counters that only grow, readable from any
// thread.
struct Traffic {
  std::atomic<std::uint64_t> round_trips{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> connections_opened{0};
  std::atomic<std::uint64_t> connections_closed{0};
  std::atomic<std::uint64_t> server_checks{0};
  std::atomic<std::uint64_t> servers_lost{0};
  std::atomic<std::uint64_t> selection_waits{0};
};

// What the stream initiator of one of the driver's clients is given, and what it keeps of
// that client's connections. Only the thread that holds the client touches it.
struct StreamContext {
  mongoc_client_t* client = nullptr;  // what the driver's own initiator wants
  Traffic* traffic = nullptr;         // owned by the pool, which outlives its connections
  // The client's connections that are open now.
  int open = 0;
  // The pool's count of servers lost (Traffic::servers_lost) when the last connection was
  // opened: once it has grown, the driver may find that connection stale and open another.
  std::uint64_t servers_lost_seen = 0;
};

// Opens a connection for a client of the pool: the driver's transport, wrapped so that its
// waits obey the deadline of each later call and its traffic is counted. `user_data` is the
// client's StreamContext. Set with mongoc_client_set_stream_initiator.
//
// Opening a connection is never cut short by the deadline of the call that needs it: the TCP
// (and TLS) connect and the handshake that follows (every hello and authentication exchange
// before the first command of an operation) are bounded by the URI's connect timeout alone.
// The driver takes any failure to open a connection for a failure of the server (it marks the
// server unknown, closes every pooled connection to it, and the next calls wait for its
// monitor's next check), so a connection cut short by a caller's deadline would cost every
// other caller. Callers that must not wait that long open their connection in the background
// first (see Lease::Acquire).
mongoc_stream_t* InitiateStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                void* user_data, bson_error_t* error);

}  // namespace tagstore::mongo::internal

#endif  // API_PKG_MONGO_STREAM_H_
