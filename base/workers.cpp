#include "base/workers.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.hpp"

namespace zvt::base {

namespace {

struct Workers {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::move_only_function<void()>> work;  // mu: taken by waiting workers only
  size_t idle = 0;                         // mu

  void loop(std::move_only_function<void()> fn) {
    for (;;) {
      fn();
      fn = nullptr;  // what the work held goes before the wait
      std::unique_lock lk(mu);
      if (idle >= kWorkersIdleMax) return;
      ++idle;
      cv.wait_for(lk, kWorkerLinger, [&] { return !work.empty(); });
      --idle;
      if (work.empty()) return;
      fn = std::move(work.front());
      work.pop_front();
    }
  }
};

Workers& workers() {
  static Workers* w = new Workers();  // never destroyed: detached workers may outlive main
  return *w;
}

}  // namespace

void go(std::move_only_function<void()> fn) {
  if (!try_go(std::move(fn))) logf("no thread could be started: a piece of work was dropped");
}

bool try_go(std::move_only_function<void()> fn) {
  Workers& w = workers();
  {
    std::lock_guard lk(w.mu);
    // Only as much work queues as there are workers waiting to take it.
    if (w.work.size() < w.idle) {
      w.work.push_back(std::move(fn));
      w.cv.notify_one();
      return true;
    }
  }
  try {
    std::thread([&w, fn = std::move(fn)]() mutable { w.loop(std::move(fn)); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

size_t idleWorkers() {
  Workers& w = workers();
  std::lock_guard lk(w.mu);
  return w.idle - std::min(w.idle, w.work.size());
}

}  // namespace zvt::base
