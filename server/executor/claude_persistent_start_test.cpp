// Turns started on the persistent stream without a thread waiting for them: their output
// and end come from the driver's own threads.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "server/executor/claude_persistent_fixture.hpp"

namespace zvt::executor {
namespace {

using namespace std::chrono_literals;
using stream_test::eventually;

// One started turn as its caller sees it.
struct Started {
  // Guards the three fields below: the callbacks run on the driver's threads while the test polls
  // from its own.
  std::mutex mu;
  std::vector<std::string> chunks;
  // A list, so that an end reported twice shows as a size of 2 instead of overwriting the first.
  std::vector<RunResult> ends;
  bool late = false;  // output came after done

  // The callback keeps a bare pointer to this object, so a Started must neither move nor go away
  // before its turn has ended.
  OutputFunc out() {
    return [this](std::string_view c) {
      std::lock_guard lock(mu);
      if (!ends.empty()) late = true;
      chunks.emplace_back(c);
    };
  }
  void end(RunResult rr) {
    std::lock_guard lock(mu);
    ends.push_back(std::move(rr));
  }
  DoneFunc done() {
    return [this](RunResult rr) { end(std::move(rr)); };
  }
  size_t ended() {
    std::lock_guard lock(mu);
    return ends.size();
  }
  bool saw(const std::string& c) {
    std::lock_guard lock(mu);
    return std::find(chunks.begin(), chunks.end(), c) != chunks.end();
  }
  // Throws when no end has come yet, so callers first wait for ended() to reach 1.
  RunResult result() {
    std::lock_guard lock(mu);
    return ends.at(0);
  }
};

// Reads the kernel's own count for this process. The 8 skips the length of "Threads:", and stoi
// skips the blank after it; -1 means the line was not found.
int threadCount() {
  auto status = base::read_file("/proc/self/status").value_or("");
  auto at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + 8));
}

class PersistentStart : public stream_test::PersistentStream {
 protected:
  void start(Started& s, const Request& r, const base::Context& ctx = base::Context::Background()) {
    engine_->Start(ctx, r, s.out(), s.done());
  }
};

TEST_F(PersistentStart, RunningTurnsHoldNoThreads) {
  constexpr int kWindows = 12;
  // Held by pointer because a mutex cannot be moved and the callbacks keep each object's address.
  std::vector<std::unique_ptr<Started>> turns;
  for (int i = 0; i < kWindows; ++i) turns.push_back(std::make_unique<Started>());
  // Warm up the shared readers and timers so they are not counted as the turns' threads.
  Started warm;
  start(warm, req("hi", "warm"));
  ASSERT_TRUE(eventually([&] { return warm.ended() == 1; }));
  int before = threadCount();

  for (int i = 0; i < kWindows; ++i) start(*turns[i], req("slow", "w" + std::to_string(i)));
  // Output from each turn shows that all twelve are running before the threads are counted.
  for (auto& t : turns) ASSERT_TRUE(eventually([&] { return t->saw("working"); }));
  int during = threadCount();
  // One waiting thread per turn would add at least 12; fewer than 6 passes, which leaves room for
  // a few unrelated threads.
  EXPECT_LT(during - before, kWindows / 2) << "before " << before << ", during " << during;
  for (auto& t : turns) EXPECT_EQ(t->ended(), 0u);

  for (int i = 0; i < kWindows; ++i) ASSERT_TRUE(engine_->Interrupt("w" + std::to_string(i)));
  for (auto& t : turns) {
    ASSERT_TRUE(eventually([&] { return t->ended() == 1; }));
    EXPECT_TRUE(t->result().err && t->result().err->is(ErrInterrupted));
  }
}

TEST_F(PersistentStart, ATurnSentDuringTheEnginesOwnTurnStartsAfterIt) {
  std::mutex mu;
  std::vector<std::string> idle;
  engine_->OnIdleOutput = [&](const std::string&, std::string_view c) {
    std::lock_guard lock(mu);
    // Skips chunks that start with a NUL byte. The explicit length 1 matters: "\0" taken as a C
    // string is empty, and each chunk starts with an empty prefix.
    if (!c.starts_with(std::string_view("\0", 1))) idle.emplace_back(c);
  };
  std::atomic<int> idle_done{0};
  engine_->OnIdleTurnDone = [&](const std::string&, const Result&) { ++idle_done; };

  const std::string flag = dir_ + "/release";
  // This run ends with a result, then the engine begins a turn by itself that lasts until the flag
  // file is written.
  ASSERT_TRUE(run(req("self-wait " + flag)).ok());
  ASSERT_TRUE(eventually([&] { return engine_->IdleTurnActive("w1"); }));

  Started s;
  start(s, req("after"));  // returns while the engine's own turn still runs
  EXPECT_EQ(s.ended(), 0u);
  EXPECT_TRUE(engine_->IdleTurnActive("w1"));
  // A turn that is only waiting already holds the window, so another one is refused at once
  // instead of being queued behind it.
  auto again = run(req("meanwhile"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.err->message(), "a turn is already running in this window");

  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the wait begins.
  std::ofstream(flag) << "go\n";
  ASSERT_TRUE(eventually([&] { return s.ended() == 1; }));
  auto rr = s.result();
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(rr.result.Summary, "echo: after");
  EXPECT_EQ(idle_done, 1);
  EXPECT_FALSE(s.saw("self: done")) << "the engine's own turn is not the started one's";
  std::lock_guard lock(mu);
  EXPECT_NE(std::find(idle.begin(), idle.end(), "self: done"), idle.end());
}

TEST_F(PersistentStart, ACancelEndsTheTurnOnceWithNothingAfter) {
  // While the engine writes as fast as it can: the turn and its process end.
  ASSERT_TRUE(run(req("hi")).ok());
  // Taken now because PidOf gives 0 once the process has left the table.
  int pid = engine_->PidOf("w1");
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  Started s;
  start(s, req("chatter"), ctx);
  ASSERT_TRUE(eventually([&] { return s.saw("tick 20"); }));
  cancel();
  ASSERT_TRUE(eventually([&] { return s.ended() == 1; }));
  EXPECT_TRUE(s.result().err && s.result().err->is(base::ErrCanceled));
  EXPECT_EQ(engine_->PidOf("w1"), 0);
  // Signal 0 delivers nothing and only asks whether the pid exists. An unreaped child would still
  // count as existing, so this also checks the reaping.
  EXPECT_NE(::kill(pid, 0), 0);

  // While it waits for the engine's own turn: only the turn ends, the process stays.
  const std::string flag = dir_ + "/release";
  ASSERT_TRUE(run(req("self-wait " + flag)).ok());
  pid = engine_->PidOf("w1");
  ASSERT_TRUE(eventually([&] { return engine_->IdleTurnActive("w1"); }));
  auto [ctx2, cancel2] = base::Context::Background().with_cancel();
  Started w;
  start(w, req("after"), ctx2);
  cancel2();
  ASSERT_TRUE(eventually([&] { return w.ended() == 1; }));
  EXPECT_TRUE(w.result().err && w.result().err->is(base::ErrCanceled));
  std::ofstream(flag) << "go\n";
  ASSERT_TRUE(eventually([&] { return !engine_->IdleTurnActive("w1"); }));
  auto next = run(req("next"));
  ASSERT_TRUE(next.ok()) << next.err->message();
  EXPECT_EQ(engine_->PidOf("w1"), pid);

  // An ended context: done before Start returns, nothing started.
  Started gone;
  // The first part already cancelled ctx. The count is checked without polling because done must
  // have run inside Start.
  start(gone, req("late"), ctx);
  EXPECT_EQ(gone.ended(), 1u);
  EXPECT_FALSE(wrote("late"));

  std::this_thread::sleep_for(50ms);  // anything still to come would come now
  // Looks at all three again after the pause: a second end would raise the count to 2, and output
  // after the end would set late.
  for (Started* t : {&s, &w, &gone}) {
    EXPECT_EQ(t->ended(), 1u);
    EXPECT_FALSE(t->late);
  }
}

TEST_F(PersistentStart, DoneMayCallStraightBackIntoTheDriver) {
  ASSERT_TRUE(run(req("hi")).ok());
  Started second;
  std::promise<void> closed;
  DoneFunc second_done = [&](RunResult rr) {
    second.end(std::move(rr));
    // Closing from inside done works because readStep runs such callbacks after letting go of its
    // lock and clearing its thread mark; stop_reading would otherwise leave the end to the step.
    engine_->Close("w1");
    closed.set_value();
  };
  Started first;
  engine_->Start(base::Context::Background(), req("first"), first.out(), [&](RunResult rr) {
    first.end(std::move(rr));
    (void)engine_->IdleTurnActive("w1");
    (void)engine_->Interrupt("w1");  // no turn runs: nothing to interrupt in the engine
    Request next = req("second");
    // Carries on the first turn's session; first.end() must have run before this, as result()
    // reads the stored end.
    next.SessionID = first.result().result.SessionID;
    engine_->Start(base::Context::Background(), next, second.out(), second_done);
  });
  // The bounded wait reports a deadlock as a failed check. The promise is set after Close returns,
  // so the pid below can be checked without polling.
  ASSERT_EQ(closed.get_future().wait_for(30s), std::future_status::ready) << "done deadlocked in the driver";
  ASSERT_TRUE(first.result().ok());
  auto rr = second.result();
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(rr.result.Summary, "echo: second");
  EXPECT_EQ(engine_->PidOf("w1"), 0);
  EXPECT_EQ(starts().size(), 1u) << "both turns went to the kept process";
}

TEST_F(PersistentStart, AKeptProcessFoundEndedSendsTheTurnToANewOne) {
  // The output stays open after the engine has exited, so its end is not seen yet.
  engine_->Stream.exit_drain = 1500ms;
  const std::string pidfile = dir_ + "/left.pid";
  ASSERT_TRUE(run(req("exit-after " + pidfile)).ok());
  ASSERT_TRUE(eventually([&] { return base::read_file(pidfile).has_value(); }));
  // The process stays in the table until its output counts as ended, here up to 1500 ms after its
  // exit is noticed, and the next turn is sent within that gap.
  int old = engine_->PidOf("w1");
  ASSERT_NE(old, 0) << "the end is not seen yet";

  auto rr = run(req("next"));
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(rr.result.Summary, "echo: next");
  EXPECT_NE(engine_->PidOf("w1"), old);
  EXPECT_EQ(starts().size(), 2u);
  // Two starts alone would also fit an end noticed before the turn was sent; the log line shows
  // that the turn itself met the ended process.
  EXPECT_NE(serverLog().find("the kept process had ended; starting a new one for this turn"), std::string::npos);
}

}  // namespace
}  // namespace zvt::executor
