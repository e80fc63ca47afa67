/*
 * Runs posted work, descriptor watches and timers on the calling thread, against a clock that only
 * advance() moves. Posted work and ready watches run until a pass finds nothing. Timers fire only
 * inside advance(), so runUntil() waits in real time but does not itself fire any. The mutex
 * guards just the posted queue: post() may come from another thread, while timers, watches and
 * clock belong to the test's thread.
 */
#include "app/core/manualloop.hpp"

#include <poll.h>

#include <vector>

namespace orvane::testing {

// An arbitrary but fixed start, so tests read the same times on every run.
ManualLoop::ManualLoop() : now_(Clock::time_point{} + std::chrono::hours(1000)) {}

ManualLoop::~ManualLoop() = default;

void ManualLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    posted_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

WatchId ManualLoop::after(Clock::duration d, std::function<void()> fn) {
  WatchId id = next_++;
  timers_[id] = Timer{now_ + d, Clock::duration::zero(), std::move(fn)};
  return id;
}

WatchId ManualLoop::every(Clock::duration d, std::function<void()> fn) {
  WatchId id = next_++;
  // A zero period would fire forever within one advance.
  if (d <= Clock::duration::zero()) d = std::chrono::milliseconds(1);
  timers_[id] = Timer{now_ + d, d, std::move(fn)};
  return id;
}

WatchId ManualLoop::watchFd(int fd, unsigned events, std::function<bool(unsigned)> fn) {
  WatchId id = next_++;
  fds_[id] = FdWatch{fd, events, std::move(fn)};
  return id;
}

void ManualLoop::cancel(WatchId id) {
  timers_.erase(id);
  fds_.erase(id);
}

size_t ManualLoop::runPosted() {
  size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (posted_.empty()) return n;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    // Called with the lock released, so that fn may itself call post() without deadlock.
    fn();
    ++n;
  }
}

size_t ManualLoop::pollFds(int timeout_ms) {
  if (fds_.empty()) return 0;
  std::vector<pollfd> pfds;
  std::vector<WatchId> ids;
  for (auto& [id, w] : fds_) {
    short ev = 0;
    if (w.events & kFdRead) ev |= POLLIN;
    if (w.events & kFdWrite) ev |= POLLOUT;
    pfds.push_back({w.fd, ev, 0});
    ids.push_back(id);
  }
  if (::poll(pfds.data(), pfds.size(), timeout_ms) <= 0) return 0;
  size_t n = 0;
  for (size_t i = 0; i < pfds.size(); ++i) {
    if (!pfds[i].revents) continue;
    auto it = fds_.find(ids[i]);
    if (it == fds_.end()) continue;  // cancelled by an earlier callback
    unsigned seen = 0;
    if (pfds[i].revents & POLLIN) seen |= kFdRead;
    if (pfds[i].revents & POLLOUT) seen |= kFdWrite;
    if (pfds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) seen |= kFdHangup;
    auto fn = it->second.fn;  // the callback may cancel its own watch
    ++n;
    if (!fn(seen)) fds_.erase(ids[i]);
  }
  return n;
}

size_t ManualLoop::runPending() {
  size_t total = 0;
  for (;;) {
    // The loop ends only after a pass that ran nothing, so a watch callback must drain its
    // descriptor or return false; one that stays ready is called again and again.
    size_t n = runPosted() + pollFds(0);
    if (n == 0) return total;
    total += n;
  }
}

void ManualLoop::advance(Clock::duration d) {
  const Clock::time_point end = now_ + d;
  for (;;) {
    runPending();
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      // The strict comparison leaves ties to the lowest id, the timer created first.
      if (it->second.due <= end && (next == timers_.end() || it->second.due < next->second.due)) next = it;
    }
    if (next == timers_.end()) break;
    now_ = next->second.due;
    auto fn = next->second.fn;
    // The timer is moved on or erased before fn runs, so fn may cancel it or add others. A 10 ms
    // period under advance(25 ms) fires at 10 and 20, then the clock ends at 25.
    if (next->second.period > Clock::duration::zero()) next->second.due += next->second.period;
    else timers_.erase(next);
    fn();
  }
  now_ = end;
  runPending();
}

bool ManualLoop::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds real) {
  const auto deadline = std::chrono::steady_clock::now() + real;
  for (;;) {
    runPending();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!fds_.empty()) {
      pollFds(10);
      continue;
    }
    std::unique_lock lk(mu_);
    // With no watches, only a post can wake this wait; the 10 ms limit lets pred() be checked
    // again when it depends on something else.
    cv_.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)),
                   [&] { return !posted_.empty(); });
  }
}

}  // namespace orvane::testing
