// Fault control of a server that the harness started as a local process: pause, resume, kill
// and restart.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include "api/pkg/testing/mongotest/backend.h"
#include "api/pkg/testing/mongotest/internal.h"
#include "api/pkg/testing/mongotest/mongotest.h"

namespace tagstore::mongotest {

namespace {

// The guard that the four control calls share; an empty error means go ahead. The null test comes
// first because the later ones read the state. Only a state that holds a start command passes; the
// others get NotImplemented, which sets them apart from a terminated server.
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
  // A pid of 0 must not reach the call below: kill(0) would signal the harness's own process
  // group.
  if (process.pid() <= 0 || process.Exited()) {
    return berrors::Error::New("mongotest: the server process is not running");
  }
  // The negative pid addresses the whole process group, so processes that the server has started
  // in it get the signal too.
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
  // The command name stands in parentheses and may itself hold spaces or a ')', so look for the
  // last one. In "42 (my db) T 1" it is at index 9 and the state letter at 11. A stat file that
  // cannot be read leaves the line empty, which counts as not stopped.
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
  // Bounded, because a process that ends meanwhile would never show the stopped state. On a
  // timeout the signal is not taken back.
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
  // Returns as soon as the signal is sent; unlike Pause, it does not wait for the effect.
  return SignalGroup(state_->process, SIGCONT);
}

berrors::Error Container::Kill() {
  if (berrors::Error err = NotControllable(state_.get(), "kill")) return err;
  // No grace period. The start command, port and log path stay in the state and `terminated` stays
  // false, which is what lets Restart pass its guard.
  state_->process.Stop(internal::Clock::duration::zero());
  return {};
}

berrors::Error Container::Restart(const bctx::Context& ctx) {
  if (berrors::Error err = NotControllable(state_.get(), "restart")) return err;
  if (!state_->process.Exited()) {
    return berrors::Error::New("mongotest: the server is still running; Kill it first");
  }
  // Appends rather than truncates, so the log of the earlier run stays readable above the new one.
  const int log_fd = ::open(state_->log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  auto [child, serr] = internal::ChildProcess::Start(*state_->command, log_fd);
  if (log_fd >= 0) ::close(log_fd);
  if (serr) return serr;
  auto [timeout, terr] = internal::StartTimeoutFor(internal::Getenv(internal::kStartTimeoutVar));
  if (terr) return terr;
  bool early_exit = false;
  // The wait ends at the start timeout or the context's deadline, whichever comes first.
  const berrors::Error werr =
      internal::WaitReady(ctx, child, state_->port,
                          internal::Earlier(internal::Clock::now() + timeout, ctx), early_exit);
  // The new child goes into the state before the result is looked at, so the Stop below acts on it
  // and not on the old process.
  state_->process = std::move(child);
  if (werr) {
    state_->process.Stop(internal::Clock::duration::zero());
    return berrors::Error::Wrap(werr, "mongotest: restart");
  }
  return {};
}

}  // namespace tagstore::mongotest
