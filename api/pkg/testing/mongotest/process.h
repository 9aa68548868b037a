// Child processes of the disposable server harness (Linux): starting a program in a process
// group of its own, watching it, and ending and reaping the whole group.
#ifndef API_PKG_TESTING_MONGOTEST_PROCESS_H_
#define API_PKG_TESTING_MONGOTEST_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/berrors/result.h"

namespace tagstore::mongotest::internal {

using Clock = std::chrono::steady_clock;

// What a child process runs. `path` is executed as given (no PATH search).
struct Command {
  std::string path;
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value" entries, the whole environment
};

// A child process that leads a process group of its own and gets SIGKILL when the thread
// that started it dies. Stop or the destructor ends the whole group and reaps the child.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts `cmd` with stdin from /dev/null and stdout and stderr on `output_fd` (or
  // /dev/null when it is negative). Returns once the program is executing; a program that
  // cannot be executed is an error and leaves no process.
  [[nodiscard]] static berrors::Result<ChildProcess> Start(const Command& cmd, int output_fd);

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  // How the child ended ("exited with status 1", "killed by signal 9"), or nothing while it
  // runs. Does not reap it, so its process group stays addressable.
  [[nodiscard]] std::optional<std::string> Exited() const;

  // Waits until the child ends or `deadline` passes; true if it ended.
  [[nodiscard]] bool WaitUntil(Clock::time_point deadline) const;

  // The exit status once the child has ended (-1 if it was killed by a signal).
  [[nodiscard]] std::optional<int> ExitCode() const;

  // Sends SIGTERM to the group, waits up to `grace` for the child to end, then sends SIGKILL
  // to the group and reaps the child. A zero grace kills at once. Later calls do nothing.
  void Stop(Clock::duration grace);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// The output and exit status of a finished command.
struct CommandOutput {
  int exit_code = -1;  // -1 when killed by a signal
  std::string output;  // stdout and stderr, interleaved
};

// Runs `cmd` to its end, collecting its output; a command still running at `deadline` is
// killed and reported as an error.
[[nodiscard]] berrors::Result<CommandOutput> RunCommand(const Command& cmd,
                                                        Clock::time_point deadline);

}  // namespace tagstore::mongotest::internal

#endif  // API_PKG_TESTING_MONGOTEST_PROCESS_H_
