/*
 * Checks how contexts end: by their own cancellation, by an ancestor's, or by a deadline,
 * including deadlines at the limits of the clock. The tests run against the real steady clock, so
 * they compare remaining time with bounds and compare exactly only deadlines, errors and the zero
 * of an expired context.
 */
#include "api/pkg/bctx/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::bctx {
namespace {

using std::chrono::milliseconds;

// Without a deadline, Remaining() is empty rather than zero, since zero means expired.
TEST(ContextTest, BackgroundIsLiveForever) {
  const Context ctx = Background();
  EXPECT_OK(ctx.Err());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.Remaining().has_value());
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The grandchild's own flag is never set and its deadline is an hour away, so the Canceled
  // expected below can only come from walking up to `child`.
  const Context grandchild = WithTimeout(child, std::chrono::hours(1));
  cancel_child();
  cancel_child();  // twice is harmless
  EXPECT_OK(parent.Err());
  EXPECT_EQ(child.Err(), Canceled);
  EXPECT_EQ(grandchild.Err(), Canceled);
  EXPECT_EQ(Canceled.Text(), "context canceled");
  cancel_parent();
  EXPECT_EQ(parent.Err(), Canceled);
}

TEST(ContextTest, DeadlinePassesAndIsInheritedEarliestFirst) {
  const Context outer = WithTimeout(Background(), milliseconds(30));
  const Context inner = WithTimeout(outer, std::chrono::hours(1));
  // Exact equality holds because the earlier instant is copied from the parent, not computed
  // again.
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  EXPECT_OK(inner.Err());
  EXPECT_LE(*inner.Remaining(), milliseconds(30));
  // The sleep has to outlast the 30 ms timeout, counted from when `outer` was made.
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_EQ(inner.Err(), DeadlineExceeded);
  EXPECT_EQ(inner.Err().Text(), "context deadline exceeded");
  EXPECT_EQ(*inner.Remaining(), milliseconds(0));
}

// Deadlines and timeouts past what the clock holds saturate: a far one never passes, one
// before the clock's first instant has passed at once, and Remaining never overflows.
TEST(ContextTest, FarDeadlinesSaturate) {
  using namespace std::chrono;  // NOLINT: durations
  struct Case {
    const char* name;
    Context ctx;
    bool live;
  };
  const Context bg = Background();
  // The rows take different paths. Clock::duration and Clock::time_point values go straight to the
  // plain overloads, while hours, seconds and floating-point values are first clamped by
  // SaturatingCast; an infinity has no integer equivalent, so it must be clamped before the
  // conversion.
  const Case cases[] = {
      {"WithTimeout(duration::max())", WithTimeout(bg, Clock::duration::max()), true},
      {"WithTimeout(hours::max())", WithTimeout(bg, hours::max()), true},
      {"WithTimeout(milliseconds::max())", WithTimeout(bg, milliseconds::max()), true},
      {"WithTimeout(infinite seconds)",
       WithTimeout(bg, duration<double>(std::numeric_limits<double>::infinity())), true},
      {"WithDeadline(time_point::max())", WithDeadline(bg, Clock::time_point::max()), true},
      {"WithDeadline(a far time_point in seconds)",
       WithDeadline(bg, time_point<Clock, seconds>(seconds::max())), true},
      {"WithTimeout(duration::min())", WithTimeout(bg, Clock::duration::min()), false},
      {"WithTimeout(hours::min())", WithTimeout(bg, hours::min()), false},
      {"WithTimeout(-infinite seconds)",
       WithTimeout(bg, duration<double>(-std::numeric_limits<double>::infinity())), false},
      {"WithDeadline(time_point::min())", WithDeadline(bg, Clock::time_point::min()), false},
      {"WithDeadline(an early time_point in seconds)",
       WithDeadline(bg, time_point<Clock, seconds>(seconds::min())), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fatal on failure, because Remaining() is dereferenced below. A saturated deadline is still a
    // deadline, so the value must be present.
    ASSERT_TRUE(c.ctx.Remaining().has_value());
    if (c.live) {
      EXPECT_OK(c.ctx.Err());
      // The time left shrinks as the clock runs, so a floor of 876,000 hours, about a century,
      // stands in for an exact value.
      EXPECT_GT(*c.ctx.Remaining(), hours(24 * 365 * 100));
    } else {
      EXPECT_EQ(c.ctx.Err(), DeadlineExceeded);
      EXPECT_EQ(*c.ctx.Remaining(), milliseconds(0));
    }
    // A child keeps the earlier deadline, whichever end it sits at.
    const Context child = WithTimeout(c.ctx, Clock::duration::max());
    // For the expired rows this also shows that a longer timeout cannot revive an ended context.
    EXPECT_EQ(child.Deadline(), c.ctx.Deadline());
  }
}

TEST(ContextTest, CancelFuncOutlivingItsContextIsSafe) {
  CancelFunc cancel;
  {
    auto r = WithCancel(Background());
    cancel = r.cancel;
  }
  // The context and its result struct are destroyed by now, so the copied function finds its weak
  // reference empty and does nothing.
  cancel();
}

}  // namespace
}  // namespace tagstore::bctx
