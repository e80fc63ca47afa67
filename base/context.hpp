// Cancellation with an optional deadline, passed to every blocking call.
// Cancelling a context cancels all of its children; a child never cancels its parent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.hpp"

namespace zvt::base {

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled.
  static Context Background();

  // A child with its own cancel.
  std::pair<Context, CancelFunc> with_cancel() const;
  // A child that is cancelled with ErrDeadlineExceeded at `deadline` (or earlier with its parent).
  std::pair<Context, CancelFunc> with_deadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> with_timeout(Clock::duration d) const;
  // Deadlines not yet passed nor cancelled, in the whole process (for tests).
  static size_t PendingDeadlines();

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; an empty error before.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;
  std::stop_token stop_token() const;

  // Sleeps for `d` unless the context ends first. False when it ended.
  bool sleep_for(Clock::duration d) const;
  // Blocks until the context ends.
  void wait() const;

  // Runs `fn` once when the context ends (at once when it already has). The callback is
  // unregistered when the returned handle is destroyed.
  class Callback;
  [[nodiscard]] Callback on_done(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class Context::Callback {
 public:
  Callback() = default;
  Callback(Callback&&) = default;
  Callback& operator=(Callback&&) = default;
  ~Callback();

 private:
  friend class Context;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zvt::base
