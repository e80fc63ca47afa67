#include "base/timer.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace zvt::base {

using Clock = std::chrono::steady_clock;
using Key = std::pair<Clock::time_point, uint64_t>;

struct Timer::State {
  std::mutex mu;
  std::function<void()> fn;  // guarded by mu; let go once it ran or was stopped
  bool stopped = false;      // guarded by mu
  bool fired = false;        // guarded by mu
  Key key;                   // set before the timer is queued, never changed
};

namespace {

class TimerThread {
 public:
  static TimerThread& get() {
    static TimerThread* t = new TimerThread();  // lives for the whole process
    return *t;
  }
  void add(const std::shared_ptr<Timer::State>& s) {
    std::lock_guard lk(mu_);
    s->key.second = ++seq_;
    q_.emplace(s->key, s);
    // Only a timer due before the thread's own wake-up needs to wake it: one stopped
    // meanwhile still has it wake as planned, and it then sleeps on to the next.
    if (s->key.first < sleepUntil_) cv_.notify_one();
  }
  void remove(const Key& k) {
    std::lock_guard lk(mu_);
    q_.erase(k);
  }
  size_t size() {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  TimerThread() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        sleepUntil_ = Clock::time_point::max();
        cv_.wait(lk);
        sleepUntil_ = Clock::time_point::min();
        continue;
      }
      auto it = q_.begin();
      const auto when = it->first.first;  // a copy: the entry may go while this waits
      if (Clock::now() < when) {
        sleepUntil_ = when;
        cv_.wait_until(lk, when);
        sleepUntil_ = Clock::time_point::min();
        continue;
      }
      std::shared_ptr<Timer::State> s = std::move(it->second);
      q_.erase(it);
      lk.unlock();
      std::function<void()> fn;
      {
        std::lock_guard sl(s->mu);
        if (!s->stopped) {
          s->fired = true;
          fn = std::move(s->fn);
        }
      }
      if (fn) fn();
      fn = nullptr;  // what the function holds goes before the next wait
      s.reset();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t seq_ = 0;
  // When the waiting thread wakes by itself; min() while it is awake and looks again
  // before it waits. Guarded by mu_.
  Clock::time_point sleepUntil_ = Clock::time_point::min();
  std::map<Key, std::shared_ptr<Timer::State>> q_;
};

}  // namespace

bool Timer::stop() {
  {
    std::lock_guard l(s_->mu);
    if (s_->fired || s_->stopped) return false;
    s_->stopped = true;
    s_->fn = nullptr;
  }
  TimerThread::get().remove(s_->key);
  return true;
}

std::shared_ptr<Timer> after_func(Clock::duration d, std::function<void()> fn) {
  auto s = std::make_shared<Timer::State>();
  s->fn = std::move(fn);
  s->key.first = Clock::now() + d;
  TimerThread::get().add(s);
  return std::make_shared<Timer>(s);
}

size_t PendingTimers() { return TimerThread::get().size(); }

}  // namespace zvt::base
