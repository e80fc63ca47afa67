/*
 * Drives a real loop on the default GLib context from the test's own thread, with callbacks that
 * record what they saw in locals. Each test ends its run by setting a flag from a callback, and
 * the results are checked after that.
 */
#include "app/platform/glibloop.hpp"

#include <gtest/gtest.h>
#include <glibmm/init.h>
#include <glibmm/main.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Runs the default context until `done` or 5 s.
void runUntil(const bool& done) {
  auto ctx = Glib::MainContext::get_default();
  // The deadline is looked at only between iterations, and iteration(true) blocks until a source
  // is ready, so a test with nothing pending could wait past it.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!done && std::chrono::steady_clock::now() < end) ctx->iteration(true);
}

class GlibLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Glib::init(); }
};

TEST_F(GlibLoopTest, PostsFromOtherThreadsRunOnTheLoopInOrder) {
  GlibMainLoop loop;
  const auto loopThread = std::this_thread::get_id();
  std::vector<int> seen;
  bool wrongThread = false, done = false;
  std::thread t([&] {
    for (int i = 0; i < 100; ++i) {
      loop.post([&, i] {
        // Or-ed in, so one call on a wrong thread is remembered to the end.
        wrongThread |= std::this_thread::get_id() != loopThread;
        seen.push_back(i);
        if (i == 99) done = true;
      });
    }
  });
  runUntil(done);
  t.join();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(wrongThread);
}

TEST_F(GlibLoopTest, TimersFireOnceOrRepeatUntilCancelled) {
  GlibMainLoop loop;
  std::string order;
  int ticks = 0;
  bool done = false;
  WatchId every = 0;
  // The longer delay is added first, so "ab" shows order by due time, not by creation.
  loop.after(30ms, [&] { order += "b"; });
  loop.after(1ms, [&] { order += "a"; });
  const WatchId never = loop.after(10ms, [&] { order += "x"; });
  loop.cancel(never);
  // The callback reads the id through a reference; it is assigned before the loop first runs.
  every = loop.every(5ms, [&] {
    // Cancelling itself from inside ends it.
    if (++ticks == 3) loop.cancel(every);
  });
  // Far beyond the third 5 ms tick, so a timer that went on after its cancel would push the count
  // above 3.
  loop.after(120ms, [&] { done = true; });
  runUntil(done);
  EXPECT_EQ(order, "ab");
  EXPECT_EQ(ticks, 3);
  loop.cancel(every);  // already ended: ignored
  loop.cancel(0);
}

TEST_F(GlibLoopTest, FdWatchSeesDataAndHangupAndEndsWhenAsked) {
  GlibMainLoop loop;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string got;
  unsigned last = 0;
  bool done = false;
  loop.watchFd(p[0], kFdRead, [&](unsigned ev) {
    last = ev;
    char buf[16];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    // The first call reads "hi"; once the write end is closed, read gives 0, and that call ends
    // the watch with its flags left in `last`.
    if (n <= 0) {
      done = true;
      return false;
    }
    return true;
  });
  ASSERT_EQ(::write(p[1], "hi", 2), 2);
  loop.after(20ms, [&] { ::close(p[1]); });
  runUntil(done);
  EXPECT_EQ(got, "hi");
  EXPECT_TRUE(last & kFdHangup);
  ::close(p[0]);
}

}  // namespace
}  // namespace orvane
