#include "base/workers.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/timer.hpp"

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

// Hands fn to a worker; fn is left as it was when no thread could be started.
bool start(std::move_only_function<void()>& fn) {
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
  auto box = std::make_unique<std::move_only_function<void()>>(std::move(fn));
  try {
    std::thread([&w, b = box.get()] {
      std::unique_ptr<std::move_only_function<void()>> own(b);
      w.loop(std::move(*own));
    }).detach();
  } catch (const std::system_error&) {
    fn = std::move(*box);
    return false;
  }
  (void)box.release();  // the thread owns it now
  return true;
}

void goLater(std::shared_ptr<std::move_only_function<void()>> fn) {
  try {
    after_func(kGoRetry, [fn] {
      if (!start(*fn)) goLater(fn);
    });
  } catch (const std::system_error&) {
    logf("no thread could be started: a piece of work was dropped");  // not even the timers' own
  }
}

}  // namespace

void go(std::move_only_function<void()> fn) {
  if (start(fn)) return;
  logf("no thread could be started: a piece of work waits for one");
  goLater(std::make_shared<std::move_only_function<void()>>(std::move(fn)));
}

bool try_go(std::move_only_function<void()> fn) { return start(fn); }

size_t idleWorkers() {
  Workers& w = workers();
  std::lock_guard lk(w.mu);
  return w.idle - std::min(w.idle, w.work.size());
}

}  // namespace zvt::base
