// One-shot timers: a function run after a delay, unless stopped. Every timer of the process
// waits on one shared thread, which also runs the functions: a function that may block hands
// its work to a thread of its own, so that it delays no other timer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace zvt::base {

class Timer {
 public:
  struct State;
  explicit Timer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // True when this call kept the function from running (it had not started yet).
  bool stop();

 private:
  std::shared_ptr<State> s_;
};

// Runs fn after d on the timer thread; the returned timer can stop it until it fires.
// Dropping the returned timer does not stop it.
std::shared_ptr<Timer> after_func(std::chrono::steady_clock::duration d, std::function<void()> fn);

// Timers waiting to fire, in the whole process (for tests).
size_t PendingTimers();

}  // namespace zvt::base
