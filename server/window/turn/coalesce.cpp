#include "server/window/turn/coalesce.hpp"

#include "server/executor/executor.hpp"

namespace zvt::window {

OutputBatcher::OutputBatcher(std::chrono::milliseconds interval, FlushFn flush, base::Scheduler& timers)
    : interval_(interval), flush_(std::move(flush)) {
  timer_ = timers.make([this] { onTimer(); });
}

OutputBatcher::~OutputBatcher() { close(); }

void OutputBatcher::takeText(SC::time_point now) {
  if (!text_.empty()) {
    due_.push_back(std::move(text_));
    text_.clear();
  }
  lastFlush_ = now;
  timerAt_.reset();
}

void OutputBatcher::drain(std::unique_lock<std::mutex>& l, std::optional<base::SendHold>& hold) {
  if (flushing_) return;
  flushing_ = true;
  // Pieces due together (text and the marker behind it) reach each client in one write.
  if (due_.size() > 1 && !hold) hold.emplace();
  while (!due_.empty()) {
    std::string piece = std::move(due_.front());
    due_.pop_front();
    cv_.notify_all();
    l.unlock();
    flush_(std::move(piece));
    l.lock();
  }
  flushing_ = false;
  cv_.notify_all();
}

void OutputBatcher::push(std::string chunk) {
  std::optional<base::SendHold> hold;  // first, so that it lets go after the lock
  std::unique_lock l(mu_);
  // Another caller is flushing: a slow flush slows the engine's reader instead of gathering.
  cv_.wait(l, [&] { return closed_ || !flushing_ || due_.size() < kOutputQueueChunks; });
  if (closed_) return;
  const auto now = SC::now();
  if (isOutputMarker(chunk)) {
    takeText(now);
    due_.push_back(std::move(chunk));
  } else {
    // A chunk that finds nothing gathered is taken as it is, not copied.
    if (text_.empty()) {
      text_ = std::move(chunk);
    } else {
      text_ += chunk;
    }
    if (text_.size() >= kFlushBytes || !lastFlush_ || now - *lastFlush_ >= interval_) {
      takeText(now);
    } else if (!timerAt_) {
      timerAt_ = *lastFlush_ + interval_;
      timer_.at(*timerAt_);
    }
  }
  drain(l, hold);
}

void OutputBatcher::onTimer() {
  std::optional<base::SendHold> hold;
  std::unique_lock l(mu_);
  if (closed_ || !timerAt_) return;
  const auto now = SC::now();
  // A run asked for before the timer was set again comes early; the later one follows.
  if (now < *timerAt_) return;
  takeText(now);
  drain(l, hold);
}

void OutputBatcher::close() {
  {
    std::optional<base::SendHold> hold;
    std::unique_lock l(mu_);
    if (!closed_) {
      closed_ = true;
      if (!text_.empty()) due_.push_back(std::move(text_));
      text_.clear();
      timerAt_.reset();
      drain(l, hold);
    }
    cv_.wait(l, [&] { return !flushing_ && due_.empty(); });
  }
  timer_.stop();
}

bool isOutputMarker(std::string_view chunk) {
  return chunk.starts_with(executor::kUidMarker) || chunk.starts_with(executor::kFollowUpMarker);
}

}  // namespace zvt::window
