#include "base/sched.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace zvt::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Scheduler, RunsInTimeOrderAndOnlyWhenAsked) {
  Scheduler s(1);
  std::mutex mu;
  std::vector<std::string> ran;
  std::promise<void> last;
  auto note = [&](std::string name) {
    std::lock_guard l(mu);
    ran.push_back(std::move(name));
  };
  auto idle = s.make([&] { note("idle"); });  // never given a time
  auto b = s.make([&] { note("b"); });
  auto a = s.make([&] { note("a"); });
  auto moved = s.make([&] { note("moved"); });
  auto c = s.make([&] {
    note("c");
    last.set_value();
  });
  // The one thread waits in a gate while the others are queued, so only their times order them.
  std::promise<void> inGate, open;
  auto gate = s.make([&] {
    inGate.set_value();
    open.get_future().wait();
  });
  gate.at(Clock::now());
  inGate.get_future().wait();
  const auto t0 = Clock::now();
  b.at(t0 + 10ms);
  a.at(t0);
  moved.at(t0 + 1h);
  moved.at(t0 + 15ms);  // a later time replaces the first
  c.at(t0 + 20ms);
  open.set_value();
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard l(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "moved", "c"}));
}

TEST(Scheduler, RepeatsWithoutOverlapAndStopsFromItself) {
  Scheduler s(3);
  std::atomic<int> runs{0}, inside{0}, overlaps{0};
  std::promise<void> done;
  Scheduled tick;
  tick = s.make([&] {
    if (++inside > 1) ++overlaps;
    // Asked again while it runs: the next run follows this one, never beside it.
    tick.at(Clock::now());
    tick.at(Clock::now());
    std::this_thread::sleep_for(1ms);
    --inside;
    if (++runs == 20) {
      tick.stop();
      done.set_value();
    }
  });
  tick.at(Clock::now());
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 20) << "a stopped callback is not run again";
  EXPECT_EQ(overlaps.load(), 0);
  tick.at(Clock::now());  // ignored once stopped
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 20);
}

TEST(Scheduler, StopWaitsForARunningCallbackAndLetsItGo) {
  Scheduler s(2);
  std::promise<void> entered, release;
  auto releasing = release.get_future().share();
  std::atomic<bool> finished{false};
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  Scheduled t = s.make([&, held = std::move(held)] {
    entered.set_value();
    releasing.wait();
    finished = true;
  });
  t.after(0ms);
  entered.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] { t.stop(); });
  EXPECT_EQ(stopping.wait_for(30ms), std::future_status::timeout) << "stop returned while the callback ran";
  release.set_value();
  stopping.get();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(watch.expired()) << "a stopped callback's captures are released";

  // A pending run never happens once stopped; destroying the handle stops it too.
  std::atomic<bool> ran{false};
  {
    Scheduled p = s.make([&] { ran = true; });
    p.after(20ms);
  }
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zvt::base
