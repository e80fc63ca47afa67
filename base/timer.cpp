#include "base/timer.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zvt::base {

struct Timer::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool fired = false;
};

bool Timer::stop() {
  std::lock_guard l(s_->mu);
  if (s_->fired || s_->stopped) return false;
  s_->stopped = true;
  s_->cv.notify_all();
  return true;
}

std::shared_ptr<Timer> after_func(std::chrono::steady_clock::duration d, std::function<void()> fn) {
  auto s = std::make_shared<Timer::State>();
  const auto due = std::chrono::steady_clock::now() + d;
  std::thread([s, due, fn = std::move(fn)] {
    {
      std::unique_lock l(s->mu);
      if (s->cv.wait_until(l, due, [&] { return s->stopped; })) return;
      s->fired = true;
    }
    fn();
  }).detach();
  return std::make_shared<Timer>(s);
}

}  // namespace zvt::base
