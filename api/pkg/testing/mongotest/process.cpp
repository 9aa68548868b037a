#include "api/pkg/testing/mongotest/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;  // NOLINT: the process environment, read only

namespace tagstore::mongotest::internal {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

berrors::Error Errno(std::string_view what, int err) {
  return berrors::Error::New(std::string(what) + ": " + std::strerror(err));
}

// A file descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Retries a system call interrupted by a signal.
template <class F>
auto NoIntr(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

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

// ---- TempDir ----

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    [[maybe_unused]] auto err = Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { [[maybe_unused]] auto err = Remove(); }

berrors::Result<TempDir> TempDir::Make(std::string_view prefix) {
  const char* env = std::getenv("TMPDIR");
  std::string base = (env != nullptr && *env != '\0') ? env : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string tmpl = base + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return {{}, Errno("cannot make a temporary directory under " + base, errno)};
  }
  TempDir dir;
  dir.path_ = std::move(tmpl);
  return {std::move(dir), {}};
}

berrors::Error TempDir::Remove() {
  if (path_.empty()) return {};
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  const std::string path = std::exchange(path_, {});
  if (ec) return berrors::Error::New("cannot remove " + path + ": " + ec.message());
  return {};
}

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

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string FindExecutable(std::string_view name, std::string_view path_list) {
  if (name.find('/') != std::string_view::npos) {
    return IsExecutableFile(std::string(name)) ? std::string(name) : std::string();
  }
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string dir(path_list.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

// ---- Network ----

berrors::Result<int> FreeLoopbackPort() {
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return {0, Errno("socket", errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return {0, Errno("bind 127.0.0.1:0", errno)};
  }
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return {0, Errno("getsockname", errno)};
  }
  return {ntohs(addr.sin_port), {}};
}

bool Accepts(int port, std::chrono::milliseconds timeout) {
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd pfd{sock.get(), POLLOUT, 0};
  if (NoIntr([&] { return ::poll(&pfd, 1, static_cast<int>(timeout.count())); }) <= 0) {
    return false;
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  return ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
}

bool ListenerInGroup(pid_t pgid, int port) {
  // Inodes of the sockets listening on 127.0.0.1:port or 0.0.0.0:port.
  std::ifstream tcp("/proc/net/tcp");
  if (!tcp) return true;
  std::set<std::string> inodes;
  std::string line;
  std::getline(tcp, line);  // header
  char want_port[8];
  std::snprintf(want_port, sizeof want_port, "%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode)) {
      continue;
    }
    const auto colon = local.find(':');
    if (colon == std::string::npos || state != "0A") continue;
    const std::string addr = local.substr(0, colon);
    if (local.substr(colon + 1) != want_port) continue;
    if (addr == "0100007F" || addr == "00000000") inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;

  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  bool found = false;
  while (!found) {
    const dirent* ent = ::readdir(proc);
    if (ent == nullptr) break;
    const std::string pid = ent->d_name;
    if (pid.empty() ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // The group id is the fifth field of /proc/PID/stat, after the parenthesised name.
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(text.substr(paren + 1));
    std::string st, ppid, pgrp;
    if (!(fields >> st >> ppid >> pgrp) || pgrp != std::to_string(pgid)) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (const dirent* fd = ::readdir(fds)) {
      char target[64];
      const std::string link = fd_dir + "/" + fd->d_name;
      const auto n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (inodes.count(target) != 0) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

// ---- Files and environment ----

std::string FileTail(const std::string& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
  const std::size_t start = size > max_bytes ? size - max_bytes : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string text(size - start, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::vector<std::string> CurrentEnvironment(std::string_view drop_prefix) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!drop_prefix.empty() && entry.substr(0, drop_prefix.size()) == drop_prefix) continue;
    env.emplace_back(entry);
  }
  return env;
}

}  // namespace tagstore::mongotest::internal
