// A mutex and scoped locks that Clang's thread-safety analysis understands, with the
// annotations to say which lock guards a field or a function. g++ ignores them; a clang build
// with -Wthread-safety checks them.
#pragma once

#include <condition_variable>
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
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the lock is held where it cannot see the acquisition.
  void assertHeld() const ZVT_TSA(assert_capability(this)) {}

  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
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
  explicit UniqueMutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  ~UniqueMutexLock() RELEASE() {}
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  // For a wait on a std::condition_variable; the lock is held again when the wait returns.
  std::unique_lock<std::mutex>& native() { return lock_; }
  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace zvt::base
