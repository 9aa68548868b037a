// Test runner of the examples: starts a disposable server (on the backend that
// MONGO_TEST_BACKEND chooses, see mongotest.h), runs a program with the server's URI as its
// last argument, stops the server, and exits with the program's status. Test-only.
//
//   run_with_server PROGRAM [ARGS...]
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/testing/mongotest/mongotest.h"

extern char** environ;  // NOLINT: POSIX declares it nowhere else

int main(int argc, char** argv) {
  using namespace tagstore;
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " PROGRAM [ARGS...]\n";
    return 2;
  }
  const bctx::Context ctx = bctx::Background();
  auto [server, err] = mongotest::Run(ctx, "mongo:6", mongotest::WithImage("mongo:latest"));
  if (err) {
    std::cerr << "run_with_server: no server: " << err << '\n';
    return 1;
  }
  auto [uri, uri_err] = server.Endpoint(ctx, "mongodb");
  if (uri_err) {
    std::cerr << "run_with_server: no endpoint: " << uri_err << '\n';
    return 1;
  }
  std::cout << "server: " << mongotest::BackendName(server.backend()) << " backend, image "
            << server.image() << ", at " << uri << std::endl;

  std::vector<char*> args(argv + 1, argv + argc);
  args.push_back(uri.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (const int spawn_err = posix_spawn(&pid, argv[1], nullptr, nullptr, args.data(), environ)) {
    std::cerr << "run_with_server: cannot start " << argv[1] << ": " << std::strerror(spawn_err)
              << '\n';
    return 1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (berrors::Error stop_err = server.Terminate(ctx)) {
    std::cerr << "run_with_server: stopping the server: " << stop_err << '\n';
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::cerr << "run_with_server: " << argv[1] << " ended by signal " << WTERMSIG(status) << '\n';
  return 1;
}
