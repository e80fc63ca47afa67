#include "base/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace zvt::base {
namespace {

using namespace std::chrono_literals;

TEST(TimerTest, FiresOnceUnlessStopped) {
  std::promise<void> fired;
  auto t = after_func(10ms, [&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(t->stop());  // too late

  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto s = after_func(50ms, [ran] { *ran = true; });
  EXPECT_TRUE(s->stop());
  EXPECT_FALSE(s->stop());
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(*ran);
}

}  // namespace
}  // namespace zvt::base
