// The work-done report.
#include "server/window/turn/stop_fixture.hpp"

namespace zvt::window {
namespace {

// --- the work-done report ---

TEST(Work, TurnTotals) {
  ManualClock clock;
  Window w("w", "/tmp", "");
  executor::Result r;
  r.InputTokens = 10;
  r.OutputTokens = 3;
  r.DurationMs = 1234;
  beginWork(w, false);
  clock.advance(5s);
  auto t = endWorkTurn(w, 0, true, r);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->turns, 1);
  EXPECT_EQ(t->ms, 1234) << "one turn reports the engine's duration";
  EXPECT_TRUE(t->id.starts_with("w|"));

  beginWork(w, false);
  EXPECT_FALSE(endWorkTurn(w, 0, false, r)) << "a failed turn reports nothing";
  EXPECT_FALSE(w.work.open);

  beginWork(w, false);
  EXPECT_FALSE(endWorkTurn(w, 2, true, r)) << "background tasks keep it open";
  clock.advance(20s);
  beginWork(w, true);
  EXPECT_FALSE(w.work.selfStart) << "an open work keeps how it began";
  t = endWorkTurn(w, 0, true, r);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->turns, 2);
  EXPECT_EQ(t->ms, 20000) << "a longer work reports the wall time";
  EXPECT_EQ(t->in, 20);

  // A turn that ended without a begin starts its work its duration ago.
  r.SelfInitiated = true;
  clock.advance(1s);
  t = endWorkTurn(w, 0, true, r);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->selfStart);
  EXPECT_EQ(t->ms, 1234);
}

TEST(Work, QuietRecheckReportsOnce) {
  Fixture f;
  beginWork(*f.w, false);
  executor::Result r;
  r.InputTokens = 5;
  r.OutputTokens = 1;
  EXPECT_FALSE(endWorkTurn(*f.w, 1, true, r));
  BgTasksChanged(*f.m, "w1", {});
  scheduleWorkCheck(*f.m, f.w);  // a second check with the same generation
  ASSERT_TRUE(waitUntil([&] { return f.frames.count("selfTurnDone") == 1; }));
  f.m.reset();
  EXPECT_EQ(f.frames.count("selfTurnDone"), 1u);
  auto types = f.frames.types();
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
            (std::vector<std::string>{"history", "windowState", "selfTurnDone"}));
  auto done = f.frames.of("selfTurnDone")[0];
  ASSERT_TRUE(done.work.has_value());
  EXPECT_EQ(done.work->turns, 1);
  EXPECT_EQ(done.bgTasks, 0);
  EXPECT_TRUE(f.pinned("✅ 完成"));
  EXPECT_TRUE(f.logHas("reporting done (1 turns)"));
  EXPECT_TRUE(f.logHas("recheck found nothing to report (work still open=false"));
}

TEST(Work, OneReportForAnOwnTurnAndTheSelfStartedTurnsAfterIt) {
  Fixture f;
  BgTasksChanged(*f.m, "w1", {task("t1")});
  f.send("build it");
  f.engine().waitStarted(1);
  f.engine().finish();
  f.waitIdle();
  auto own = f.frames.of("turnDone");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_FALSE(own[0].work.has_value()) << "a background task keeps the work open";
  IdleTurnStart(*f.m, "w1");
  executor::Result r;
  r.SelfInitiated = true;
  r.OutputTokens = 2;
  idleTurnDone(*f.m, "claude", "w1", r);
  EXPECT_FALSE(f.frames.of("selfTurnDone").back().work.has_value());
  BgTasksChanged(*f.m, "w1", {});
  ASSERT_TRUE(waitUntil([&] { return f.frames.count("selfTurnDone") == 2; }));
  auto report = f.frames.of("selfTurnDone").back();
  ASSERT_TRUE(report.work.has_value());
  EXPECT_EQ(report.work->turns, 2);
  EXPECT_EQ(report.work->out, 5);
  EXPECT_FALSE(report.work->selfStart);
  EXPECT_TRUE(f.pinned("✅ 完成"));
  f.m.reset();
  EXPECT_EQ(f.frames.count("selfTurnDone"), 2u) << "reported once";
}

TEST(Work, RecheckStandsBack) {
  {
    Fixture f;  // a new turn in between voids the check
    beginWork(*f.w, false);
    BgTasksChanged(*f.m, "w1", {});
    beginWork(*f.w, false);
    f.m.reset();
    EXPECT_EQ(f.frames.count("selfTurnDone"), 0u);
    EXPECT_TRUE(f.logHas("new turn since=true"));
  }
  {
    Fixture f;  // the engine says it is still busy
    f.engine().idle = {false, true};
    beginWork(*f.w, false);
    BgTasksChanged(*f.m, "w1", {});
    f.m.reset();
    EXPECT_EQ(f.frames.count("selfTurnDone"), 0u);
    EXPECT_TRUE(f.logHas("the engine says it is still running"));
  }
  {
    Fixture f;  // no open work
    BgTasksChanged(*f.m, "w1", {});
    EXPECT_TRUE(f.logHas("no work is open — nothing to recheck"));
  }
}

}  // namespace
}  // namespace zvt::window
