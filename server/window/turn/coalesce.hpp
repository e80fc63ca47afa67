// The output queue of a turn and its batcher: engine text is gathered for up to one
// interval (or 16384 bytes) and flushed as one piece; markers go out alone, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zvt::window {

inline constexpr size_t kOutputQueueChunks = 2048;
inline constexpr size_t kFlushBytes = 16384;
inline constexpr std::chrono::milliseconds kCoalesceInterval{90};

// A bounded queue of chunks; a sender waits while it is full.
class ChunkQueue {
 public:
  explicit ChunkQueue(size_t cap = kOutputQueueChunks) : cap_(cap) {}
  // Waits for room; after close the chunk is dropped.
  void push(std::string chunk);
  void close();
  enum class Got { kChunk, kTimeout, kClosed };
  // The next chunk; kTimeout when the deadline passed first; kClosed once closed and empty.
  Got pop(std::string& out, std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

// Whether a chunk is one of the engine's in-band markers.
bool isOutputMarker(std::string_view chunk);

// Runs until the queue is closed and drained. flush gets one text batch or one marker.
void coalesceOutput(ChunkQueue& in, std::chrono::milliseconds interval,
                    const std::function<void(const std::string&)>& flush);

}  // namespace zvt::window
