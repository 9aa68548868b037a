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

// Opens a connection for a client of the pool: the driver's transport, connected within the
// URI's connect timeout or the call's deadline, whichever ends first, and wrapped so that
// its waits obey the deadline of each later call and its traffic is counted. `user_data` is
// the client's StreamContext. Set with mongoc_client_set_stream_initiator.
mongoc_stream_t* InitiateStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                void* user_data, bson_error_t* error);

}  // namespace tagstore::mongo::internal

#endif  // API_PKG_MONGO_STREAM_H_
