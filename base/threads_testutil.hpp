// For tests: while a NoNewThreads lives, no thread of this process can start (the default
// stack it asks for is larger than any address space), as under a thread limit.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "base/workers.hpp"

namespace zvt::base::testing {

class NoNewThreads {
 public:
  NoNewThreads() {
    ok_ = ::pthread_getattr_default_np(&old_) == 0;
    pthread_attr_t a;
    ::pthread_attr_init(&a);
    ::pthread_attr_setstacksize(&a, size_t{1} << 46);
    if (ok_) ok_ = ::pthread_setattr_default_np(&a) == 0;
    ::pthread_attr_destroy(&a);
  }
  ~NoNewThreads() {
    ::pthread_setattr_default_np(&old_);
    ::pthread_attr_destroy(&old_);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  pthread_attr_t old_{};
  bool ok_ = false;
};

// While a BusyWorkers lives, every worker that waited for work holds a piece of its own, so
// the next piece of work needs a new thread (and none can start under a NoNewThreads).
class BusyWorkers {
 public:
  BusyWorkers() {
    for (int round = 0; round < 100 && idleWorkers() > 0; ++round) {
      const size_t idle = idleWorkers();
      {
        std::lock_guard lk(s_->mu);
        s_->wanted += idle;
      }
      for (size_t i = 0; i < idle; ++i) go([s = s_] {
          std::unique_lock lk(s->mu);
          ++s->held;
          s->cv.notify_all();
          s->cv.wait(lk, [&] { return s->released; });
        });
      std::unique_lock lk(s_->mu);
      s_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return s_->held >= s_->wanted; });
    }
  }
  ~BusyWorkers() {
    std::lock_guard lk(s_->mu);
    s_->released = true;
    s_->cv.notify_all();
  }
  BusyWorkers(const BusyWorkers&) = delete;
  BusyWorkers& operator=(const BusyWorkers&) = delete;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t wanted = 0, held = 0;
    bool released = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace zvt::base::testing
