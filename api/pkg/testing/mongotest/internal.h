// The harness's decisions as plain functions of their inputs: which backends to try, the
// command lines of each server, and the parsing of what the tools print. Kept apart from the
// process handling so that they can be tested without any server or engine.
#ifndef API_PKG_TESTING_MONGOTEST_INTERNAL_H_
#define API_PKG_TESTING_MONGOTEST_INTERNAL_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/testing/mongotest/mongotest.h"

namespace tagstore::mongotest::internal {

// Environment variables read by Run.
inline constexpr char kBackendVar[] = "MONGO_TEST_BACKEND";
inline constexpr char kURIVar[] = "MONGO_TEST_URI";
inline constexpr char kStartTimeoutVar[] = "MONGO_TEST_START_TIMEOUT";
inline constexpr char kFerretDBBinVar[] = "FERRETDB_BIN";
inline constexpr char kMemoryJarVar[] = "MEMORY_SERVER_JAR";

inline constexpr std::chrono::milliseconds kDefaultStartTimeout{60'000};

// The backends to try, in order, for a value of MONGO_TEST_BACKEND; empty or "auto" tries
// docker, mongod, ferretdb and memory. Any other value is an ErrInvalidArg.
[[nodiscard]] berrors::Result<std::vector<Backend>> BackendsFor(std::string_view setting);

// The start timeout for a value of MONGO_TEST_START_TIMEOUT: positive seconds, fractions
// allowed; empty gives the default.
[[nodiscard]] berrors::Result<std::chrono::milliseconds> StartTimeoutFor(std::string_view setting);

// The request with its defaults and `image`, after the customizers in order; the first
// customizer error ends it.
[[nodiscard]] berrors::Result<ContainerRequest> BuildRequest(
    std::string image, const std::vector<Customizer>& customizers);

// What to do to make `backend` available, for error messages.
[[nodiscard]] std::string_view HowToGet(Backend backend);

// ---- docker ----

// The argv (after the client's path) that starts the request's image detached, under
// `name`, with every exposed port published on a loopback port. Each option is one argv
// element, so no image, port or variable can be read as another option.
[[nodiscard]] berrors::Result<std::vector<std::string>> DockerRunArgs(
    const ContainerRequest& request, std::string_view name);

// The container port that serves MongoDB ("27017/tcp"), or an error if it is not exposed.
[[nodiscard]] berrors::Result<std::string> MongoPort(const ContainerRequest& request);

// The host port from the output of `docker port NAME 27017/tcp` ("127.0.0.1:49153", one
// binding a line); a binding on 127.0.0.1 is preferred.
[[nodiscard]] berrors::Result<int> ParseDockerPort(std::string_view output);

// Whether `docker logs` output shows that the server accepts connections.
[[nodiscard]] bool ShowsWaitingForConnections(std::string_view logs);

// ---- mongod and ferretdb ----

// The argv of mongod on `port` with its data in `dbpath`.
[[nodiscard]] std::vector<std::string> MongodArgs(std::string_view dbpath, int port);

// The argv of FerretDB on `port` with SQLite files in `data_dir` and its state in
// `state_dir`. Every setting is an explicit flag.
[[nodiscard]] std::vector<std::string> FerretDBArgs(std::string_view data_dir,
                                                    std::string_view state_dir, int port);

// The FerretDB binary: `env_bin` when it is set (it must be executable), else `default_path`
// when it is an executable file, else `ferretdb` from `path_list`.
[[nodiscard]] berrors::Result<std::string> FindFerretDB(std::string_view env_bin,
                                                        std::string_view default_path,
                                                        std::string_view path_list);

// ---- memory ----

// What runs the memory backend: a JVM and the launcher jar that scripts/setup.sh builds.
struct MemoryServer {
  std::string java;  // the `java` binary
  std::string jar;   // the launcher, a runnable jar with its libraries beside it
};

// `java` from `path_list`, and the launcher: `env_jar` when it is set (it must be a readable
// file), else `default_jar`.
[[nodiscard]] berrors::Result<MemoryServer> FindMemoryServer(std::string_view env_jar,
                                                             std::string_view default_jar,
                                                             std::string_view path_list);

// The argv of the JVM that serves on 127.0.0.1:`port`. The flags keep its start short (client
// compiler only, serial collector, a small initial heap); a crash report and any temporary file go
// to `dir`, and no performance-data file goes to /tmp, where a killed JVM would leave it.
[[nodiscard]] std::vector<std::string> MemoryServerArgs(std::string_view jar, std::string_view dir,
                                                        int port);

// `env` without the variables that the JVM reads as extra options (JAVA_TOOL_OPTIONS,
// _JAVA_OPTIONS, JDK_JAVA_OPTIONS): a user's settings there must not change the test server.
[[nodiscard]] std::vector<std::string> WithoutJavaOptions(std::vector<std::string> env);

// ---- external ----

// The endpoint of an external server: `uri` without its "mongodb://" scheme, and without the
// "/" that ends the host list when nothing follows it.
[[nodiscard]] berrors::Result<std::string> ExternalEndpoint(std::string_view uri);

}  // namespace tagstore::mongotest::internal

#endif  // API_PKG_TESTING_MONGOTEST_INTERNAL_H_
