#include "base/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvt::base {
namespace {

using namespace std::chrono_literals;

long threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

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

// Waiting timers share one thread; they fire in the order of their times whatever the order
// they were made in, a function may start the next timer, and a stopped timer lets go of its
// function at once.
TEST(TimerTest, OneThreadForEveryTimer) {
  (void)after_func(0ms, [] {});  // the timer thread exists from here on
  std::this_thread::sleep_for(20ms);
  const long before = threads();
  std::vector<std::shared_ptr<Timer>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(after_func(1h, [] {}));
  EXPECT_LE(threads(), before) << "no thread per waiting timer";
  EXPECT_GE(PendingTimers(), 200u);

  auto held = std::make_shared<int>(0);
  auto t = after_func(1h, [held] {});
  EXPECT_EQ(held.use_count(), 2);
  EXPECT_TRUE(t->stop());
  EXPECT_EQ(held.use_count(), 1) << "a stopped timer keeps nothing";
  for (auto& i : idle) EXPECT_TRUE(i->stop());

  std::mutex mu;
  std::vector<int> order;
  std::promise<void> last;
  auto note = [&](int n) {
    std::lock_guard l(mu);
    order.push_back(n);
  };
  auto late = after_func(60ms, [&] {
    note(3);
    (void)after_func(10ms, [&] {
      note(4);
      last.set_value();
    });
  });
  auto early = after_func(20ms, [&] { note(1); });
  auto middle = after_func(40ms, [&] { note(2); });
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard l(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace zvt::base
