#include "base/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "base/threads_testutil.hpp"

namespace zvt::base {
namespace {

using namespace std::chrono_literals;

// Waits until `pred` holds, for at most 10 s.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

TEST(Workers, AFinishedWorkerTakesTheNextPiece) {
  std::mutex mu;
  std::set<std::thread::id> ran;
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> done{false};
    go([&] {
      {
        std::lock_guard lk(mu);
        ran.insert(std::this_thread::get_id());
      }
      done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    // The worker is back waiting before the next piece comes.
    ASSERT_TRUE(eventually([] { return idleWorkers() > 0; }));
  }
  EXPECT_LT(ran.size(), 5u);
}

TEST(Workers, PiecesThatWaitForEachOtherAllRunAtOnce) {
  // More pieces than workers wait: none may queue behind one that blocks.
  constexpr int kPieces = 3 * static_cast<int>(kWorkersIdleMax);
  std::latch all(kPieces);
  std::atomic<int> finished{0};
  for (int i = 0; i < kPieces; ++i) {
    go([&] {
      all.arrive_and_wait();
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return finished.load() == kPieces; }));
  // At most the cap stays waiting afterwards.
  ASSERT_TRUE(eventually([] { return idleWorkers() <= kWorkersIdleMax; }));
}

// At the thread limit a piece that needs a new thread is refused (and go drops it) instead of
// throwing out of the caller.
TEST(Workers, NoThreadToBeHadIsARefusalNotACrash) {
  // Every waiting worker gets a piece that holds it, so the next piece needs a thread.
  std::latch hold(1);
  std::atomic<int> held{0};
  const size_t idle = idleWorkers();
  for (size_t i = 0; i < idle; ++i) go([&] {
      ++held;
      hold.wait();
    });
  ASSERT_TRUE(eventually([&] { return held == int(idle); }));
  std::atomic<bool> ran{false};
  {
    testing::NoNewThreads limit;
    ASSERT_TRUE(limit);
    EXPECT_FALSE(try_go([&] { ran = true; }));
    go([&] { ran = true; });  // logged and dropped
  }
  hold.count_down();
  EXPECT_TRUE(try_go([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

}  // namespace
}  // namespace zvt::base
