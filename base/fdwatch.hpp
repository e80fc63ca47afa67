// Shared reader threads: a few threads wait on one epoll set for many owners' descriptors
// and run each one's handler when it can be read (or has hung up), so a pipe that is mostly
// quiet holds no thread of its own. A handler never runs on two threads at once, and should
// read what is there; it is called again while more is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zvt::base {

class FdWatch;

// One watched descriptor; destroying it stops the watch.
class Watched {
 public:
  Watched() = default;
  Watched(Watched&& o) noexcept : w_(o.w_), id_(o.id_) { o.w_ = nullptr; }
  Watched& operator=(Watched&& o) noexcept;
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() { stop(); }

  // Once this returns the handler neither runs nor will, except when called from the
  // handler itself, which then finishes its run; the handler is let go. Call it before the
  // descriptor is closed.
  void stop();
  // For a watch made by watch_once: report the next readiness (once the handler's run, if
  // one is going on, has ended).
  void arm() const;
  explicit operator bool() const { return w_ != nullptr; }

 private:
  friend class FdWatch;
  Watched(FdWatch* w, uint64_t id) : w_(w), id_(id) {}
  FdWatch* w_ = nullptr;
  uint64_t id_ = 0;
};

class FdWatch {
 public:
  explicit FdWatch(int threads);
  // Stops the threads; the watches still open never run again.
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  // The process's reader (one thread), started on first use and never stopped.
  static FdWatch& shared();

  // Watches a descriptor (best non-blocking). An empty handle when epoll refuses it.
  Watched watch(int fd, std::function<void()> on_ready);
  // The same, but after each run the descriptor waits for arm() before it is reported again:
  // for an owner that hands the reading to other work and must not be called meanwhile.
  Watched watch_once(int fd, std::function<void()> on_ready);

 private:
  friend class Watched;
  struct Entry {
    int fd = -1;
    std::function<void()> fn;
    bool running = false;
    bool manual = false;  // re-armed by arm() only
    bool rearm = false;   // arm() came while the handler ran
    std::thread::id runner;
  };
  void work();
  void stop(uint64_t id);
  void arm(uint64_t id);
  Watched add(int fd, std::function<void()> on_ready, bool manual);

  int ep_ = -1;
  int wake_ = -1;  // an eventfd that ends the threads
  std::mutex mu_;
  std::condition_variable ran_;
  std::unordered_map<uint64_t, std::shared_ptr<Entry>> entries_;
  uint64_t next_ = 1;
  std::vector<std::thread> threads_;
};

}  // namespace zvt::base
