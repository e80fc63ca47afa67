#include "server/window/turn/coalesce.hpp"

#include "server/executor/executor.hpp"

namespace zvt::window {

void ChunkQueue::push(std::string chunk) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_ || q_.size() < cap_; });
  if (closed_) return;
  q_.push_back(std::move(chunk));
  cv_.notify_all();
}

void ChunkQueue::close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

ChunkQueue::Got ChunkQueue::pop(std::string& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock l(mu_);
  auto ready = [&] { return !q_.empty() || closed_; };
  if (deadline) {
    if (!cv_.wait_until(l, *deadline, ready)) return Got::kTimeout;
  } else {
    cv_.wait(l, ready);
  }
  if (q_.empty()) return Got::kClosed;
  out = std::move(q_.front());
  q_.pop_front();
  cv_.notify_all();
  return Got::kChunk;
}

bool isOutputMarker(std::string_view chunk) {
  return chunk.starts_with(executor::kUidMarker) || chunk.starts_with(executor::kFollowUpMarker);
}

void coalesceOutput(ChunkQueue& in, std::chrono::milliseconds interval,
                    const std::function<void(const std::string&)>& flush) {
  using SC = std::chrono::steady_clock;
  std::string buf;
  std::optional<SC::time_point> lastFlush;  // none: the first chunk after quiet goes at once
  std::optional<SC::time_point> timer;
  auto flushNow = [&] {
    if (!buf.empty()) {
      std::string out;
      out.swap(buf);
      flush(out);
    }
    lastFlush = SC::now();
    timer.reset();
  };
  for (;;) {
    std::string chunk;
    auto got = in.pop(chunk, timer);
    if (got == ChunkQueue::Got::kTimeout) {
      flushNow();
      continue;
    }
    if (got == ChunkQueue::Got::kClosed) {
      if (!buf.empty()) flush(buf);
      return;
    }
    if (isOutputMarker(chunk)) {
      flushNow();
      flush(chunk);
      lastFlush = SC::now();
      continue;
    }
    buf += chunk;
    auto now = SC::now();
    if (buf.size() >= kFlushBytes || !lastFlush || now - *lastFlush >= interval) {
      flushNow();
    } else if (!timer) {
      timer = *lastFlush + interval;
    }
  }
}

}  // namespace zvt::window
