// Shared threads for waiting work: many owners' delayed and periodic callbacks run on a few
// threads, so a watcher that mostly waits holds no thread of its own. A callback never runs
// on two threads at once; one that repeats sets its own next time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zvt::base {

class Scheduler;

// One callback of a scheduler; nothing runs until at() names a time. Destroying it stops it.
class Scheduled {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry;

  Scheduled() = default;
  Scheduled(Scheduled&&) noexcept = default;
  Scheduled& operator=(Scheduled&& o) noexcept;
  Scheduled(const Scheduled&) = delete;
  Scheduled& operator=(const Scheduled&) = delete;
  ~Scheduled();

  // The next run at t (an earlier or later one pending is replaced). Called while the
  // callback runs, it names the run after this one. Ignored once stopped.
  void at(Clock::time_point t) const;
  void after(Clock::duration d) const { at(Clock::now() + d); }
  // Once this returns the callback neither runs nor will, except when called from the
  // callback itself, which then finishes its run. The callback is let go either way.
  void stop() const;
  explicit operator bool() const { return e_ != nullptr; }

 private:
  friend class Scheduler;
  Scheduled(Scheduler* s, std::shared_ptr<Entry> e) : s_(s), e_(std::move(e)) {}
  Scheduler* s_ = nullptr;
  std::shared_ptr<Entry> e_;
};

class Scheduler {
 public:
  using Clock = Scheduled::Clock;
  explicit Scheduler(int threads);
  // Stops the threads; callbacks still pending never run.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The process's scheduler (two threads), started on first use and never stopped.
  static Scheduler& shared();

  Scheduled make(std::function<void()> fn);

 private:
  friend class Scheduled;
  void work();
  void at(const std::shared_ptr<Scheduled::Entry>& e, Clock::time_point t);
  void stop(const std::shared_ptr<Scheduled::Entry>& e);

  std::mutex mu_;
  std::condition_variable cv_;      // work is due sooner, or the scheduler ends
  std::condition_variable ran_;     // a run finished
  std::multimap<Clock::time_point, std::shared_ptr<Scheduled::Entry>> due_;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zvt::base
