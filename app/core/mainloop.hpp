// The main-thread hop: all app state lives on one loop thread; other threads
// hand work to it with post(). The desktop side runs it on the toolkit's loop, the core
// tests on testing::ManualLoop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace orvane {

// A timer or fd watch; 0 is none.
using WatchId = uint64_t;

enum FdEvents : unsigned { kFdRead = 1, kFdWrite = 2, kFdHangup = 4 };

class MainLoop {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~MainLoop() = default;

  // Runs fn on the loop thread soon, in the order posted. Safe from any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Runs fn once after d. Loop thread only, as are the calls below.
  virtual WatchId after(Clock::duration d, std::function<void()> fn) = 0;
  // Runs fn every d, the first time d from now, until cancelled.
  virtual WatchId every(Clock::duration d, std::function<void()> fn) = 0;
  // Calls fn with the events seen (FdEvents) whenever fd is ready for `events`; fn returns
  // false to end the watch. The descriptor stays the caller's.
  virtual WatchId watchFd(int fd, unsigned events, std::function<bool(unsigned)> fn) = 0;
  // Ends a timer or watch; an id that already ended (or 0) is ignored.
  virtual void cancel(WatchId id) = 0;
  // The loop's clock (injected in tests).
  virtual Clock::time_point now() const = 0;
};

}  // namespace orvane
