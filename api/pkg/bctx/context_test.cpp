#include "api/pkg/bctx/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/pkg/testing/testutil/testutil.h"

namespace bctx {
namespace {

using std::chrono::milliseconds;

TEST(ContextTest, BackgroundIsLiveForever) {
  const Context ctx = Background();
  EXPECT_OK(ctx.Err());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.Remaining().has_value());
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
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
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  EXPECT_OK(inner.Err());
  EXPECT_LE(*inner.Remaining(), milliseconds(30));
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_EQ(inner.Err(), DeadlineExceeded);
  EXPECT_EQ(inner.Err().Text(), "context deadline exceeded");
  EXPECT_EQ(*inner.Remaining(), milliseconds(0));
}

TEST(ContextTest, CancelFuncOutlivingItsContextIsSafe) {
  CancelFunc cancel;
  {
    auto r = WithCancel(Background());
    cancel = r.cancel;
  }
  cancel();
}

}  // namespace
}  // namespace bctx
