// How the harness starts each backend's server, and what a started server's handle holds.
// Private to the harness: the backends that run a server process of our own (mongod, ferretdb,
// memory) are in local.cpp, the others in docker.cpp and external.cpp, the helpers they share
// in backend.cpp; mongotest.cpp holds the public API and control.cpp the fault control of a
// local server.
#ifndef API_PKG_TESTING_MONGOTEST_BACKEND_H_
#define API_PKG_TESTING_MONGOTEST_BACKEND_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/errors.h"
#include "api/pkg/testing/mongotest/files.h"
#include "api/pkg/testing/mongotest/mongotest.h"
#include "api/pkg/testing/mongotest/process.h"

namespace tagstore::mongotest {

struct Container::State {
  Backend backend = Backend::kExternal;
  std::string image;
  std::string endpoint;  // "127.0.0.1:PORT", or the external URI without its scheme
  bool terminated = false;
  // What the server said it is, once asked.
  std::optional<ServerIdentity> identity;
  // Appended to database names on a server that others share (external); empty otherwise.
  std::string database_suffix;
  // Declared before the process so that the process is gone before its directory goes.
  internal::TempDir dir;
  internal::ChildProcess process;
  // How a local server was started, so that it can be started again on the same port.
  std::optional<internal::Command> command;
  int port = 0;
  std::string log;
  // A container run by the docker backend: the client binary, its environment and the name.
  std::string docker;
  std::vector<std::string> docker_env;
  std::string container;
};

namespace internal {

struct Access {
  using State = Container::State;
  static Container Make(std::unique_ptr<State> state) { return Container(std::move(state)); }
};

using State = Access::State;

// The most of a server's log that an error message quotes.
constexpr std::size_t kLogTail = 2000;

// The variable's value; empty when it is unset.
[[nodiscard]] std::string Getenv(const char* name);

// `s` without leading and trailing white space.
[[nodiscard]] std::string Trim(std::string_view s);

// The log text indented under an error message, or a note that it is empty.
[[nodiscard]] std::string Indented(std::string_view text);

// `a`, or the context's deadline when that comes first.
[[nodiscard]] Clock::time_point Earlier(Clock::time_point a, const bctx::Context& ctx);

// How one backend's start went.
struct Attempt {
  std::unique_ptr<State> state;  // set on success
  std::string why;               // otherwise what failed
  bool absent = false;           // the backend is not there at all (rather than failing)
  berrors::Error stop;           // the caller's context ended: try nothing else
};

// A backend that is not there at all; one that failed; a start that the caller's context ended.
[[nodiscard]] Attempt Absent(std::string why);
[[nodiscard]] Attempt Failed(std::string why);
[[nodiscard]] Attempt Stopped(const berrors::Error& ctx_err, std::string_view what);

// Connects to `authority` ("host:port") and runs "ping", bounded by `deadline`.
[[nodiscard]] berrors::Error Ping(const bctx::Context& ctx, std::string_view authority,
                                  Clock::time_point deadline);

// ---- local.cpp: a server process of our own ----

// Waits until the child serves "ping" on `port`. `early_exit` is set when the child ended.
[[nodiscard]] berrors::Error WaitReady(const bctx::Context& ctx, const ChildProcess& child,
                                       int port, Clock::time_point deadline, bool& early_exit);

[[nodiscard]] Attempt StartMongod(const bctx::Context& ctx, const ContainerRequest& request,
                                  Clock::duration timeout);
[[nodiscard]] Attempt StartFerretDB(const bctx::Context& ctx, const ContainerRequest& request,
                                    Clock::duration timeout);
[[nodiscard]] Attempt StartMemory(const bctx::Context& ctx, const ContainerRequest& request,
                                  Clock::duration timeout);

// ---- docker.cpp ----

[[nodiscard]] Attempt StartDocker(const bctx::Context& ctx, const ContainerRequest& request,
                                  Clock::duration timeout);

// Removes the container `name` with its volumes; one that is gone already is no error.
[[nodiscard]] berrors::Error RemoveContainer(const std::string& docker,
                                             const std::vector<std::string>& env,
                                             const std::string& name);

// ---- external.cpp ----

[[nodiscard]] Attempt StartExternal(const bctx::Context& ctx, const ContainerRequest& request,
                                    Clock::duration timeout);

}  // namespace internal
}  // namespace tagstore::mongotest

#endif  // API_PKG_TESTING_MONGOTEST_BACKEND_H_
