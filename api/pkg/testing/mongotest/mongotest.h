// Disposable MongoDB servers for tests.
//
// `Run` starts a fresh, empty server and returns a handle that says where it listens and
// takes it down again. The environment variable MONGO_TEST_BACKEND chooses how:
//
//   auto      (default) docker, then mongod, then ferretdb, then memory; the first that
//             starts wins.
//   docker    a Docker-compatible engine runs the requested image (after the customizers),
//             with its port 27017 published on a loopback port.
//   mongod    `mongod` from PATH, on a free loopback port with a fresh temporary dbpath.
//   ferretdb  FerretDB with its SQLite backend in a fresh temporary directory, on a free
//             loopback port. The binary is FERRETDB_BIN, else the project's .tools/bin, else
//             `ferretdb` from PATH.
//   memory    an in-memory server of the wire protocol in a JVM (`java` from PATH), on a free
//             loopback port; its data lives in the process only. The launcher jar is
//             MEMORY_SERVER_JAR, else the project's .tools/memory/mongotest-memory.jar.
//   external  the server named by MONGO_TEST_URI ("mongodb://..."); nothing is started. Other
//             test processes may use it at the same time, and it keeps data between runs.
//
// MONGO_TEST_START_TIMEOUT (seconds, default 60) bounds the wait for a started server to
// answer "ping". Only the docker backend runs the image; the others record it.
//
//   auto [server, err] = mongotest::Run(ctx, "mongo:6", mongotest::WithImage("mongo:latest"));
//   ASSERT_OK(err);
//   auto [endpoint, eerr] = server.Endpoint(ctx, "");  // "127.0.0.1:PORT"
//   ... connect to "mongodb://" + endpoint ...
//
// Inside a GoogleTest body write `mongotest::Run`: there a plain `Run` names the test's own
// member function.
//
// The handle owns what it started: its destructor terminates the server, so every way out of
// a test (return, failed assertion, exception) releases the process and its directory. Server
// processes also die with the thread that started them, even when the test process is killed;
// start servers from a thread that outlives them (a test's own thread does).
#ifndef API_PKG_TESTING_MONGOTEST_MONGOTEST_H_
#define API_PKG_TESTING_MONGOTEST_MONGOTEST_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/errors.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/testing/mongotest/identity.h"

namespace tagstore::mongotest {

namespace internal {
struct Access;
}  // namespace internal

// The container request that customizers may edit before the server starts.
struct ContainerRequest {
  std::string image;                                    // the image passed to Run
  std::vector<std::string> exposed_ports{"27017/tcp"};  // container ports to publish
  std::map<std::string, std::string> env;               // container environment; empty: no auth
};

// Edits a request; an error ends Run with that error.
using Customizer = std::function<berrors::Error(ContainerRequest&)>;

// A customizer that sets the request's image.
[[nodiscard]] Customizer WithImage(std::string image);

enum class Backend { kDocker, kMongod, kFerretDB, kMemory, kExternal };

// "docker", "mongod", "ferretdb", "memory" or "external".
[[nodiscard]] std::string_view BackendName(Backend backend);

// A started server. Move-only; the destructor terminates it and ignores any error.
class Container {
 public:
  // An empty handle: it has no endpoint, and terminating it does nothing.
  Container();
  Container(Container&& other) noexcept;
  Container& operator=(Container&& other) noexcept;  // terminates the server held before
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  ~Container();

  // Where the server listens. Protocol "" gives "127.0.0.1:PORT" (no scheme), "mongodb" gives
  // "mongodb://127.0.0.1:PORT". On the external backend "" gives MONGO_TEST_URI without its
  // "mongodb://" scheme and without a "/" that ends it ("mongodb://h:27017/" gives
  // "h:27017"), so "mongodb://" + endpoint names that server again.
  [[nodiscard]] berrors::Result<std::string> Endpoint(const bctx::Context& ctx,
                                                      std::string_view protocol) const;

  // Stops the server and removes what it left: the process group gets SIGTERM, then SIGKILL
  // after a bounded wait, and its temporary directory is removed; a container is removed with
  // its volumes. A server the user runs (external) is left alone. Safe to call more than once;
  // the cleanup runs even when `ctx` has ended.
  berrors::Error Terminate(const bctx::Context& ctx);

  // Fault control of a server this handle started as a local process (mongod, ferretdb and
  // the like); the docker and external backends give ErrNotImplemented. Pause stops every
  // process of the server (SIGSTOP) and Resume lets it go on; Kill ends it at once (SIGKILL)
  // and keeps its data directory; Restart starts it again, on the same port and directory,
  // and waits until it answers ping.
  berrors::Error Pause();
  berrors::Error Resume();
  berrors::Error Kill();
  berrors::Error Restart(const bctx::Context& ctx);

  // What the server is, as it says itself (see identity.h): asked on the first call, then
  // kept for the life of the handle.
  [[nodiscard]] berrors::Result<ServerIdentity> Identity(const bctx::Context& ctx) const;

  // A database name for this handle's tests: `base` itself on a server the handle started,
  // which no one else uses; on a server the user runs (external), which other test processes
  // may use at the same time, `base` with a suffix that is new for each handle ("_" and 24
  // hex digits). Empty for an empty handle.
  [[nodiscard]] std::string DatabaseName(std::string_view base) const;

  // The backend that serves; kExternal for an empty handle.
  [[nodiscard]] Backend backend() const;

  // The image after the customizers; empty for an empty handle.
  [[nodiscard]] const std::string& image() const;

 private:
  struct State;
  friend struct internal::Access;
  explicit Container(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// Starts a server on the backend that MONGO_TEST_BACKEND chooses. The request is filled with
// its defaults (the image given, port 27017/tcp, an empty environment) and then handed to the
// customizers in order.
[[nodiscard]] berrors::Result<Container> Run(const bctx::Context& ctx, std::string image,
                                             const std::vector<Customizer>& customizers = {});

// Run with the customizers given one by one.
template <class... C>
requires(sizeof...(C) > 0 && (std::is_convertible_v<C, Customizer> && ...))
    [[nodiscard]] berrors::Result<Container> Run(const bctx::Context& ctx, std::string image,
                                                 C... customizers) {
  return Run(ctx, std::move(image), std::vector<Customizer>{Customizer(std::move(customizers))...});
}

}  // namespace tagstore::mongotest

#endif  // API_PKG_TESTING_MONGOTEST_MONGOTEST_H_
