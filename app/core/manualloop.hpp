// A MainLoop for tests: time moves only when the test advances it, and posted work runs
// when the test asks (or waits for it).
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "app/core/mainloop.hpp"

namespace orvane::testing {

class ManualLoop : public MainLoop {
 public:
  ManualLoop();
  ~ManualLoop() override;

  void post(std::function<void()> fn) override;
  WatchId after(Clock::duration d, std::function<void()> fn) override;
  WatchId every(Clock::duration d, std::function<void()> fn) override;
  WatchId watchFd(int fd, unsigned events, std::function<bool(unsigned)> fn) override;
  void cancel(WatchId id) override;
  Clock::time_point now() const override { return now_; }

  // Runs everything posted so far (and what that posts in turn) and the fd watches that are
  // ready now; the number of callbacks run.
  size_t runPending();
  // Moves the clock by d, running each timer that falls due at its own time, in order.
  void advance(Clock::duration d);
  // Runs posted work as it arrives until pred() holds or `real` (wall time) has passed;
  // whether pred() held. For results that come back from background threads.
  bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds real = std::chrono::seconds(30));
  // Timers and watches still active.
  size_t active() const { return timers_.size() + fds_.size(); }

 private:
  struct Timer {
    Clock::time_point due;
    Clock::duration period{};  // zero: one-shot
    std::function<void()> fn;
  };
  struct FdWatch {
    int fd;
    unsigned events;
    std::function<bool(unsigned)> fn;
  };
  size_t runPosted();
  size_t pollFds(int timeout_ms);

  Clock::time_point now_;
  WatchId next_ = 1;
  std::map<WatchId, Timer> timers_;
  std::map<WatchId, FdWatch> fds_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace orvane::testing
