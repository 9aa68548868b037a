// Context: cancellation and an optional deadline, passed as the first argument of every
// operation that reaches the database.
#ifndef API_PKG_BCTX_CONTEXT_H_
#define API_PKG_BCTX_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "api/pkg/berrors/errors.h"

namespace tagstore::bctx {

using Clock = std::chrono::steady_clock;

// The errors that Err() reports.
extern const berrors::Error Canceled;          // "context canceled"
extern const berrors::Error DeadlineExceeded;  // "context deadline exceeded"

// A cheap, copyable, thread-safe handle. A derived context ends when its parent ends, when it
// is cancelled, or when its deadline passes, whichever comes first.
class Context {
 public:
  // Prefer Background(); a default-constructed context is the same.
  Context() = default;

  // Success while the context is live; otherwise Canceled or DeadlineExceeded.
  [[nodiscard]] berrors::Error Err() const;

  // The earliest deadline of this context and its ancestors, if any.
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;

  // Time left before the deadline (zero once it passed, however long ago; at most
  // milliseconds::max()); nothing without a deadline.
  [[nodiscard]] std::optional<std::chrono::milliseconds> Remaining() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  friend Context Background();
  friend struct WithCancelResult WithCancel(const Context& parent);
  friend Context WithDeadline(const Context& parent, Clock::time_point deadline);

  std::shared_ptr<State> state_;  // null for the background context
};

// Cancels its context; safe to call more than once and from any thread.
using CancelFunc = std::function<void()>;

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

// Never cancelled, no deadline.
[[nodiscard]] Context Background();
[[nodiscard]] WithCancelResult WithCancel(const Context& parent);

// A deadline or timeout past what the clock can represent saturates: it ends at the clock's
// last instant (never, in practice), and one before its first instant has passed already.
// Nothing overflows, whatever the duration or its unit.
[[nodiscard]] Context WithDeadline(const Context& parent, Clock::time_point deadline);
[[nodiscard]] Context WithTimeout(const Context& parent, Clock::duration timeout);

namespace internal {

// `d` in the clock's unit, clamped to the range of Clock::duration.
template <class Rep, class Period>
[[nodiscard]] constexpr Clock::duration SaturatingCast(std::chrono::duration<Rep, Period> d) {
  using Target = Clock::duration;
  using Wide = std::chrono::duration<long double, Target::period>;
  const Wide wide = std::chrono::duration_cast<Wide>(d);
  if (!(wide < Wide(Target::max()))) return wide != wide ? Target::zero() : Target::max();
  if (!(wide > Wide(Target::min()))) return Target::min();
  return std::chrono::duration_cast<Target>(d);
}

}  // namespace internal

// The same for a deadline or timeout in another unit, converted without overflow.
template <class Duration>
requires(!std::is_same_v<Duration, Clock::duration>) [[nodiscard]] Context
    WithDeadline(const Context& parent, std::chrono::time_point<Clock, Duration> deadline) {
  return WithDeadline(parent,
                      Clock::time_point(internal::SaturatingCast(deadline.time_since_epoch())));
}
template <class Rep, class Period>
requires(!std::is_same_v<std::chrono::duration<Rep, Period>, Clock::duration>) [[nodiscard]] Context
    WithTimeout(const Context& parent, std::chrono::duration<Rep, Period> timeout) {
  return WithTimeout(parent, internal::SaturatingCast(timeout));
}

}  // namespace tagstore::bctx

#endif  // API_PKG_BCTX_CONTEXT_H_
