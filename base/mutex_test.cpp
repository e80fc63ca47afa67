#include "base/mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zvt::base {
namespace {

// A reader that finds the count unchanged relies on every holder that may have written
// being counted: each way of releasing the lock is checked here.
TEST(MutexReleases, EveryReleaseButALookIsCounted) {
  struct Case {
    const char* name;
    void (*hold)(Mutex&);
    uint64_t counted;
  };
  const Case cases[] = {
      {"scoped lock", [](Mutex& mu) { MutexLock l(mu); }, 1},
      {"lock and unlock", [](Mutex& mu) { mu.lock(); mu.unlock(); }, 1},
      {"std::unique_lock", [](Mutex& mu) { std::unique_lock<Mutex> l(mu); }, 1},
      {"unique lock", [](Mutex& mu) { UniqueMutexLock l(mu); }, 1},
      {"unique lock released early", [](Mutex& mu) { UniqueMutexLock l(mu); l.unlock(); }, 1},
      {"wait, then release",
       [](Mutex& mu) {
         std::condition_variable cv;
         UniqueMutexLock l(mu);
         cv.wait_for(l.native(), std::chrono::milliseconds(1));
       },
       2},
      {"look", [](Mutex& mu) { LookLock l(mu); }, 0},
  };
  for (const auto& c : cases) {
    std::atomic<uint64_t> n{0};
    Mutex mu;
    mu.count_releases(&n);
    c.hold(mu);
    EXPECT_EQ(n.load(), c.counted) << c.name;
    EXPECT_TRUE(mu.try_lock()) << c.name << ": left locked";
    mu.unlock_unchanged();
  }
}

TEST(MutexReleases, UncountedByDefault) {
  Mutex mu;
  { MutexLock l(mu); }
  { LookLock l(mu); }
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace zvt::base
