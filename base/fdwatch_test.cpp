#include "base/fdwatch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <utility>

#include "base/hold.hpp"

namespace zvt::base {
namespace {

using namespace std::chrono_literals;

// A non-blocking pipe whose ends close with it.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fd_, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    for (int f : fd_)
      if (f >= 0) ::close(f);
  }
  int reader() const { return fd_[0]; }
  void put(std::string_view s) const { ASSERT_EQ(::write(fd_[1], s.data(), s.size()), ssize_t(s.size())); }
  void closeWriter() { ::close(std::exchange(fd_[1], -1)); }

 private:
  int fd_[2] = {-1, -1};
};

// Many pipes on two threads: each handler sees all of its pipe's bytes in order, to the end,
// and never runs on two threads at once.
TEST(FdWatch, ReadsEveryPipeToItsEndOneRunAtATime) {
  FdWatch fw(2);
  constexpr int kPipes = 8;
  struct Reader {
    Pipe pipe;
    std::string got;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::promise<void> ended;
    Watched watch;
  };
  std::vector<std::unique_ptr<Reader>> rs;
  for (int i = 0; i < kPipes; ++i) {
    auto r = std::make_unique<Reader>();
    Reader* raw = r.get();
    raw->watch = fw.watch(raw->pipe.reader(), [raw] {
      if (++raw->inside > 1) raw->overlap = true;
      char buf[7];  // small reads: the handler is called again while more is there
      ssize_t n = ::read(raw->pipe.reader(), buf, sizeof buf);
      if (n > 0) raw->got.append(buf, size_t(n));
      --raw->inside;
      if (n == 0) {
        raw->watch.stop();  // from its own run: no wait
        raw->ended.set_value();
      }
    });
    ASSERT_TRUE(raw->watch);
    rs.push_back(std::move(r));
  }
  std::string want;
  for (int k = 0; k < 200; ++k) want += "line " + std::to_string(k) + "\n";
  for (auto& r : rs) {
    r->pipe.put(want.substr(0, want.size() / 2));
    r->pipe.put(want.substr(want.size() / 2));
    r->pipe.closeWriter();
  }
  for (auto& r : rs) {
    ASSERT_EQ(r->ended.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(r->got, want);
    EXPECT_FALSE(r->overlap);
  }
}

// A watch_once descriptor left unread is reported once, then again only after arm(): an arm
// that comes during the run takes effect when the run ends.
TEST(FdWatch, WatchOnceWaitsForArm) {
  FdWatch fw(2);
  Pipe p;
  std::atomic<int> runs{0};
  std::atomic<bool> armInside{false};
  Watched w;
  w = fw.watch_once(p.reader(), [&] {
    if (++runs == 2 && armInside) w.arm();  // while running: re-armed after the run
  });
  ASSERT_TRUE(w);
  p.put("x");  // never read: a plain watch would run again and again
  for (int i = 0; i < 200 && runs < 1; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs, 1);
  armInside = true;
  w.arm();
  for (int i = 0; i < 200 && runs < 3; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs, 3);
  w.stop();
}

TEST(FdWatch, StopWaitsForARunningHandlerAndNoneRunsAfter) {
  FdWatch fw(2);
  Pipe p;
  std::promise<void> entered, release;
  auto releasing = release.get_future().share();
  std::atomic<int> runs{0};
  Watched w = fw.watch(p.reader(), [&] {
    if (++runs == 1) {
      entered.set_value();
      releasing.wait();
    }
    char buf[64];
    while (::read(p.reader(), buf, sizeof buf) > 0) {
    }
  });
  p.put("x");
  entered.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] { w.stop(); });
  EXPECT_EQ(stopping.wait_for(30ms), std::future_status::timeout) << "stop returned while the handler ran";
  release.set_value();
  stopping.get();
  const int after = runs.load();
  p.put("more");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), after) << "a stopped watch is not run again";
}

// Watches stopped from another thread while their reader re-arms them, their pipes closed and
// the descriptor numbers handed out again at once: every new watch is still reported (a re-arm
// that reached a reused number would take the new watch's reports away), and none runs after
// its stop.
TEST(FdWatch, AStopBesideTheReArmLeavesAReusedDescriptorToItsNewWatch) {
  FdWatch fw(2);
  for (int round = 0; round < 300; ++round) {
    auto p = std::make_unique<Pipe>();
    std::atomic<int> runs{0};
    std::atomic<bool> stopped{false}, ranAfterStop{false};
    Watched w = fw.watch(p->reader(), [&, fd = p->reader()] {
      if (stopped) ranAfterStop = true;
      char buf[16];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ++runs;
    });
    ASSERT_TRUE(w);
    p->put("x");
    for (int i = 0; i < 2000 && runs == 0; ++i) std::this_thread::sleep_for(100us);
    ASSERT_GT(runs.load(), 0) << "round " << round;
    p->put("y");  // the next run and its re-arm race the stop
    w.stop();
    stopped = true;
    p.reset();
    EXPECT_FALSE(ranAfterStop) << "round " << round;
  }
  // The numbers just freed come back for a watch that must still hear its pipe.
  Pipe last;
  std::promise<void> heard;
  std::atomic<bool> once{false};
  Watched w = fw.watch(last.reader(), [&] {
    char buf[16];
    while (::read(last.reader(), buf, sizeof buf) > 0) {
    }
    if (!once.exchange(true)) heard.set_value();
  });
  last.put("z");
  EXPECT_EQ(heard.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace zvt::base

namespace zvt::base {
namespace {

struct Flag : Held {
  explicit Flag(std::promise<bool>& p) : p(p) {}
  void release() override { p.set_value(!SendHold::active()); }
  std::promise<bool>& p;
};

// Handlers of one wake-up with several descriptors ready run inside one hold, and what they
// held is let go once both returned; a lone handler holds nothing.
TEST(FdWatch, HandlersOfOneWakeUpShareAHold) {
  FdWatch w(1);
  Pipe gate, a, b;
  std::promise<void> gateIn, gateOpen;
  std::atomic<bool> loneHeld{true};
  auto g = w.watch(gate.reader(), [&] {
    char c[16];
    if (::read(gate.reader(), c, sizeof c) <= 0) return;
    loneHeld = SendHold::active();
    gateIn.set_value();
    gateOpen.get_future().wait();
  });
  std::promise<bool> released;
  std::atomic<int> ran{0}, inside{0};
  bool deferred = false;
  auto onReady = [&](const Pipe& p) {
    char c[16];
    if (::read(p.reader(), c, sizeof c) <= 0) return;
    ++ran;
    if (SendHold::active()) ++inside;
    if (!std::exchange(deferred, true)) SendHold::defer(std::make_shared<Flag>(released));
  };
  auto ha = w.watch(a.reader(), [&] { onReady(a); });
  auto hb = w.watch(b.reader(), [&] { onReady(b); });
  gate.put("g");
  ASSERT_EQ(gateIn.get_future().wait_for(10s), std::future_status::ready);
  // The only thread is held up: both pipes are ready when it next waits.
  a.put("a");
  b.put("b");
  gateOpen.set_value();
  auto f = released.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get()) << "released inside a hold";
  EXPECT_EQ(ran.load(), 2) << "released before the second handler ran";
  EXPECT_EQ(inside.load(), 2);
  EXPECT_FALSE(loneHeld);
}

}  // namespace
}  // namespace zvt::base
