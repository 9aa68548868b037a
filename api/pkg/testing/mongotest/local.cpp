// The backends that run a server process of our own: mongod, FerretDB and the in-memory server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "api/pkg/testing/mongotest/backend.h"
#include "api/pkg/testing/mongotest/internal.h"
#include "api/pkg/testing/mongotest/net.h"

#ifndef MONGOTEST_FERRETDB_DEFAULT
#define MONGOTEST_FERRETDB_DEFAULT ""
#endif
#ifndef MONGOTEST_MEMORY_JAR_DEFAULT
#define MONGOTEST_MEMORY_JAR_DEFAULT ""
#endif

namespace tagstore::mongotest::internal {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr int kStartAttempts = 3;

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace tagstore::mongotest::internal
