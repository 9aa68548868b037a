// Loopback ports of the disposable server harness (Linux): a free port, whether one accepts,
// and whether the listener there is ours.
#ifndef API_PKG_TESTING_MONGOTEST_NET_H_
#define API_PKG_TESTING_MONGOTEST_NET_H_

#include <sys/types.h>

#include <chrono>

#include "api/pkg/berrors/result.h"

namespace tagstore::mongotest::internal {

// A TCP port on 127.0.0.1 that was free a moment ago (bind to port 0, then close).
[[nodiscard]] berrors::Result<int> FreeLoopbackPort();

// Whether a TCP connection to 127.0.0.1:port is accepted within `timeout`.
[[nodiscard]] bool Accepts(int port, std::chrono::milliseconds timeout);

// Whether the socket listening on 127.0.0.1:port belongs to a process of group `pgid`, so a
// server answering there is the one we started and not another that took the port first.
// True when /proc cannot tell.
[[nodiscard]] bool ListenerInGroup(pid_t pgid, int port);

}  // namespace tagstore::mongotest::internal

#endif  // API_PKG_TESTING_MONGOTEST_NET_H_
