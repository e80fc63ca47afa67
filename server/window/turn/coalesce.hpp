// The output batcher of a turn: engine text is gathered for up to one interval (or 16384
// bytes) and flushed as one piece; markers go out alone, in order. It has no thread: the
// caller that makes a piece due flushes it, and a shared timer flushes what waits for the
// interval's end. Pieces leave in the order their chunks came, from whichever caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/hold.hpp"
#include "base/sched.hpp"

namespace zvt::window {

inline constexpr size_t kOutputQueueChunks = 2048;
inline constexpr size_t kFlushBytes = 16384;
inline constexpr std::chrono::milliseconds kCoalesceInterval{90};

class OutputBatcher {
 public:
  using FlushFn = std::function<void(std::string&&)>;  // the piece is the callee's
  // An interval of 0 hands every chunk to flush on the caller's thread, as it comes.
  OutputBatcher(std::chrono::milliseconds interval, FlushFn flush,
                base::Scheduler& timers = base::Scheduler::shared());
  ~OutputBatcher();
  OutputBatcher(const OutputBatcher&) = delete;
  OutputBatcher& operator=(const OutputBatcher&) = delete;

  // Dropped after close. Waits while 2048 pieces wait for another caller's flush.
  void push(std::string chunk);
  // Flushes what is left; no flush runs once it returns. Call it holding no lock flush takes.
  void close();

 private:
  using SC = std::chrono::steady_clock;
  // Moves the gathered text to the pieces due. With mu_ held.
  void takeText(SC::time_point now);
  // Flushes the pieces due unless another caller does; mu_ is held on entry and return.
  // `hold` is started when several pieces are due; the caller's, so it ends after the lock.
  void drain(std::unique_lock<std::mutex>& l, std::optional<base::SendHold>& hold);
  void onTimer();

  const std::chrono::milliseconds interval_;
  const FlushFn flush_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::deque<std::string> due_;
  std::optional<SC::time_point> lastFlush_;  // none: the first chunk after quiet goes at once
  std::optional<SC::time_point> timerAt_;    // when the timer is armed
  bool flushing_ = false;
  bool closed_ = false;
  base::Scheduled timer_;
};

// Whether a chunk is one of the engine's in-band markers.
bool isOutputMarker(std::string_view chunk);

}  // namespace zvt::window
