// Small POSIX helpers shared by the harness's process, network and file code. Private to the
// harness.
#ifndef API_PKG_TESTING_MONGOTEST_POSIX_H_
#define API_PKG_TESTING_MONGOTEST_POSIX_H_

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "api/pkg/berrors/errors.h"

namespace tagstore::mongotest::internal {

inline berrors::Error Errno(std::string_view what, int err) {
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

}  // namespace tagstore::mongotest::internal

#endif  // API_PKG_TESTING_MONGOTEST_POSIX_H_
