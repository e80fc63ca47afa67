// One-shot timers: a function run on a thread of its own after a delay, unless stopped.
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

// Runs fn after d on a detached thread; the returned timer can stop it until it fires.
std::shared_ptr<Timer> after_func(std::chrono::steady_clock::duration d, std::function<void()> fn);

}  // namespace zvt::base
