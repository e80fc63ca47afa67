// A mutex and scoped locks that Clang's thread-safety analysis understands, with the
// annotations to say which lock guards a field or a function. g++ ignores them; a clang build
// with -Wthread-safety checks them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#if defined(__clang__)
#define ZVT_TSA(x) __attribute__((x))
#else
#define ZVT_TSA(x)
#endif

#define CAPABILITY(x) ZVT_TSA(capability(x))
#define SCOPED_CAPABILITY ZVT_TSA(scoped_lockable)
#define GUARDED_BY(x) ZVT_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ZVT_TSA(pt_guarded_by(x))
#define REQUIRES(...) ZVT_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZVT_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZVT_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZVT_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZVT_TSA(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ZVT_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZVT_TSA(no_thread_safety_analysis)

namespace zvt::base {

// std::mutex, annotated. It meets the standard's Lockable requirements, so std::unique_lock
// and condition_variable_any work with it too (unchecked by the analysis).
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() {
    count_release();
    mu_.unlock();
  }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the lock is held where it cannot see the acquisition.
  void assertHeld() const ZVT_TSA(assert_capability(this)) {}

  std::mutex& native() { return mu_; }

  // Each release (and each wait, which may release) adds one to *releases from now on, so a
  // reader that finds the count as it was knows the state this lock guards is unchanged.
  // `also` counts them too, for a reader that watches many such locks at once. Set before the
  // mutex is shared.
  void count_releases(std::atomic<uint64_t>* releases, std::atomic<uint64_t>* also = nullptr) {
    releases_ = releases;
    also_ = also;
  }
  // Called by the holder before the lock is released by other means than unlock().
  void count_release() {
    if (releases_ != nullptr) releases_->fetch_add(1, std::memory_order_release);
    if (also_ != nullptr) also_->fetch_add(1, std::memory_order_release);
  }
  // A release by a holder that changed nothing: not counted.
  void unlock_unchanged() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
  std::atomic<uint64_t>* releases_ = nullptr;
  std::atomic<uint64_t>* also_ = nullptr;
};

// Holds the mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// As MutexLock, for waiting on a condition variable; the analysis takes the lock as held
// throughout, as it is whenever the waiting code runs.
class SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu), lock_(mu.native()) {}
  ~UniqueMutexLock() RELEASE() {
    if (lock_.owns_lock()) mu_.count_release();
  }
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  // For a wait on a std::condition_variable; the lock is held again when the wait returns.
  // A wait releases the lock, so it counts as a release.
  std::unique_lock<std::mutex>& native() {
    if (lock_.owns_lock()) mu_.count_release();
    return lock_;
  }
  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() {
    mu_.count_release();
    lock_.unlock();
  }

 private:
  Mutex& mu_;
  std::unique_lock<std::mutex> lock_;
};

// As MutexLock, for a holder that only reads: its release is not counted (count_releases).
class SCOPED_CAPABILITY LookLock {
 public:
  explicit LookLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~LookLock() RELEASE() { mu_.unlock_unchanged(); }
  LookLock(const LookLock&) = delete;
  LookLock& operator=(const LookLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace zvt::base
