#include "server/window/turn/bgpoll.hpp"

#include "base/sched.hpp"
#include "base/timer.hpp"

#include "server/window/record/events.hpp"
#include "server/window/turn/bg_fixture.hpp"
#include "server/window/turn/turnhooks.hpp"

namespace zvt::window {
namespace {

const char* kPollPrompt =
    "[系统] 用 BashOutput 看一下当前所有后台任务的最新输出,一句话汇报进度:在跑什么、到哪一步了、有没有报错、完成了没。"
    "若都已完成就明确说完成。不要重复启动新任务。";

struct PollFixture : BgFixture {
  PollFixture() {
    bgPollSettings().period = 40ms;
    installBgPollHooks();
    setAutoPoll(true);
    engine->report = {bgTask("t1", "build")};
    setList(engine->report);
  }
  ~PollFixture() {
    setAutoPoll(false);
    waitFor([&] {
      base::MutexLock l(w->mu);
      return !w->bgPolling;
    });
    bgPollSettings() = BgPollSettings{};
    turnHooks().maybeStartBgPoll = nullptr;
  }
  void setAutoPoll(bool on) {
    base::MutexLock l(m->mu);
    m->supCfg.bgAutoPoll = on;
  }
  size_t turns() {
    std::lock_guard l(engine->mu);
    return engine->prompts.size();
  }
  bool polling() {
    base::MutexLock l(w->mu);
    return w->bgPolling;
  }
};

TEST(BgPoll, PollsTwelveTimesThenPausesWithANote) {
  PollFixture f;
  maybeStartBgPoll(*f.m, f.w);
  ASSERT_TRUE(waitFor([&] { return !f.polling(); }));
  waitRunLoops(*f.m);
  EXPECT_EQ(f.turns(), 12u);
  {
    std::lock_guard l(f.engine->mu);
    for (const auto& p : f.engine->prompts) EXPECT_EQ(p, kPollPrompt);
  }
  // Poll turns carry no command event of their own; the pause note closes the loop.
  int notes = 0;
  for (const auto& e : history(*f.w)) {
    EXPECT_NE(e.kind, "command");
    notes += e.text == "⏸ 已自动查询后台进度 12 次,先停自动查询;要继续可点「查进度」";
  }
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(f.count("turnDone"), 12u);
}

TEST(BgPoll, OneLoopPerWindowAndItEndsWhenItsReasonGoes) {
  PollFixture f;
  // Slow ticks: the loop is started, but no poll is due during the test.
  bgPollSettings().period = 10s;
  maybeStartBgPoll(*f.m, f.w);
  EXPECT_TRUE(f.polling());
  maybeStartBgPoll(*f.m, f.w);  // the slot is taken: no second loop
  f.setAutoPoll(false);
  bgPollSettings().period = 40ms;
  // The first loop keeps its long tick; a new loop after it would see the setting off.
  ASSERT_TRUE(waitFor([&] { return !f.polling(); }, 20s));
  EXPECT_EQ(f.turns(), 0u);

  f.setAutoPoll(true);
  f.setList({});
  maybeStartBgPoll(*f.m, f.w);  // nothing listed: nothing starts
  EXPECT_FALSE(f.polling());

  // An empty list ends a running loop at its next tick, without a note.
  f.setList({bgTask("t1")});
  f.engine->report = {};
  maybeStartBgPoll(*f.m, f.w);
  ASSERT_TRUE(waitFor([&] { return !f.polling(); }));
  waitRunLoops(*f.m);
  EXPECT_EQ(f.turns(), 1u);  // the poll turn's result emptied the list
  for (const auto& e : history(*f.w)) EXPECT_EQ(e.text.find("⏸ 已自动查询"), std::string::npos);
}

TEST(BgPoll, AHeldBackEngineIsNotPolled) {
  PollFixture f;
  turnHooks().providerTurnBlock = [](Manager&, Window&) { return std::string("blocked"); };
  maybeStartBgPoll(*f.m, f.w);
  EXPECT_FALSE(f.polling());
  turnHooks().providerTurnBlock = nullptr;
}

TEST(BgPoll, BusyTicksDoNotCount) {
  PollFixture f;
  {
    base::MutexLock l(f.w->mu);
    f.w->state = "running";  // an own turn that the poll must wait for
  }
  maybeStartBgPoll(*f.m, f.w);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.turns(), 0u);
  {
    base::MutexLock l(f.w->mu);
    f.w->state = "idle";
  }
  ASSERT_TRUE(waitFor([&] { return !f.polling(); }));
  EXPECT_EQ(f.turns(), 12u);
}

// Many windows whose loops wait for their next poll hold no thread, and the server's end
// stops the waits at once (the period is an hour: a wait that were not stopped would hang).
TEST(BgPoll, WaitingLoopsHoldNoThread) {
  constexpr int kWindows = 16;
  TempDir dir;
  testutil::writeText(dir.file("windows.json"), testutil::numberedWindows(kWindows, R"("dir":"/tmp","title":"T")"));
  auto engine = std::make_shared<BgEngine>();
  auto m = NewManager(engine, "", dir.path(), dir.file("windows.json"), base::Context::Background());
  {
    base::MutexLock l(m->mu);
    m->supCfg.bgAutoPoll = true;
  }
  bgPollSettings().period = std::chrono::hours(1);
  std::vector<std::shared_ptr<Window>> windows;
  for (int i = 1; i <= kWindows; ++i) {
    auto w = m->get("w" + std::to_string(i));
    ASSERT_TRUE(w);
    base::MutexLock l(w->mu);
    w->bgTasks = 1;
    w->bgTaskList = {bgTask("t1", "build")};
    windows.push_back(std::move(w));
  }
  // What every loop shares (the timers) runs before the count.
  (void)base::after_func(0ms, [] {});
  auto warm = base::Scheduler::shared().make([] {});
  warm.after(0ms);
  const int before = testutil::settledThreads();
  for (const auto& w : windows) maybeStartBgPoll(*m, w);
  for (const auto& w : windows) {
    base::MutexLock l(w->mu);
    EXPECT_TRUE(w->bgPolling);
  }
  EXPECT_LE(testutil::threadsSettleTo(before), before + 2) << "while " << kWindows << " loops wait";

  m.reset();
  bgPollSettings() = BgPollSettings{};
  for (const auto& w : windows) {
    base::MutexLock l(w->mu);
    EXPECT_FALSE(w->bgPolling);
  }
  std::lock_guard l(engine->mu);
  EXPECT_TRUE(engine->prompts.empty());
}

}  // namespace
}  // namespace zvt::window
