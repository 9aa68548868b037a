// Process, directory and port helpers of the disposable server harness (Linux).
#ifndef API_PKG_TESTING_MONGOTEST_PROCESS_H_
#define API_PKG_TESTING_MONGOTEST_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/berrors/result.h"

namespace tagstore::mongotest::internal {

using Clock = std::chrono::steady_clock;

// A directory made with mkdtemp and removed, with everything in it, by Remove or the
// destructor.
class TempDir {
 public:
  TempDir() = default;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // A new directory "<prefix>XXXXXX" under $TMPDIR, or /tmp when TMPDIR is unset or empty.
  [[nodiscard]] static berrors::Result<TempDir> Make(std::string_view prefix);

  // Empty once removed.
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  // Removes the directory tree; later calls do nothing.
  berrors::Error Remove();

 private:
  std::string path_;
};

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

// The first executable file called `name` in the colon-separated `path_list`; empty if none.
[[nodiscard]] std::string FindExecutable(std::string_view name, std::string_view path_list);

// Whether `path` names an executable regular file.
[[nodiscard]] bool IsExecutableFile(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago (bind to port 0, then close).
[[nodiscard]] berrors::Result<int> FreeLoopbackPort();

// Whether a TCP connection to 127.0.0.1:port is accepted within `timeout`.
[[nodiscard]] bool Accepts(int port, std::chrono::milliseconds timeout);

// Whether the socket listening on 127.0.0.1:port belongs to a process of group `pgid`, so a
// server answering there is the one we started and not another that took the port first.
// True when /proc cannot tell.
[[nodiscard]] bool ListenerInGroup(pid_t pgid, int port);

// The last `max_bytes` bytes of the file at `path` (fewer if it is shorter or unreadable).
[[nodiscard]] std::string FileTail(const std::string& path, std::size_t max_bytes);

// The current environment as "NAME=value" entries, leaving out names that start with
// `drop_prefix` (none when it is empty).
[[nodiscard]] std::vector<std::string> CurrentEnvironment(std::string_view drop_prefix = {});

}  // namespace tagstore::mongotest::internal

#endif  // API_PKG_TESTING_MONGOTEST_PROCESS_H_
