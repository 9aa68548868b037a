/*
 * Picks a loopback port, probes whether something accepts connections there, and traces the
 * listener back to a process group through /proc. The functions share no state. FreeLoopbackPort
 * gives up its socket on return, so another process may bind the port before a server does, and a
 * successful Accepts does not show who answered. ListenerInGroup settles that by matching
 * listening socket inodes against the descriptors held by the group's processes.
 */
#include "api/pkg/testing/mongotest/net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "api/pkg/testing/mongotest/posix.h"

namespace tagstore::mongotest::internal {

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
  // The bind asked for port 0, so only getsockname reveals which port the kernel assigned.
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
  // A non-blocking connect normally reports EINPROGRESS; another errno, such as ECONNREFUSED, is
  // already a final no.
  if (errno != EINPROGRESS) return false;
  pollfd pfd{sock.get(), POLLOUT, 0};
  if (NoIntr([&] { return ::poll(&pfd, 1, static_cast<int>(timeout.count())); }) <= 0) {
    return false;
  }
  // A failed connect also makes the socket writable, so poll alone proves nothing; SO_ERROR is
  // zero only if the connection was made.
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
  // The table prints ports as four upper-case hex digits: 27017 becomes "6989".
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
    // The name may itself contain parentheses, so the last one counts: "12 (a) b) S 1 12" leaves
    // state S, parent 1 and group 12.
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(text.substr(paren + 1));
    std::string st, ppid, pgrp;
    if (!(fields >> st >> ppid >> pgrp) || pgrp != std::to_string(pgid)) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // The process may have exited, or its descriptors may be unreadable to this user; the scan
    // goes on.
    if (fds == nullptr) continue;
    while (const dirent* fd = ::readdir(fds)) {
      char target[64];
      const std::string link = fd_dir + "/" + fd->d_name;
      const auto n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      // readlink adds no terminator, hence the byte held back above.
      target[n] = '\0';
      if (inodes.count(target) != 0) {
        // Leaves only the inner loop, so both directories are still closed; the flag then ends the
        // outer one.
        found = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

}  // namespace tagstore::mongotest::internal
