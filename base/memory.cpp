#include "base/memory.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace zvt::base {

namespace {

constexpr size_t kFreedBeforeTrim = 1 << 20;

}  // namespace

void release_freed_memory_soon() {
#ifdef __GLIBC__
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  try {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // Frees from here on ask again.
      pending = false;
      ::malloc_trim(0);
    }).detach();
  } catch (const std::system_error&) {
    pending = false;  // no thread to spare: the next ask tries again
  }
#endif
}

void note_freed(size_t bytes) {
  static std::atomic<size_t> freed{0};
  if (freed.fetch_add(bytes, std::memory_order_relaxed) + bytes < kFreedBeforeTrim) return;
  freed.store(0, std::memory_order_relaxed);
  release_freed_memory_soon();
}

}  // namespace zvt::base
