/*
 * Turns settings, requests and tool output into checked values for starting a test server. It
 * reads the backend choice and start timeout, builds the argument lists for docker, mongod,
 * FerretDB and the in-memory Java server, and finds the binaries and jar these need. It also
 * interprets what docker prints about ports and what a server logs. The functions share no mutable
 * state: they take their input as parameters, start no process themselves, and report bad input as
 * an error that names the setting or value at fault.
 */
#include "api/pkg/testing/mongotest/internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "api/pkg/testing/mongotest/files.h"

namespace tagstore::mongotest::internal {
namespace {

// The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would otherwise be
// negative and count as below 0x20.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// "27017", "27017/tcp", "53/udp" or "132/sctp", with a port in 1..65535.
bool ValidPort(std::string_view p) {
  // Without a slash, find gives npos and substr takes the whole text as the number; the protocol
  // check is then skipped.
  const auto slash = p.find('/');
  const std::string_view num = p.substr(0, slash);
  if (slash != std::string_view::npos) {
    const std::string_view proto = p.substr(slash + 1);
    if (proto != "tcp" && proto != "udp" && proto != "sctp") return false;
  }
  int port = 0;
  const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), port);
  // All of the number must be consumed, so "27017x" fails although its digits parse, and an empty
  // number fails in ec. A value too large for int also fails there, before the range check.
  return ec == std::errc() && end == num.data() + num.size() && port >= 1 && port <= 65535;
}

// Percent-encodes a path for a file: URL, keeping the slashes.
std::string FileURLPath(std::string_view path) {
  // Each remaining byte becomes "%" and two hex digits, high half first: a space, 0x20, gives 2
  // and 0, so "/a b" becomes "/a%20b". Characters of several bytes are encoded byte by byte.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  return out;
}

// stat follows symbolic links, so a link to a readable regular file passes while a directory does
// not.
bool IsReadableFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), R_OK) == 0;
}

}  // namespace

berrors::Result<std::vector<Backend>> BackendsFor(std::string_view setting) {
  // "auto" leaves out the external backend, which is chosen only by its own name.
  if (setting.empty() || setting == "auto") {
    return {{Backend::kDocker, Backend::kMongod, Backend::kFerretDB, Backend::kMemory}, {}};
  }
  for (const Backend b : {Backend::kDocker, Backend::kMongod, Backend::kFerretDB, Backend::kMemory,
                          Backend::kExternal}) {
    if (setting == BackendName(b)) return {{b}, {}};
  }
  return {{},
          berrors::InvalidArgument(
              std::string("mongotest: ") + kBackendVar + "=\"" + std::string(setting) +
              "\" is not one of auto, docker, mongod, ferretdb, memory, external")};
}

berrors::Result<std::chrono::milliseconds> StartTimeoutFor(std::string_view setting) {
  if (setting.empty()) return {kDefaultStartTimeout, {}};
  double seconds = 0;
  const auto [end, ec] = std::from_chars(setting.data(), setting.data() + setting.size(), seconds);
  // from_chars also accepts "inf" and "nan", hence the isfinite test. Trailing text such as "30s"
  // is refused because the parse must reach the end. The limit is one day, 86400 seconds, which
  // also keeps the conversion to milliseconds far from overflow.
  if (ec != std::errc() || end != setting.data() + setting.size() || !std::isfinite(seconds) ||
      seconds <= 0 || seconds > 24 * 3600) {
    return {
        {},
        berrors::InvalidArgument(std::string("mongotest: ") + kStartTimeoutVar + "=\"" +
                                 std::string(setting) + "\" is not a positive number of seconds")};
  }
  // Rounding up keeps a tiny positive setting from becoming a zero timeout: 0.0001 seconds is 0.1
  // ms and gives 1 ms, while 1.5 gives 1500 ms.
  return {std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000))), {}};
}

// Customizers run in order on the same request, so a later one sees and may override what earlier
// ones set. Empty ones are skipped. The first error ends the loop, and the request returned with
// it holds the changes made up to then.
berrors::Result<ContainerRequest> BuildRequest(std::string image,
                                               const std::vector<Customizer>& customizers) {
  ContainerRequest request;
  request.image = std::move(image);
  for (const auto& customize : customizers) {
    if (!customize) continue;
    if (berrors::Error err = customize(request)) return {std::move(request), err};
  }
  return {std::move(request), {}};
}

std::string_view HowToGet(Backend backend) {
  switch (backend) {
    case Backend::kDocker:
      return "to use it, start a Docker-compatible engine that `docker version` reaches "
             "(DOCKER_HOST is honoured); the image is pulled on first use";
    case Backend::kMongod:
      return "to use it, install the MongoDB server so that `mongod` is on PATH";
    case Backend::kFerretDB:
      return "to use it, run scripts/setup.sh to build FerretDB into .tools/bin, or set "
             "FERRETDB_BIN to a ferretdb binary";
    case Backend::kMemory:
      return "to use it, run scripts/setup.sh to install Java and build the launcher into "
             ".tools/memory, or set MEMORY_SERVER_JAR to a launcher jar";
    case Backend::kExternal:
      return "to use it, set MONGO_TEST_URI to the mongodb:// URI of a server you run";
  }
  return "";
}

// Options must come before the image, because docker run takes whatever follows the image as the
// container's command. Nothing is returned for a request with an invalid part.
berrors::Result<std::vector<std::string>> DockerRunArgs(const ContainerRequest& request,
                                                        std::string_view name) {
  const auto bad = [](const std::string& what) {
    return berrors::InvalidArgument("mongotest: docker request: " + what);
  };
  const std::string& image = request.image;
  // An image that starts with "-" would be read by docker as another option.
  if (image.empty() || image.front() == '-' || HasControl(image) ||
      image.find(' ') != std::string::npos) {
    return {{}, bad("invalid image \"" + image + "\"")};
  }
  std::vector<std::string> args{"run", "--detach", "--name=" + std::string(name),
                                "--label=mongotest=1"};
  for (const auto& port : request.exposed_ports) {
    if (!ValidPort(port)) return {{}, bad("invalid exposed port \"" + port + "\"")};
    // The host port between the two colons is left empty, so docker picks a free one, and only on
    // the loopback address. ParseDockerPort finds the chosen port in the output of `docker port`.
    args.push_back("--publish=127.0.0.1::" + port);
  }
  for (const auto& [key, value] : request.env) {
    // A "=" in the key would move the point where name and value are split, and a NUL would end
    // the argument early. Other control characters, such as newlines, are allowed in the value but
    // not in the key.
    if (key.empty() || key.find('=') != std::string::npos || HasControl(key) ||
        value.find('\0') != std::string::npos) {
      return {{}, bad("invalid environment variable \"" + key + "\"")};
    }
    args.push_back(std::string("--env=").append(key).append("=").append(value));
  }
  args.push_back(image);
  return {std::move(args), {}};
}

// Docker takes a port without a protocol as TCP, so both spellings count, and the result is the
// full form in either case. "27017/udp" does not match.
berrors::Result<std::string> MongoPort(const ContainerRequest& request) {
  for (const auto& p : request.exposed_ports) {
    if (p == "27017" || p == "27017/tcp") return {"27017/tcp", {}};
  }
  return {{}, berrors::InvalidArgument("mongotest: the request does not expose 27017/tcp")};
}

berrors::Result<int> ParseDockerPort(std::string_view output) {
  int best = 0;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // The last colon is the one before the port; an IPv6 host has colons of its own.
    const auto colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view host = line.substr(0, colon);
    const std::string_view num = line.substr(colon + 1);
    int port = 0;
    const auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), port);
    if (ec != std::errc() || p != num.data() + num.size() || port < 1 || port > 65535) continue;
    // An exact loopback binding wins wherever it stands in the output; otherwise the first
    // wildcard or localhost binding is used.
    if (host == "127.0.0.1") return {port, {}};
    if (best == 0 && (host == "0.0.0.0" || host == "localhost")) best = port;
  }
  if (best != 0) return {best, {}};
  return {0, berrors::Error::New("mongotest: no IPv4 loopback binding in `docker port` output \"" +
                                 std::string(output) + "\"")};
}

bool ShowsWaitingForConnections(std::string_view logs) {
  static constexpr std::string_view kLine = "waiting for connections";
  // Only the log's characters are lowered, so kLine itself must stay in lower case. "Waiting for
  // connections" matches as well as the all-lower-case form.
  const auto it =
      std::search(logs.begin(), logs.end(), kLine.begin(), kLine.end(),
                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != logs.end();
}

// The first element is the program name, as argv[0]. The server listens on the loopback address
// only and makes no Unix socket file.
std::vector<std::string> MongodArgs(std::string_view dbpath, int port) {
  return {"mongod",    "--dbpath",  std::string(dbpath), "--port", std::to_string(port),
          "--bind_ip", "127.0.0.1", "--nounixsocket"};
}

std::vector<std::string> FerretDBArgs(std::string_view data_dir, std::string_view state_dir,
                                      int port) {
  // The directory goes into a URL, where a raw "?" or "#" would end the path, so it is
  // percent-encoded. state_dir below is a plain path and is passed unchanged.
  std::string url = "--sqlite-url=file:" + FileURLPath(data_dir);
  // The slash is added only when missing: "/tmp/d" gives "file:/tmp/d/", and "/tmp/d/" stays as it
  // is.
  if (url.back() != '/') url += '/';
  return {"ferretdb",
          "--mode=normal",
          "--handler=sqlite",
          std::move(url),
          "--listen-addr=127.0.0.1:" + std::to_string(port),
          "--listen-unix=",
          "--listen-tls=",
          "--state-dir=" + std::string(state_dir),
          "--debug-addr=-",
          "--telemetry=disable",
          "--log-level=error",
          "--setup-database=",
          "--setup-username=",
          "--setup-password="};
}

// Looks at the explicit setting, then the default path, then PATH. A setting that names no
// executable is an error and not a reason to look further, so a mistyped path cannot silently run
// another binary.
berrors::Result<std::string> FindFerretDB(std::string_view env_bin, std::string_view default_path,
                                          std::string_view path_list) {
  if (!env_bin.empty()) {
    const std::string bin(env_bin);
    if (IsExecutableFile(bin)) return {bin, {}};
    return {{},
            berrors::Error::New(std::string(kFerretDBBinVar) + "=\"" + bin +
                                "\" is not an executable file")};
  }
  const std::string fallback(default_path);
  if (!fallback.empty() && IsExecutableFile(fallback)) return {fallback, {}};
  std::string found = FindExecutable("ferretdb", path_list);
  if (!found.empty()) return {std::move(found), {}};
  return {{},
          berrors::Error::New("no FerretDB binary: " + std::string(kFerretDBBinVar) +
                              " is unset, " + (fallback.empty() ? "no default path" : fallback) +
                              " does not exist and there is no `ferretdb` on PATH")};
}

// The jar comes from the setting or else from the default path, and a bad setting does not fall
// back to the default. Java is looked up last, so when both are missing the error speaks of the
// jar.
berrors::Result<MemoryServer> FindMemoryServer(std::string_view env_jar,
                                               std::string_view default_jar,
                                               std::string_view path_list) {
  MemoryServer server;
  if (!env_jar.empty()) {
    server.jar = env_jar;
    if (!IsReadableFile(server.jar)) {
      return {{},
              berrors::Error::New(std::string(kMemoryJarVar) + "=\"" + server.jar +
                                  "\" is not a readable file")};
    }
  } else {
    server.jar = default_jar;
    if (server.jar.empty() || !IsReadableFile(server.jar)) {
      return {
          {},
          berrors::Error::New(
              "no launcher jar: " + std::string(kMemoryJarVar) + " is unset and " +
              (server.jar.empty() ? "there is no default path" : server.jar + " does not exist"))};
    }
  }
  server.java = FindExecutable("java", path_list);
  if (server.java.empty()) return {{}, berrors::Error::New("no `java` on PATH")};
  return {std::move(server), {}};
}

// JVM options must stand before "-jar"; what follows the jar, here the address and the port, goes
// to the launcher as its own arguments.
std::vector<std::string> MemoryServerArgs(std::string_view jar, std::string_view dir, int port) {
  const std::string d(dir);
  return {"java",
          // A short start: the shared class archive, the client compiler only, one GC thread.
          "-Xshare:auto", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-Xms32m", "-Xmx1g",
          // A server without memory ends rather than answering some requests and not others.
          "-XX:+ExitOnOutOfMemoryError",
          // Nothing outside `dir`: no /tmp/hsperfdata_USER/PID, which a killed JVM leaves behind.
          "-XX:-UsePerfData", "-XX:ErrorFile=" + d + "/hs_err_pid%p.log", "-Djava.io.tmpdir=" + d,
          // An IPv4 socket, so that the harness finds the listener as 127.0.0.1 in /proc/net/tcp.
          "-Djava.net.preferIPv4Stack=true", "-Dorg.slf4j.simpleLogger.defaultLogLevel=warn",
          "-jar", std::string(jar), "127.0.0.1", std::to_string(port)};
}

// The JVM or its launcher picks up extra options from these variables, which could upset the ones
// MemoryServerArgs sets. The "=" in each name makes the match exact, so a variable such as
// JAVA_TOOL_OPTIONS_OLD stays.
std::vector<std::string> WithoutJavaOptions(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& entry) {
    for (const std::string_view name :
         {"JAVA_TOOL_OPTIONS=", "_JAVA_OPTIONS=", "JDK_JAVA_OPTIONS="}) {
      if (entry.starts_with(name)) return true;
    }
    return false;
  });
  return env;
}

berrors::Result<std::string> ExternalEndpoint(std::string_view uri) {
  static constexpr std::string_view kScheme = "mongodb://";
  if (uri.substr(0, kScheme.size()) != kScheme) {
    return {{},
            berrors::InvalidArgument(std::string("mongotest: ") + kURIVar + "=\"" +
                                     std::string(uri) + "\" does not start with \"mongodb://\"")};
  }
  std::string_view rest = uri.substr(kScheme.size());
  // A "/" with nothing after it ends the host list and says nothing more: without it the
  // endpoint is a bare "host:port", as on the other backends, to which a caller may add a path.
  if (rest.ends_with('/') && rest.find('/') == rest.size() - 1) rest.remove_suffix(1);
  if (rest.empty()) {
    return {{},
            berrors::InvalidArgument(std::string("mongotest: ") + kURIVar + "=\"" +
                                     std::string(uri) + "\" names no host")};
  }
  return {std::string(rest), {}};
}

}  // namespace tagstore::mongotest::internal
