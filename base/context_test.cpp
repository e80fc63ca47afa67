#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zvt::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParent) {
  auto [parent, cancel_parent] = Context::Background().with_cancel();
  auto [child, cancel_child] = parent.with_cancel();
  auto [grandchild, cancel_gc] = child.with_cancel();
  cancel_child();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err().is(ErrCanceled));
  EXPECT_FALSE(parent.done());
  cancel_parent();
  EXPECT_TRUE(parent.done());
  EXPECT_FALSE(Context::Background().done());
}

TEST(Context, DeadlineEndsWaitAndKeepsReason) {
  auto [ctx, cancel] = Context::Background().with_timeout(30ms);
  auto [child, cancel_child] = ctx.with_cancel();
  EXPECT_FALSE(ctx.sleep_for(10s));
  EXPECT_TRUE(ctx.err().is(ErrDeadlineExceeded));
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err().is(ErrDeadlineExceeded));
  EXPECT_TRUE(child.deadline().has_value());
}

// A short operation under a long deadline (a write under its 90 s bound, say) holds nothing
// once it is cancelled; a deadline never cancelled still fires.
TEST(Context, CancelledDeadlinesAreLetGo) {
  size_t before = Context::PendingDeadlines();
  for (int i = 0; i < 1000; ++i) {
    auto [ctx, cancel] = Context::Background().with_timeout(90s);
    cancel();
    EXPECT_TRUE(ctx.done());
  }
  EXPECT_LE(Context::PendingDeadlines(), before);
  auto [late, keep] = Context::Background().with_timeout(20ms);
  EXPECT_FALSE(late.sleep_for(10s));
  EXPECT_TRUE(late.err().is(ErrDeadlineExceeded));
}

TEST(Context, SleepReturnsTrueWhenNotCancelled) {
  EXPECT_TRUE(Context::Background().sleep_for(1ms));
}

TEST(Context, OnDoneRunsOnceAndUnregisters) {
  std::atomic<int> fired{0};
  auto [ctx, cancel] = Context::Background().with_cancel();
  {
    auto cb = ctx.on_done([&] { fired++; });
    std::thread t([cancel = cancel] { cancel(); });
    t.join();
    cancel();
  }
  EXPECT_EQ(fired.load(), 1);

  auto [ctx2, cancel2] = Context::Background().with_cancel();
  { auto cb = ctx2.on_done([&] { fired++; }); }
  cancel2();
  EXPECT_EQ(fired.load(), 1);

  auto cb = ctx.on_done([&] { fired++; });  // already done: runs at once
  EXPECT_EQ(fired.load(), 2);
}

}  // namespace
}  // namespace zvt::base
