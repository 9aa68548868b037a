/*
 * Contexts form a chain of shared State nodes in which each child owns its parent, and the
 * background context is a null state. A deadline is settled once, when a context is derived, so a
 * node already holds the earliest one above it. Cancellation is instead a flag that Err() looks up
 * along the chain on each call. No timer runs and nothing is pushed to children: an expired or
 * cancelled context is noticed only when it is asked.
 */
#include "api/pkg/bctx/context.h"

#include <algorithm>
#include <atomic>

namespace tagstore::bctx {

const berrors::Error Canceled = berrors::Error::New("context canceled");
const berrors::Error DeadlineExceeded = berrors::Error::New("context deadline exceeded");

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // the effective (earliest) deadline
  // Goes only from false to true. It is the one field written after a node is shared, so the
  // others need no synchronisation.
  std::atomic<bool> canceled{false};
};

berrors::Error Context::Err() const {
  // Flags are checked before the deadline, so a context that is both cancelled and expired reports
  // Canceled.
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->canceled.load(std::memory_order_acquire)) return Canceled;
  }
  if (const auto d = Deadline(); d && Clock::now() >= *d) return DeadlineExceeded;
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

std::optional<std::chrono::milliseconds> Context::Remaining() const {
  const auto d = Deadline();
  if (!d) return std::nullopt;
  const Clock::time_point now = Clock::now();
  if (*d <= now) return std::chrono::milliseconds(0);
  // The difference of two instants can leave the range of the clock's duration (a deadline
  // near its last instant and a clock before its epoch); it then saturates.
  Clock::rep left = 0;
  if (__builtin_sub_overflow(d->time_since_epoch().count(), now.time_since_epoch().count(),
                             &left)) {
    // The deadline is later than now at this point, so the difference can only overflow upwards.
    left = Clock::duration::max().count();
  }
  // Rounds up, so 0.2 ms left gives 1 ms and zero is returned only once the deadline has passed.
  return std::chrono::ceil<std::chrono::milliseconds>(Clock::duration(left));
}

Context Background() { return Context(); }

WithCancelResult WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state_;
  state->deadline = parent.Deadline();
  // A weak reference, so holding the cancel function does not keep the node alive. Descendants own
  // the node through `parent`, so cancelling still reaches them after this context itself is gone.
  std::weak_ptr<Context::State> weak = state;
  return {Context(std::move(state)), [weak] {
            if (auto s = weak.lock()) s->canceled.store(true, std::memory_order_release);
          }};
}

Context WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state_;
  const auto inherited = parent.Deadline();
  // A child can shorten the inherited deadline but not extend it: one hour asked under a parent
  // with 30 ms left stays at the parent's instant.
  state->deadline = inherited ? std::min(*inherited, deadline) : deadline;
  return Context(std::move(state));
}

Context WithTimeout(const Context& parent, Clock::duration timeout) {
  // now + timeout, saturated at the clock's first and last instants.
  Clock::rep at = 0;
  if (__builtin_add_overflow(Clock::now().time_since_epoch().count(), timeout.count(), &at)) {
    // The sign of the timeout tells which end was overrun. A huge positive timeout must not wrap
    // to a negative instant, which would make the context expired from the start.
    at = timeout.count() > 0 ? Clock::duration::max().count() : Clock::duration::min().count();
  }
  return WithDeadline(parent, Clock::time_point(Clock::duration(at)));
}

}  // namespace tagstore::bctx
