#include "api/pkg/testing/mongotest/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <utility>

#include "api/pkg/testing/mongotest/posix.h"

namespace tagstore::mongotest::internal {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

// Everything the child needs between fork and exec, prepared beforehand: after fork only
// async-signal-safe calls are allowed, so nothing there may allocate.
struct ExecPlan {
  std::vector<std::string> storage;  // keeps the strings the pointers below refer to
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* path = nullptr;
  int max_fd = 0;
};

ExecPlan MakePlan(const Command& cmd) {
  ExecPlan plan;
  plan.storage.reserve(cmd.argv.size() + cmd.env.size() + 1);
  for (const auto& a : cmd.argv) plan.storage.push_back(a);
  for (const auto& e : cmd.env) plan.storage.push_back(e);
  plan.storage.push_back(cmd.path);
  std::size_t i = 0;
  for (; i < cmd.argv.size(); ++i) plan.argv.push_back(plan.storage[i].data());
  plan.argv.push_back(nullptr);
  for (std::size_t j = 0; j < cmd.env.size(); ++j, ++i) {
    plan.envp.push_back(plan.storage[i].data());
  }
  plan.envp.push_back(nullptr);
  plan.path = plan.storage.back().c_str();
  rlimit lim{};
  plan.max_fd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    plan.max_fd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 16));
  }
  return plan;
}

// The child's side of Start. Only async-signal-safe calls; never returns.
[[noreturn]] void ExecChild(const ExecPlan& plan, pid_t parent, int stdin_fd, int output_fd,
                            int error_fd) {
  int err = 0;
  if (::setpgid(0, 0) != 0) err = errno;
  // The server dies with the thread that started it, so a killed test leaves none behind.
  if (err == 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
  // The parent may have died before the line above took effect.
  if (err == 0 && ::getppid() != parent) ::_exit(127);
  if (err == 0) {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    if (::dup2(stdin_fd, 0) < 0 || ::dup2(output_fd, 1) < 0 || ::dup2(output_fd, 2) < 0) {
      err = errno;
    }
  }
  if (err == 0) {
    // Descriptors the test process opened without O_CLOEXEC stay out of the server.
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
      for (int fd = 3; fd < plan.max_fd; ++fd) {
        if (fd != error_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    ::execve(plan.path, plan.argv.data(), plan.envp.data());
    err = errno;
  }
  [[maybe_unused]] auto n = ::write(error_fd, &err, sizeof err);
  ::_exit(127);
}

// How child `pid` ended, or nothing while it runs (or cannot be waited for). The child stays
// unreaped.
std::optional<siginfo_t> Peek(pid_t pid) {
  siginfo_t info{};
  if (NoIntr([&] {
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      }) != 0) {
    return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;
  return info;
}

bool WaitForExit(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    if (Peek(pid)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Whether a live (not yet dead) process of the process group `pgid` remains. A process that
// SIGKILL reached may linger for a moment; a zombie waiting for its reaper counts as gone.
bool GroupHasLiveMembers(pid_t pgid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool alive = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  return alive;
}

}  // namespace

// ---- ChildProcess ----

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Stop(Clock::duration::zero());
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Stop(Clock::duration::zero()); }

berrors::Result<ChildProcess> ChildProcess::Start(const Command& cmd, int output_fd) {
  if (cmd.argv.empty()) return {{}, berrors::Error::New("no argv for " + cmd.path)};
  const ExecPlan plan = MakePlan(cmd);

  Fd devnull(NoIntr([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }));
  if (devnull.get() < 0) return {{}, Errno("open /dev/null", errno)};
  const int out = output_fd >= 0 ? output_fd : devnull.get();
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {{}, Errno("pipe", errno)};
  Fd error_read(pipefd[0]);
  Fd error_write(pipefd[1]);

  // The child gets a copy of every stdio buffer. It leaves only through exec or _exit, which
  // drop that copy, but output still waiting in the parent must not exist twice: flush first.
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return {{}, Errno("fork", errno)};
  if (pid == 0) ExecChild(plan, parent, devnull.get(), out, error_write.get());

  ChildProcess child(pid);
  error_write.Reset();
  // End of file means the exec succeeded; otherwise the child reports its errno.
  int child_errno = 0;
  const auto n = NoIntr([&] { return ::read(error_read.get(), &child_errno, sizeof child_errno); });
  if (n > 0) {
    child.Stop(Clock::duration::zero());
    return {{}, Errno("cannot execute " + cmd.path, child_errno)};
  }
  return {std::move(child), {}};
}

std::optional<std::string> ChildProcess::Exited() const {
  if (pid_ <= 0) return "not running";
  const auto info = Peek(pid_);
  if (!info) return std::nullopt;
  if (info->si_code == CLD_EXITED) return "exited with status " + std::to_string(info->si_status);
  return "killed by signal " + std::to_string(info->si_status) + " (" +
         ::strsignal(info->si_status) + ")";
}

std::optional<int> ChildProcess::ExitCode() const {
  if (pid_ <= 0) return std::nullopt;
  const auto info = Peek(pid_);
  if (!info) return std::nullopt;
  return info->si_code == CLD_EXITED ? info->si_status : -1;
}

bool ChildProcess::WaitUntil(Clock::time_point deadline) const {
  return pid_ <= 0 || WaitForExit(pid_, deadline);
}

void ChildProcess::Stop(Clock::duration grace) {
  if (pid_ <= 0) return;
  const pid_t pid = std::exchange(pid_, -1);
  if (grace > Clock::duration::zero() && !Peek(pid)) {
    ::kill(-pid, SIGTERM);
    [[maybe_unused]] const bool ended = WaitForExit(pid, Clock::now() + grace);
  }
  // The unreaped leader keeps the group id reserved, so this cannot hit a stranger; it also
  // ends whatever else the server started in its group.
  ::kill(-pid, SIGKILL);
  // SIGKILL is delivered asynchronously: wait (briefly) until the whole group is dead, so that
  // no server process outlives Stop.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (GroupHasLiveMembers(pid) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  int status = 0;
  NoIntr([&] { return ::waitpid(pid, &status, 0); });
}

// ---- Commands ----

berrors::Result<CommandOutput> RunCommand(const Command& cmd, Clock::time_point deadline) {
  constexpr std::size_t kMaxOutput = 4 << 20;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {{}, Errno("pipe", errno)};
  Fd read_end(pipefd[0]);
  Fd write_end(pipefd[1]);
  auto [child, err] = ChildProcess::Start(cmd, write_end.get());
  write_end.Reset();
  if (err) return {{}, err};

  CommandOutput result;
  char buf[8192];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return {{}, Errno("poll", errno)};
    if (ready <= 0) continue;
    const auto n = NoIntr([&] { return ::read(read_end.get(), buf, sizeof buf); });
    if (n <= 0) {
      read_end.Reset();
      break;
    }
    if (result.output.size() < kMaxOutput) result.output.append(buf, static_cast<std::size_t>(n));
  }
  if (read_end.get() >= 0 || !child.WaitUntil(deadline)) {
    child.Stop(Clock::duration::zero());
    return {{}, berrors::Error::New("`" + cmd.argv[0] + "` did not finish in time")};
  }
  result.exit_code = child.ExitCode().value_or(-1);
  child.Stop(Clock::duration::zero());
  return {std::move(result), {}};
}

}  // namespace tagstore::mongotest::internal
