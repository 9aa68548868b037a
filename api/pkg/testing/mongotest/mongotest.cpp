#include "api/pkg/testing/mongotest/mongotest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "api/pkg/mongo/client.h"
#include "api/pkg/testing/mongotest/internal.h"
#include "api/pkg/testing/mongotest/process.h"

#ifndef MONGOTEST_FERRETDB_DEFAULT
#define MONGOTEST_FERRETDB_DEFAULT ""
#endif
#ifndef MONGOTEST_MEMORY_JAR_DEFAULT
#define MONGOTEST_MEMORY_JAR_DEFAULT ""
#endif

namespace tagstore::mongotest {

struct Container::State {
  Backend backend = Backend::kExternal;
  std::string image;
  std::string endpoint;  // "127.0.0.1:PORT", or the external URI without its scheme
  bool terminated = false;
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

namespace {

using State = Access::State;

constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kStopGrace = std::chrono::seconds(3);
constexpr auto kPingBound = std::chrono::seconds(5);
constexpr auto kDockerProbeTimeout = std::chrono::seconds(10);
constexpr auto kDockerRunTimeout = std::chrono::minutes(10);  // includes pulling the image
constexpr auto kDockerCommandTimeout = std::chrono::seconds(60);
constexpr int kStartAttempts = 3;
constexpr std::size_t kLogTail = 2000;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The log text indented under an error message, or a note that it is empty.
std::string Indented(std::string_view text) {
  const std::string t = Trim(text);
  if (t.empty()) return " (the log is empty)";
  std::string out = ":";
  std::size_t start = 0;
  while (start <= t.size()) {
    auto end = t.find('\n', start);
    if (end == std::string::npos) end = t.size();
    out += "\n    | ";
    out += t.substr(start, end - start);
    start = end + 1;
  }
  return out;
}

Clock::time_point Earlier(Clock::time_point a, const bctx::Context& ctx) {
  const auto d = ctx.Deadline();
  return d ? std::min(a, *d) : a;
}

// How one backend's start went.
struct Attempt {
  std::unique_ptr<State> state;  // set on success
  std::string why;               // otherwise what failed
  bool absent = false;           // the backend is not there at all (rather than failing)
  berrors::Error stop;           // the caller's context ended: try nothing else
};

Attempt Absent(std::string why) {
  Attempt a;
  a.why = std::move(why);
  a.absent = true;
  return a;
}

Attempt Failed(std::string why) {
  Attempt a;
  a.why = std::move(why);
  return a;
}

Attempt Stopped(const berrors::Error& ctx_err, std::string_view what) {
  Attempt a;
  a.stop = berrors::Error::Wrap(ctx_err, "mongotest: " + std::string(what));
  return a;
}

// Connects to `authority` ("host:port") and runs "ping", bounded by `deadline`.
berrors::Error Ping(const bctx::Context& ctx, std::string_view authority,
                    Clock::time_point deadline) {
  const auto bound = std::min(deadline, Clock::now() + kPingBound);
  const auto ms = std::max<long long>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(bound - Clock::now()).count());
  // Server selection waits 30 s by default whatever the context says; bound it here.
  const std::string uri = "mongodb://" + std::string(authority) +
                          "/?serverSelectionTimeoutMS=" + std::to_string(ms) +
                          "&connectTimeoutMS=" + std::to_string(ms);
  const bctx::Context pctx = bctx::WithDeadline(ctx, bound);
  auto [client, err] = mongo::Client::Connect(pctx, uri);
  if (err) return err;
  err = client.Ping(pctx);
  [[maybe_unused]] auto derr = client.Disconnect(bctx::Background());
  return err;
}

// Waits until the child serves "ping" on `port`. `early_exit` is set when the child ended.
berrors::Error WaitReady(const bctx::Context& ctx, const ChildProcess& child, int port,
                         Clock::time_point deadline, bool& early_exit) {
  early_exit = false;
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  berrors::Error last;
  // Most servers listen within milliseconds: poll quickly at first, then every kPoll.
  auto pause = std::chrono::milliseconds(5);
  for (;; pause = std::min<std::chrono::milliseconds>(pause * 2, kPoll)) {
    if (berrors::Error err = ctx.Err()) return err;
    if (auto how = child.Exited()) {
      early_exit = true;
      return berrors::Error::New("it " + *how + " before it answered ping");
    }
    if (Clock::now() >= deadline) {
      std::string why = "it did not answer ping on " + authority + " in time";
      if (last) why += " (last error: " + last.Text() + ")";
      return berrors::Error::New(why);
    }
    // Ping only a port that our own process group listens on: another server that took the
    // port first must not pass for ours.
    if (Accepts(port, std::chrono::milliseconds(200)) && ListenerInGroup(child.pid(), port)) {
      last = Ping(ctx, authority, deadline);
      if (!last && !child.Exited()) return {};
    }
    std::this_thread::sleep_for(pause);
  }
}

// Starts a local server binary (mongod, ferretdb or the memory server's JVM) in a fresh directory.
// A server that ends before it answers (another process took the port in the meantime, say) is
// retried on a new port. Whatever fails leaves no process and no directory.
template <class ArgsFn>
Attempt StartLocal(const bctx::Context& ctx, Backend backend, const std::string& binary,
                   std::vector<std::string> env, ArgsFn args_for, Clock::duration timeout) {
  const std::string name(BackendName(backend));
  const auto deadline = Earlier(Clock::now() + timeout, ctx);
  std::string why;
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    auto [dir, derr] = TempDir::Make("mongotest-" + name + "-");
    if (derr) return Failed(derr.Text());
    const std::string data = dir.path() + "/data";
    if (::mkdir(data.c_str(), 0700) != 0) {
      return Failed("cannot make " + data + ": " + std::strerror(errno));
    }
    auto [port, perr] = FreeLoopbackPort();
    if (perr) return Failed(perr.Text());
    const std::string log = dir.path() + "/" + name + ".log";
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) return Failed("cannot create " + log + ": " + std::strerror(errno));
    Command cmd{binary, args_for(data, dir.path(), port), env};
    cmd.argv[0] = binary;
    auto [child, serr] = ChildProcess::Start(cmd, log_fd);
    ::close(log_fd);
    if (serr) return Failed(serr.Text());

    bool early_exit = false;
    const berrors::Error werr = WaitReady(ctx, child, port, deadline, early_exit);
    if (!werr) {
      auto state = std::make_unique<State>();
      state->backend = backend;
      state->endpoint = "127.0.0.1:" + std::to_string(port);
      state->dir = std::move(dir);
      state->process = std::move(child);
      state->command = std::move(cmd);
      state->port = port;
      state->log = log;
      Attempt a;
      a.state = std::move(state);
      return a;
    }
    child.Stop(Clock::duration::zero());
    const std::string tail = FileTail(log, kLogTail);
    [[maybe_unused]] auto rerr = dir.Remove();
    if (const berrors::Error cerr = ctx.Err()) return Stopped(cerr, "starting " + name);
    why = binary + " on port " + std::to_string(port) + ": " + werr.Text() + "; its log" +
          Indented(tail);
    if (!early_exit) break;
  }
  return Failed(why);
}

Attempt StartMongod(const bctx::Context& ctx, const ContainerRequest&, Clock::duration timeout) {
  const std::string binary = FindExecutable("mongod", Getenv("PATH"));
  if (binary.empty()) return Absent("no `mongod` on PATH");
  return StartLocal(
      ctx, Backend::kMongod, binary, CurrentEnvironment(),
      [](const std::string& data, const std::string&, int port) { return MongodArgs(data, port); },
      timeout);
}

Attempt StartFerretDB(const bctx::Context& ctx, const ContainerRequest&, Clock::duration timeout) {
  auto [binary, err] =
      FindFerretDB(Getenv(kFerretDBBinVar), MONGOTEST_FERRETDB_DEFAULT, Getenv("PATH"));
  if (err) return Absent(err.Text());
  // FERRETDB_* variables would change settings the flags leave out; the child gets none.
  return StartLocal(
      ctx, Backend::kFerretDB, binary, CurrentEnvironment("FERRETDB_"),
      [](const std::string& data, const std::string& state, int port) {
        return FerretDBArgs(data + "/", state, port);
      },
      timeout);
}

Attempt StartMemory(const bctx::Context& ctx, const ContainerRequest&, Clock::duration timeout) {
  auto [server, err] =
      FindMemoryServer(Getenv(kMemoryJarVar), MONGOTEST_MEMORY_JAR_DEFAULT, Getenv("PATH"));
  if (err) return Absent(err.Text());
  return StartLocal(
      ctx, Backend::kMemory, server.java, WithoutJavaOptions(CurrentEnvironment()),
      [jar = server.jar](const std::string&, const std::string& dir, int port) {
        return MemoryServerArgs(jar, dir, port);
      },
      timeout);
}

// ---- docker ----

Command DockerCommand(const std::string& docker, const std::vector<std::string>& env,
                      std::vector<std::string> args) {
  args.insert(args.begin(), "docker");
  return Command{docker, std::move(args), env};
}

std::string FirstLine(std::string_view text) {
  const std::string t = Trim(text);
  return t.substr(0, t.find('\n'));
}

std::string RandomName() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "mongotest-";
  for (int i = 0; i < 12; ++i) name += kHex[rd() % 16];
  return name;
}

berrors::Error RemoveContainer(const std::string& docker, const std::vector<std::string>& env,
                               const std::string& name) {
  auto [out, err] = RunCommand(DockerCommand(docker, env, {"rm", "--force", "--volumes", name}),
                               Clock::now() + kDockerCommandTimeout);
  if (err) return berrors::Error::Wrap(err, "removing container " + name);
  if (out.exit_code != 0 && out.output.find("No such container") == std::string::npos) {
    return berrors::Error::New("docker rm " + name + ": " + FirstLine(out.output));
  }
  return {};
}

// Waits for the container's "Waiting for connections" and a ping on its published port.
berrors::Error WaitDockerReady(const bctx::Context& ctx, const std::string& docker,
                               const std::vector<std::string>& env, const std::string& name,
                               const std::string& mongo_port, Clock::time_point deadline,
                               std::string& endpoint) {
  bool waiting = false;
  berrors::Error last;
  for (;;) {
    if (berrors::Error err = ctx.Err()) return err;
    if (Clock::now() >= deadline) {
      std::string why = waiting ? "the server did not answer ping in time"
                                : "the server did not log \"Waiting for connections\" in time";
      if (last) why += " (last error: " + last.Text() + ")";
      return berrors::Error::New(why);
    }
    const auto bound = std::min(deadline, Clock::now() + kDockerCommandTimeout);
    if (!waiting) {
      auto [logs, lerr] = RunCommand(DockerCommand(docker, env, {"logs", name}), bound);
      waiting = !lerr && ShowsWaitingForConnections(logs.output);
      if (!waiting) {
        auto [st, serr] = RunCommand(
            DockerCommand(docker, env, {"inspect", "--format={{.State.Status}}", name}), bound);
        const std::string status = Trim(st.output);
        if (!serr && (status == "exited" || status == "dead")) {
          const std::string tail = logs.output.size() > kLogTail
                                       ? logs.output.substr(logs.output.size() - kLogTail)
                                       : logs.output;
          return berrors::Error::New("the container " + status +
                                     " before it accepted connections; its log" + Indented(tail));
        }
      }
    }
    if (waiting) {
      auto [out, perr] = RunCommand(DockerCommand(docker, env, {"port", name, mongo_port}), bound);
      if (!perr && out.exit_code == 0) {
        auto [port, parse_err] = ParseDockerPort(out.output);
        if (!parse_err) {
          endpoint = "127.0.0.1:" + std::to_string(port);
          if (Accepts(port, std::chrono::milliseconds(200))) {
            last = Ping(ctx, endpoint, deadline);
            if (!last) return {};
          }
        } else {
          last = parse_err;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

Attempt StartDocker(const bctx::Context& ctx, const ContainerRequest& request,
                    Clock::duration timeout) {
  const std::string docker = FindExecutable("docker", Getenv("PATH"));
  if (docker.empty()) return Absent("no `docker` command on PATH");
  const std::vector<std::string> env = CurrentEnvironment();

  auto [probe, perr] =
      RunCommand(DockerCommand(docker, env, {"version", "--format={{.Server.Version}}"}),
                 Earlier(Clock::now() + kDockerProbeTimeout, ctx));
  if (perr) return Absent("the engine did not answer `docker version`: " + perr.Text());
  if (probe.exit_code != 0) {
    return Absent("the engine did not answer `docker version`: " + FirstLine(probe.output));
  }

  auto [mongo_port, merr] = MongoPort(request);
  if (merr) return Failed(merr.Text());
  const std::string name = RandomName();
  auto [args, aerr] = DockerRunArgs(request, name);
  if (aerr) return Failed(aerr.Text());

  auto [run, rerr] = RunCommand(DockerCommand(docker, env, std::move(args)),
                                Earlier(Clock::now() + kDockerRunTimeout, ctx));
  if (rerr || run.exit_code != 0) {
    // A failed run may still have created the container.
    [[maybe_unused]] auto err = RemoveContainer(docker, env, name);
    if (const berrors::Error cerr = ctx.Err()) return Stopped(cerr, "starting docker");
    return Failed("docker run " + request.image + ": " +
                  (rerr ? rerr.Text() : FirstLine(run.output)));
  }

  auto state = std::make_unique<State>();
  state->backend = Backend::kDocker;
  state->docker = docker;
  state->docker_env = env;
  state->container = name;
  const berrors::Error werr = WaitDockerReady(
      ctx, docker, env, name, mongo_port, Earlier(Clock::now() + timeout, ctx), state->endpoint);
  if (werr) {
    [[maybe_unused]] auto err = RemoveContainer(docker, env, name);
    if (const berrors::Error cerr = ctx.Err()) return Stopped(cerr, "starting docker");
    return Failed("container " + name + " of " + request.image + ": " + werr.Text());
  }
  Attempt a;
  a.state = std::move(state);
  return a;
}

// ---- external ----

Attempt StartExternal(const bctx::Context& ctx, const ContainerRequest&, Clock::duration timeout) {
  const std::string uri = Getenv(kURIVar);
  if (uri.empty()) return Absent(std::string(kURIVar) + " is not set");
  auto [endpoint, err] = ExternalEndpoint(uri);
  if (err) return Failed(err.Text());
  // The user's URI is used as it stands; its own options decide the driver's waits.
  const bctx::Context pctx = bctx::WithTimeout(ctx, timeout);
  auto [client, cerr] = mongo::Client::Connect(pctx, uri);
  if (!cerr) {
    cerr = client.Ping(pctx);
    [[maybe_unused]] auto derr = client.Disconnect(bctx::Background());
  }
  if (cerr) {
    if (const berrors::Error e = ctx.Err()) return Stopped(e, "reaching the external server");
    return Failed("the server of " + std::string(kURIVar) + " did not answer ping: " + cerr.Text());
  }
  auto state = std::make_unique<State>();
  state->backend = Backend::kExternal;
  state->endpoint = endpoint;
  Attempt a;
  a.state = std::move(state);
  return a;
}

Attempt Start(Backend backend, const bctx::Context& ctx, const ContainerRequest& request,
              Clock::duration timeout) {
  switch (backend) {
    case Backend::kDocker:
      return StartDocker(ctx, request, timeout);
    case Backend::kMongod:
      return StartMongod(ctx, request, timeout);
    case Backend::kFerretDB:
      return StartFerretDB(ctx, request, timeout);
    case Backend::kMemory:
      return StartMemory(ctx, request, timeout);
    case Backend::kExternal:
      return StartExternal(ctx, request, timeout);
  }
  return Failed("unknown backend");
}

// Only the docker backend can honour a container environment or other ports.
std::string LocalRequestProblem(Backend backend, const ContainerRequest& request) {
  if (backend == Backend::kDocker) return {};
  if (!request.env.empty()) {
    return "it runs no container, so it cannot apply the container environment (" +
           request.env.begin()->first + "=...); use " + kBackendVar + "=docker";
  }
  for (const auto& p : request.exposed_ports) {
    if (p != "27017" && p != "27017/tcp") {
      return "it serves only 27017/tcp and cannot expose " + p + "; use " + kBackendVar + "=docker";
    }
  }
  return {};
}

}  // namespace
}  // namespace internal

// ---- public API ----

Customizer WithImage(std::string image) {
  return [image = std::move(image)](ContainerRequest& req) -> berrors::Error {
    req.image = image;
    return {};
  };
}

std::string_view BackendName(Backend backend) {
  switch (backend) {
    case Backend::kDocker:
      return "docker";
    case Backend::kMongod:
      return "mongod";
    case Backend::kFerretDB:
      return "ferretdb";
    case Backend::kMemory:
      return "memory";
    case Backend::kExternal:
      return "external";
  }
  return "unknown";
}

Container::Container() = default;
Container::Container(std::unique_ptr<State> state) : state_(std::move(state)) {}
Container::Container(Container&& other) noexcept = default;

Container& Container::operator=(Container&& other) noexcept {
  if (this != &other) {
    [[maybe_unused]] auto err = Terminate(bctx::Background());
    state_ = std::move(other.state_);
  }
  return *this;
}

Container::~Container() { [[maybe_unused]] auto err = Terminate(bctx::Background()); }

berrors::Result<std::string> Container::Endpoint(const bctx::Context& ctx,
                                                 std::string_view protocol) const {
  if (berrors::Error err = ctx.Err()) return {{}, err};
  if (!state_) return {{}, berrors::Error::New("mongotest: no server behind an empty handle")};
  if (state_->terminated) {
    return {{}, berrors::Error::New("mongotest: the server was terminated")};
  }
  if (protocol.empty()) return {state_->endpoint, {}};
  if (protocol == "mongodb") return {"mongodb://" + state_->endpoint, {}};
  return {{},
          berrors::InvalidArgument("mongotest: unsupported protocol \"" + std::string(protocol) +
                                   "\" (want \"\" or \"mongodb\")")};
}

berrors::Error Container::Terminate(const bctx::Context& /*ctx*/) {
  // The cleanup runs whatever the caller's context says: it is what releases the server.
  if (!state_ || state_->terminated) return {};
  state_->terminated = true;
  state_->process.Stop(internal::kStopGrace);
  berrors::Error err = state_->dir.Remove();
  if (!state_->container.empty()) {
    if (berrors::Error rerr =
            internal::RemoveContainer(state_->docker, state_->docker_env, state_->container)) {
      err = rerr;
    }
  }
  return err ? berrors::Error::Wrap(err, "mongotest: terminate") : err;
}

namespace {

berrors::Error NotControllable(const internal::Access::State* state, std::string_view what) {
  if (state == nullptr || state->terminated) {
    return berrors::Error::New("mongotest: cannot " + std::string(what) + " a terminated server");
  }
  if (!state->command) {
    return berrors::NotImplemented("mongotest: cannot " + std::string(what) + " a server of the " +
                                   std::string(BackendName(state->backend)) + " backend");
  }
  return {};
}

berrors::Error SignalGroup(const internal::ChildProcess& process, int sig) {
  if (process.pid() <= 0 || process.Exited()) {
    return berrors::Error::New("mongotest: the server process is not running");
  }
  if (::kill(-process.pid(), sig) != 0) {
    return berrors::Error::New(std::string("mongotest: kill: ") + std::strerror(errno));
  }
  return {};
}

// Whether the process is stopped by a signal, as /proc tells ("T" in its stat line).
bool IsStopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'T';
}

}  // namespace

berrors::Error Container::Pause() {
  if (berrors::Error err = NotControllable(state_.get(), "pause")) return err;
  if (berrors::Error err = SignalGroup(state_->process, SIGSTOP)) return err;
  // The signal takes effect when the process is next scheduled; until then it may still
  // answer, so wait for the stop.
  const auto give_up = internal::Clock::now() + std::chrono::seconds(5);
  while (!IsStopped(state_->process.pid())) {
    if (internal::Clock::now() >= give_up) {
      return berrors::Error::New("mongotest: the server did not stop");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

berrors::Error Container::Resume() {
  if (berrors::Error err = NotControllable(state_.get(), "resume")) return err;
  return SignalGroup(state_->process, SIGCONT);
}

berrors::Error Container::Kill() {
  if (berrors::Error err = NotControllable(state_.get(), "kill")) return err;
  state_->process.Stop(internal::Clock::duration::zero());
  return {};
}

berrors::Error Container::Restart(const bctx::Context& ctx) {
  if (berrors::Error err = NotControllable(state_.get(), "restart")) return err;
  if (!state_->process.Exited()) {
    return berrors::Error::New("mongotest: the server is still running; Kill it first");
  }
  const int log_fd = ::open(state_->log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  auto [child, serr] = internal::ChildProcess::Start(*state_->command, log_fd);
  if (log_fd >= 0) ::close(log_fd);
  if (serr) return serr;
  auto [timeout, terr] = internal::StartTimeoutFor(internal::Getenv(internal::kStartTimeoutVar));
  if (terr) return terr;
  bool early_exit = false;
  const berrors::Error werr =
      internal::WaitReady(ctx, child, state_->port,
                          internal::Earlier(internal::Clock::now() + timeout, ctx), early_exit);
  state_->process = std::move(child);
  if (werr) {
    state_->process.Stop(internal::Clock::duration::zero());
    return berrors::Error::Wrap(werr, "mongotest: restart");
  }
  return {};
}

Backend Container::backend() const { return state_ ? state_->backend : Backend::kExternal; }

const std::string& Container::image() const {
  static const std::string kNone;
  return state_ ? state_->image : kNone;
}

berrors::Result<Container> Run(const bctx::Context& ctx, std::string image,
                               const std::vector<Customizer>& customizers) {
  using internal::Getenv;
  if (berrors::Error err = ctx.Err()) return {Container(), err};
  auto [request, cerr] = internal::BuildRequest(std::move(image), customizers);
  if (cerr) return {Container(), cerr};
  auto [backends, berr] = internal::BackendsFor(Getenv(internal::kBackendVar));
  if (berr) return {Container(), berr};
  auto [timeout, terr] = internal::StartTimeoutFor(Getenv(internal::kStartTimeoutVar));
  if (terr) return {Container(), terr};

  std::string tried;
  for (const Backend backend : backends) {
    const std::string name(BackendName(backend));
    internal::Attempt attempt;
    if (std::string problem = internal::LocalRequestProblem(backend, request); !problem.empty()) {
      attempt = internal::Failed(std::move(problem));
    } else {
      attempt = internal::Start(backend, ctx, request, timeout);
    }
    if (attempt.state) {
      attempt.state->image = request.image;
      return {internal::Access::Make(std::move(attempt.state)), {}};
    }
    if (attempt.stop) return {Container(), attempt.stop};
    std::string line = attempt.why;
    if (attempt.absent) line.append("; ").append(internal::HowToGet(backend));
    if (backends.size() == 1) {
      std::string text = "mongotest: the ";
      text.append(name).append(" backend cannot start a server: ").append(line);
      return {Container(), berrors::Error::New(std::move(text))};
    }
    tried.append("\n  ").append(name).append(": ").append(line);
  }
  std::string message = "mongotest: cannot start a test server; ";
  message.append(internal::kBackendVar)
      .append("=auto tried docker, mongod, ferretdb and memory:")
      .append(tried)
      .append("\n  Or set ")
      .append(internal::kBackendVar)
      .append("=external and ")
      .append(internal::kURIVar)
      .append("=mongodb://HOST:PORT to use a server you run.");
  return {Container(), berrors::Error::New(message)};
}

}  // namespace tagstore::mongotest
