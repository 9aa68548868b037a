// Test runner for a server that requires authentication: starts FerretDB with a user of its
// own (SCRAM, a password made for this run), runs a test program against it as a user's own
// server (MONGO_TEST_BACKEND=external, MONGO_TEST_URI with the credentials and options), stops
// the server and exits with the program's status. Test-only.
//
//   mongotest_auth_run PROGRAM [ARGS...]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/testing/mongotest/backend.h"
#include "api/pkg/testing/mongotest/files.h"
#include "api/pkg/testing/mongotest/internal.h"
#include "api/pkg/testing/mongotest/net.h"
#include "api/pkg/testing/mongotest/process.h"

extern char** environ;  // NOLINT: POSIX declares it nowhere else

namespace tagstore::mongotest::internal {
namespace {

constexpr std::string_view kUser = "tagstore";
constexpr auto kStopGrace = std::chrono::seconds(3);

// 32 hex digits from the system's random source: a password no one else knows.
std::string NewPassword() {
  std::random_device random;
  std::string out;
  for (int i = 0; i < 32; ++i) out.push_back("0123456789abcdef"[random() % 16]);
  return out;
}

// FerretDB's flags with authentication on: the setup flags name the user, created in "admin"
// at start; the password goes in the environment, not on the command line.
std::vector<std::string> AuthArgs(const std::string& data, const std::string& state, int port) {
  std::vector<std::string> args = FerretDBArgs(data + "/", state, port);
  std::erase_if(args, [](const std::string& a) { return a.starts_with("--setup-"); });
  args.emplace_back("--test-enable-new-auth");
  args.emplace_back("--setup-database=admin");
  args.push_back("--setup-username=" + std::string(kUser));
  return args;
}

// Runs `argv` with `env` added to this process's environment; its exit status, or 1.
int RunProgram(char** argv, const std::vector<std::string>& env) {
  std::vector<std::string> entries = CurrentEnvironment("MONGO_TEST_");
  entries.insert(entries.end(), env.begin(), env.end());
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (const int err = posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data())) {
    std::cerr << "mongotest_auth_run: cannot start " << argv[0] << ": " << std::strerror(err)
              << '\n';
    return 1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::cerr << "mongotest_auth_run: " << argv[0] << " ended by signal " << WTERMSIG(status) << '\n';
  return 1;
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " PROGRAM [ARGS...]\n";
    return 2;
  }
  auto [binary, find_err] =
      FindFerretDB(Getenv(kFerretDBBinVar), MONGOTEST_FERRETDB_DEFAULT, Getenv("PATH"));
  if (find_err) {
    std::cerr << "mongotest_auth_run: " << find_err << '\n';
    return 1;
  }
  auto [dir, dir_err] = TempDir::Make("mongotest-auth-");
  if (dir_err) {
    std::cerr << "mongotest_auth_run: " << dir_err << '\n';
    return 1;
  }
  const std::string data = dir.path() + "/data";
  auto [port, port_err] = FreeLoopbackPort();
  if (::mkdir(data.c_str(), 0700) != 0 || port_err) {
    std::cerr << "mongotest_auth_run: no data directory or port\n";
    return 1;
  }
  const std::string password = NewPassword();
  std::vector<std::string> env = CurrentEnvironment("FERRETDB_");
  env.push_back("FERRETDB_SETUP_PASSWORD=" + password);
  Command cmd{binary, AuthArgs(data, dir.path(), port), env};
  cmd.argv[0] = binary;
  const std::string log = dir.path() + "/ferretdb.log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto [server, start_err] = ChildProcess::Start(cmd, log_fd);
  if (log_fd >= 0) ::close(log_fd);
  if (start_err) {
    std::cerr << "mongotest_auth_run: " << start_err << '\n';
    return 1;
  }
  // Ping needs no authentication; the user exists once the server listens.
  const bctx::Context ctx = bctx::Background();
  bool early_exit = false;
  if (berrors::Error err =
          WaitReady(ctx, server, port, Clock::now() + kDefaultStartTimeout, early_exit)) {
    std::cerr << "mongotest_auth_run: FerretDB did not start: " << err << "; its log"
              << Indented(FileTail(log, kLogTail)) << '\n';
    return 1;
  }
  const std::string uri = "mongodb://" + std::string(kUser) + ":" + password +
                          "@127.0.0.1:" + std::to_string(port) +
                          "/?authMechanism=SCRAM-SHA-256&directConnection=true";
  std::cout << "server: FerretDB with authentication (SCRAM-SHA-256, user " << kUser
            << ") at 127.0.0.1:" << port << std::endl;
  const int status = RunProgram(argv + 1, {"MONGO_TEST_BACKEND=external", "MONGO_TEST_URI=" + uri});
  server.Stop(kStopGrace);
  return status;
}

}  // namespace
}  // namespace tagstore::mongotest::internal

int main(int argc, char** argv) { return tagstore::mongotest::internal::Main(argc, argv); }
