// Context: cancellation and an optional deadline, passed as the first argument of every
// operation that reaches the database.
#ifndef API_PKG_BCTX_CONTEXT_H_
#define API_PKG_BCTX_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "api/pkg/berrors/errors.h"

namespace bctx {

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

  // Time left before the deadline (zero once it passed); nothing without a deadline.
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
[[nodiscard]] Context WithDeadline(const Context& parent, Clock::time_point deadline);
[[nodiscard]] Context WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace bctx

#endif  // API_PKG_BCTX_CONTEXT_H_
