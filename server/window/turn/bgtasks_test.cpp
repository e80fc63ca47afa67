#include "server/window/turn/bgtasks.hpp"

#include "server/window/record/events.hpp"
#include "server/window/turn/bg_fixture.hpp"

namespace zvt::window {
namespace {

// A session line that reports the end of a task at the given time.
std::string endLine(const std::string& id, const std::string& ts) {
  return R"({"type":"user","timestamp":")" + ts + R"(","message":{"role":"user","content":"<task-notification><task-id>)" +
         id + R"(</task-id><status>completed</status></task-notification>"}})";
}

constexpr int64_t kT0 = 1767323045000;  // 2026-01-02T03:04:05.000Z

TEST(BgReconcile, TaskEndsWhenItsMarkerIsNotOlderThanItsStart) {
  struct Case {
    std::string name, text, id;
    int64_t start;
    bool ended;
  };
  const std::string early = endLine("t1", "2026-01-02T03:04:03.000Z");  // 2 s before
  const std::string late = endLine("t1", "2026-01-02T03:04:04.500Z");   // 500 ms before
  const std::vector<Case> cases = {
      {"within the tolerance", late, "t1", kT0, true},
      {"two seconds before the start", early, "t1", kT0, false},
      {"a later occurrence qualifies", early + "\n" + late, "t1", kT0, true},
      {"no start time ends at the first marker", early, "t1", 0, true},
      {"a line without a timestamp", "<task-id>t1</task-id>", "t1", kT0, true},
      {"another task's marker", late, "t2", kT0, false},
      {"an id that is a prefix of another", endLine("t10", "2026-01-02T03:04:06Z"), "t1", kT0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(taskEndedSince(c.text, c.id, c.start), c.ended) << c.name;

  std::string text = "{\"a\":1}\n" + late;
  auto ts = lineTimestamp(text, text.find("<task-id>"));
  ASSERT_TRUE(ts);
  EXPECT_EQ(*ts, kT0 - 500);
  EXPECT_FALSE(lineTimestamp("{\"timestamp\":\"yesterday\"} <task-id>", 24));
}

TEST(BgReconcile, ClockText) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {59'999, "0:59"}, {245'000, "4:05"}, {3'599'999, "59:59"}, {3'600'000, "1:00:00"}, {3'723'000, "1:02:03"},
      {-5, "0:00"}};
  for (const auto& [ms, want] : cases) EXPECT_EQ(bgClockMs(ms), want) << ms;
}

TEST(BgReconcile, FinishedTasksLeaveTheListWithOneStatusEventEach) {
  BgFixture f;
  const int64_t start = nowMs() - 65'000;
  f.setList({bgTask("t1", "npm run build", start), bgTask("t2", "", 0), bgTask("t3", "watch", start)});
  testutil::writeText(f.sessionFile(), R"({"type":"user","message":{"role":"user","content":"hi"}})" "\n" +
                                           endLine("t2", "2026-01-02T03:04:05Z") + "\n" +
                                           endLine("t1", "2099-01-01T00:00:00Z") + "\n");
  ASSERT_TRUE(reconcileBgTasks(*f.m, *f.w));
  auto left = f.list();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "t3");
  EXPECT_EQ(f.w->bgTasksShown(), 1);

  std::vector<std::string> notes;
  for (const auto& e : history(*f.w))
    if (e.kind == "status") notes.push_back(e.text);
  ASSERT_EQ(notes.size(), 2u);
  // In the list's order; a task without a start time shows no duration.
  EXPECT_EQ(notes[0], "✅ 后台任务完成:npm run build · 用时 1:05(从会话文件核对,完成时刻略有滞后)");
  EXPECT_EQ(notes[1], "✅ 后台任务完成:t2(从会话文件核对,完成时刻略有滞后)");

  // Nothing more to drop: unchanged.
  EXPECT_FALSE(reconcileBgTasks(*f.m, *f.w));
}

TEST(BgReconcile, NoFileOrNothingFinishedChangesNothing) {
  BgFixture f;
  f.setList({bgTask("t1", "x", nowMs())});
  EXPECT_FALSE(reconcileBgTasks(*f.m, *f.w));  // no session file yet
  testutil::writeText(f.sessionFile(), endLine("t9", "2099-01-01T00:00:00Z") + "\n");
  EXPECT_FALSE(reconcileBgTasks(*f.m, *f.w));
  EXPECT_EQ(f.list().size(), 1u);
}

TEST(BgReconcile, AListThatChangedWhileTheFileWasReadIsKept) {
  BgFixture f;
  std::vector<BgTask> read = {bgTask("t1"), bgTask("t2")};
  f.setList(read);
  // A live report arrives between the read and the store.
  setBgTasksLive(*f.w, {bgTask("t2"), bgTask("t4")});
  EXPECT_FALSE(replaceBgTasksIf(*f.w, 2, read, {bgTask("t2")}));
  auto now = f.list();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1].id, "t4");
  // Unchanged since the read: stored.
  EXPECT_TRUE(replaceBgTasksIf(*f.w, 2, now, {bgTask("t4")}));
  EXPECT_EQ(f.list().size(), 1u);
}

TEST(BgExpiry, AnIdleListExpiresAfterAMinuteUnlessLivePolledOrRunning) {
  ManualClock clock;
  BgFixture f;
  setBgTasks(*f.w, 1, {bgTask("t1")});
  clock.advance(60s);
  EXPECT_FALSE(expireIdleBgTasksIfDue(*f.w));  // exactly 60 s is not more than 60 s
  clock.advance(1ms);
  {
    base::MutexLock l(f.w->mu);
    f.w->state = "running";
    f.w->mirroring = true;
  }
  EXPECT_FALSE(expireIdleBgTasksIfDue(*f.w));
  setMirror(*f.w, false);
  ASSERT_TRUE(f.w->beginBgPoll());
  EXPECT_FALSE(expireIdleBgTasksIfDue(*f.w));
  f.w->endBgPoll();
  EXPECT_TRUE(expireIdleBgTasksIfDue(*f.w));
  EXPECT_TRUE(f.list().empty());
  EXPECT_FALSE(expireIdleBgTasksIfDue(*f.w));

  setBgTasksLive(*f.w, {bgTask("t2")});
  clock.advance(10min);
  EXPECT_FALSE(expireIdleBgTasksIfDue(*f.w));  // a live list ends only with the engine's report
  EXPECT_EQ(f.list().size(), 1u);
}

TEST(BgStop, RefusalAnswersTheErrorAndEmptyIdsAreIgnored) {
  BgFixture f;
  StopBgTask(*f.m, f.reply, "w1", "");
  EXPECT_TRUE(f.engine->stops.empty());
  StopBgTask(*f.m, f.reply, "w1", "t1");
  EXPECT_EQ(f.engine->stops, std::vector<std::string>{"w1/t1"});
  EXPECT_TRUE(f.takeReplies().empty());  // the end arrives later as a live report

  f.engine->stopErr = true;
  StopBgTask(*f.m, f.reply, "w1", "t1");
  auto r = f.takeReplies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, "error");
  EXPECT_EQ(r[0].windowId, "w1");
  EXPECT_TRUE(r[0].reqId.empty());
  EXPECT_EQ(r[0].MsgKey, "停不了这个后台任务:它所在的 Claude 进程已经不在了");

  // An engine that cannot stop tasks answers nothing.
  struct Plain : Executor {
    executor::RunResult Run(const base::Context&, const executor::Request&, const executor::OutputFunc&) override {
      return {};
    }
  };
  auto plain = NewManager(std::make_shared<Plain>(), "", f.dir.path(), f.dir.file("windows.json"),
                          base::Context::Background());
  StopBgTask(*plain, f.reply, "w1", "t1");
  EXPECT_TRUE(f.takeReplies().empty());
}

// The turn hands the engine only the tasks the session file does not show as finished.
TEST(BgSeed, TheTurnSeedsTheReconciledList) {
  BgFixture f;
  f.setList({bgTask("t1", "a", nowMs()), bgTask("t2", "b", nowMs())});
  testutil::writeText(f.sessionFile(), endLine("t1", "2099-01-01T00:00:00Z") + "\n");
  struct Seen : BgEngine {
    std::vector<BgTask> seed;
    executor::RunResult Run(const base::Context& c, const executor::Request& req, const executor::OutputFunc& out) override {
      seed = req.BgSeed;
      return BgEngine::Run(c, req, out);
    }
  };
  auto seen = std::make_shared<Seen>();
  auto m = NewManager(seen, "", f.dir.path(), f.dir.file("windows.json"), base::Context::Background());
  auto w = m->get("w1");
  {
    base::MutexLock l(w->mu);
    w->bgTasks = 2;
    w->bgTaskList = f.list();
  }
  ASSERT_TRUE(tryBeginTurn(*w));
  (void)runTurnOnce(*m, w, "go");
  ASSERT_EQ(seen->seed.size(), 1u);
  EXPECT_EQ(seen->seed[0].id, "t2");
  waitRunLoops(*m);  // the turn's workflow watcher
  w.reset();
  m.reset();
}

}  // namespace
}  // namespace zvt::window
