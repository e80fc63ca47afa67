// Stops, interrupts and the hold of self-started turns.
#include "server/window/turn/stop_fixture.hpp"

namespace zvt::window {
namespace {

// --- stop of an own turn ---

TEST(Stop, EngineWithoutInterruptIsForceKilled) {
  auto plain = std::make_shared<PlainEngine>();
  Fixture f(plain);
  f.send("go");
  ASSERT_TRUE(waitUntil([&] { return plain->started.load(); }));
  Cancel(*f.m, "w1");
  f.waitIdle();
  EXPECT_TRUE(f.logHas("[stop] window=w1 — force-killing this turn"));
  EXPECT_EQ(turnEnd(*f.w), "cancelled");
  EXPECT_TRUE(f.pinned("⏹ 已取消"));
  EXPECT_FALSE(f.frames.of("turnDone").empty());
}

TEST(Stop, InterruptWithinGraceKillsNothing) {
  Fixture f;
  f.send("go");
  f.engine().waitStarted(1);
  Cancel(*f.m, "w1");
  f.waitIdle();
  f.m.reset();  // the grace timer has run by now
  EXPECT_EQ(f.engine().interrupts(), 1);
  EXPECT_TRUE(f.logHas("asked the engine to interrupt this turn; force-killing if it has not stopped within 150ms"));
  EXPECT_FALSE(f.logHas("force-killing this turn"));
  EXPECT_FALSE(f.logHas("interrupt had no effect"));
  EXPECT_EQ(turnEnd(*f.w), "cancelled");
  EXPECT_TRUE(f.pinned("⏹ 已取消"));
}

TEST(Stop, IgnoredInterruptIsForcedAfterGraceAndRepeatedTapIsLogged) {
  Fixture f;
  f.engine().obeys = false;
  f.send("go");
  f.engine().waitStarted(1);
  Cancel(*f.m, "w1");
  Cancel(*f.m, "w1");
  EXPECT_TRUE(f.logHas("[stop] window=w1 — this turn is already stopping (repeated tap), ignoring"));
  f.waitIdle();
  EXPECT_TRUE(f.logHas("[stop] window=w1 — interrupt had no effect after 150ms, force-killing"));
  EXPECT_EQ(f.engine().interrupts(), 1);
  EXPECT_EQ(turnEnd(*f.w), "cancelled");
}

TEST(Stop, LateGraceTimerLeavesTheNextTurnAlone) {
  Fixture f;
  f.engine().obeys = false;
  f.send("one");
  f.engine().waitStarted(1);
  Cancel(*f.m, "w1");
  f.engine().finish();  // the turn ends by itself before the grace runs out
  ASSERT_TRUE(waitUntil([&] { return f.frames.count("turnDone") == 1; }));
  f.send("two");
  f.engine().waitStarted(2);
  std::this_thread::sleep_for(stopSettings().grace * 2);
  EXPECT_EQ(getState(*f.w), "running") << "the new turn must survive the first stop's timer";
  EXPECT_FALSE(f.logHas("interrupt had no effect"));
  // A stop of the new turn is not a repeated tap.
  f.engine().obeys = true;
  Cancel(*f.m, "w1");
  ASSERT_TRUE(waitUntil([&] { return f.frames.count("turnDone") == 2; }));
  EXPECT_FALSE(f.logHas("repeated tap"));
}

TEST(Stop, OwnTurnWhileEngineRunsItsOwnTurnIsForcedWithoutInterrupt) {
  Fixture f;
  f.send("go");
  f.engine().waitStarted(1);
  f.engine().setIdleActive(true);
  Cancel(*f.m, "w1");
  f.waitIdle();
  EXPECT_EQ(f.engine().interrupts(), 0);
  EXPECT_TRUE(f.logHas("force-killing this turn"));
}

TEST(Stop, UnreadFollowUpsAreWithdrawnFirst) {
  Fixture f;
  f.engine().obeys = false;
  f.send("go", "c0");
  f.engine().waitStarted(1);
  f.send("more", "c1", true);
  f.send("again", "c2", true);
  FollowUpState(*f.m, "w1", "c2", "queued");
  ASSERT_EQ(f.w->info().followUps.size(), 2u);
  Cancel(*f.m, "w1");
  auto fus = f.w->info().followUps;
  ASSERT_EQ(fus.size(), 2u);
  EXPECT_EQ(fus[0].state, "cancelling");
  EXPECT_EQ(fus[1].state, "cancelling");
  EXPECT_TRUE(f.logHas("withdrew 2 follow-up(s)"));
  auto calls = f.engine().calls();
  EXPECT_EQ(calls, (std::vector<std::string>{"submit c1", "submit c2", "cancel c1", "cancel c2"}));
  // The turn ends before the engine confirms: both are dropped, none requeued.
  FollowUpState(*f.m, "w1", "c1", "lost");
  FollowUpState(*f.m, "w1", "c2", "lost");
  f.waitIdle();
  EXPECT_TRUE(f.w->info().pending.empty());
  EXPECT_EQ(f.engine().calls().size(), 4u);
}

TEST(Stop, FollowUpTheEngineCannotWithdrawIsDroppedAtOnce) {
  Fixture f;
  f.send("go", "c0");
  f.engine().waitStarted(1);
  f.send("more", "c1", true);
  f.engine().fuOk = false;
  Cancel(*f.m, "w1");
  EXPECT_TRUE(f.w->info().followUps.empty());
  f.waitIdle();
}

TEST(Stop, AGroupsStopEndsATurnWhoseEngineIgnoresTheInterrupt) {
  Fixture f;
  f.engine().obeys = false;
  f.send("go");
  f.engine().waitStarted(1);
  StopTurn(*f.m, "w1");
  StopTurn(*f.m, "w1");  // once stopping, again is nothing
  f.waitIdle();
  EXPECT_TRUE(f.logHas("[stop] window=w1 — interrupt had no effect after 150ms, force-killing"));
  EXPECT_EQ(f.engine().interrupts(), 1);
  EXPECT_EQ(turnEnd(*f.w), "cancelled");
  StopTurn(*f.m, "w1");  // nothing running: nothing asked
  StopTurn(*f.m, "nope");
  EXPECT_EQ(f.engine().interrupts(), 1);
}

TEST(Interrupt, SoftInterruptOnlyAsksOrForces) {
  {
    Fixture f;  // nothing running: nothing at all
    Interrupt(*f.m, "w1");
    Interrupt(*f.m, "nope");
    EXPECT_EQ(f.engine().interrupts(), 0);
  }
  {
    Fixture f;  // a mirrored turn without cancel operation is left alone
    f.engine().interruptible = false;
    ASSERT_TRUE(beginIdleMirror(*f.w));
    Interrupt(*f.m, "w1");
    EXPECT_EQ(getState(*f.w), "running");
    endIdleMirror(*f.w);
  }
  {
    Fixture f;  // an engine that cannot interrupt: the turn's cancel operation runs
    f.engine().interruptible = false;
    f.send("go");
    f.engine().waitStarted(1);
    Interrupt(*f.m, "w1");
    f.waitIdle();
    EXPECT_EQ(turnEnd(*f.w), "cancelled");
    EXPECT_FALSE(f.logHas("[stop]")) << "a soft interrupt keeps no stop record and logs nothing";
    EXPECT_EQ(f.w->hold.at, Time{});
  }
}

// A stop that lands after the turn has begun but before its cancel is stored (the engine
// has not been given the message yet, so it has nothing to interrupt) ends that turn when it
// starts; one that lands after a turn has wound down leaves the next turn alone.
TEST(Interrupt, AStopBeforeTheTurnsCancelIsKeptForThatTurnOnly) {
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "Cancel" : "Interrupt");
    Fixture f;
    f.engine().interruptible = false;
    ASSERT_TRUE(tryBeginTurn(*f.w));
    if (hard) {
      Cancel(*f.m, "w1");
    } else {
      Interrupt(*f.m, "w1");
    }
    startRunLoop(*f.m, f.w, "go");
    f.waitIdle();
    EXPECT_EQ(turnEnd(*f.w), "cancelled");
    EXPECT_TRUE(f.logHas("[stop] window=w1 — stopped before the turn had begun"));

    // The last turn's cancel is gone and the window still reads running: nothing is kept.
    ASSERT_TRUE(tryBeginTurn(*f.w));
    setCancel(*f.w, [] {});
    setCancel(*f.w, nullptr);
    EXPECT_FALSE(noteEarlyStop(*f.w));
    ASSERT_TRUE(finishAndNext(*f.w, false) == std::nullopt);
  }
}

// --- the stop hold ---

TEST(StopHold, SelfStartedTurnsAfterAStop) {
  struct Case {
    const char* name;
    std::chrono::milliseconds after;
    bool held;
  };
  for (const Case& c : {Case{"9 s after", 9s, true}, Case{"exactly 10 s", 10s, true}, Case{"11 s after", 11s, false}}) {
    ManualClock clock;
    Window w("w", "/tmp", "");
    EXPECT_FALSE(beginHoldIfStopped(w)) << "no stop yet";
    noteUserStop(w);
    clock.advance(c.after);
    EXPECT_EQ(beginHoldIfStopped(w), c.held) << c.name;
    EXPECT_EQ(isHolding(w), c.held) << c.name;
  }
}

TEST(StopHold, BackgroundTaskEndRestartsTheWindow) {
  ManualClock clock;
  Window w("w", "/tmp", "");
  {
    base::MutexLock l(w.mu);
    w.bgLive = true;
    w.bgTaskList = {task("t1"), task("t2"), task("")};
  }
  noteUserStop(w);
  EXPECT_EQ(w.hold.bg, (std::set<std::string>{"t1", "t2"}));
  clock.advance(30s);
  noteBgForStop(w, {task("t2"), task("t9")});
  EXPECT_EQ(w.hold.bg, (std::set<std::string>{"t2"}));
  clock.advance(5s);
  EXPECT_TRUE(beginHoldIfStopped(w));
  takeHolding(w);
  clock.advance(10s);
  EXPECT_FALSE(beginHoldIfStopped(w)) << "15 s after the task ended";

  // The next own turn lifts the record but leaves a hold in flight held.
  noteUserStop(w);
  EXPECT_TRUE(beginHoldIfStopped(w));
  liftUserStop(w);
  EXPECT_TRUE(isHolding(w));
  EXPECT_EQ(w.hold.at, Time{});
  EXPECT_TRUE(w.hold.bg.empty());
  EXPECT_FALSE(beginHoldIfStopped(w));
}

TEST(StopHold, StopWithNothingRunningHoldsTheNextSelfStartedTurn) {
  Fixture f;
  Cancel(*f.m, "w1");
  EXPECT_TRUE(f.logHas("[stop] window=w1 state=idle — no turn to stop"));
  f.engine().setIdleActive(true);
  IdleTurnStart(*f.m, "w1");
  ASSERT_TRUE(waitUntil([&] { return f.engine().interrupts() == 1; }));
  EXPECT_EQ(getState(*f.w), "idle");
  EXPECT_TRUE(f.frames.types().empty()) << "a held turn is never shown";
  EXPECT_TRUE(waitUntil([&] { return f.logHas("a background task woke the engine"); }));
  // The engine does not stop it: after the grace the process is closed.
  ASSERT_TRUE(waitUntil([&] { return !f.engine().closed().empty(); }));
  EXPECT_TRUE(f.logHas("held self-started turn: interrupt had no effect after 150ms, closing the process"));
  EXPECT_FALSE(isHolding(*f.w));
  // Its end then takes the ordinary way: nothing shown, since the hold was taken by the close.
}

TEST(StopHold, HeldTurnThatEndsOnlyLogs) {
  Fixture f;
  Cancel(*f.m, "w1");
  f.engine().setIdleActive(true);
  IdleTurnStart(*f.m, "w1");
  ASSERT_TRUE(waitUntil([&] { return f.engine().interrupts() == 1; }));
  executor::Result r;
  r.SelfInitiated = true;
  f.engine().setIdleActive(false);
  idleTurnDone(*f.m, "claude", "w1", r);
  EXPECT_TRUE(f.logHas("the self-started turn held back after the user's stop has ended (interrupted)"));
  EXPECT_TRUE(f.frames.types().empty());
  EXPECT_FALSE(f.w->work.open);
  f.m.reset();
  EXPECT_TRUE(f.engine().closed().empty()) << "the timer saw the hold was over";
}

TEST(StopHold, HeldAt9sShownAt11s) {
  for (auto [after, held] : {std::pair{9s, true}, std::pair{11s, false}}) {
    Fixture f;
    ManualClock clock;
    Cancel(*f.m, "w1");
    clock.advance(after);
    f.engine().setIdleActive(true);
    IdleTurnStart(*f.m, "w1");
    if (held) {
      EXPECT_EQ(getState(*f.w), "idle");
      EXPECT_TRUE(waitUntil([&] { return f.engine().interrupts() == 1; }));
      f.engine().setIdleActive(false);
      idleTurnDone(*f.m, "claude", "w1", executor::Result{});
      EXPECT_EQ(f.frames.count("selfTurnDone"), 0u);
    } else {
      EXPECT_EQ(getState(*f.w), "running");
      EXPECT_EQ(f.engine().interrupts(), 0);
      f.engine().setIdleActive(false);
      idleTurnDone(*f.m, "claude", "w1", executor::Result{});
      EXPECT_EQ(f.frames.count("selfTurnDone"), 1u);
    }
  }
}

// --- stop of a self-started turn ---

TEST(StopIdle, EngineStopsIt) {
  Fixture f;
  f.engine().setIdleActive(true);
  IdleTurnStart(*f.m, "w1");
  ASSERT_EQ(getState(*f.w), "running");
  Cancel(*f.m, "w1");
  EXPECT_TRUE(f.logHas("self-started turn: asked the engine to interrupt; closing the process if it has not stopped "
                       "within 150ms"));
  f.frames.clear();
  f.engine().setIdleActive(false);
  executor::Result r;
  r.SelfInitiated = true;
  idleTurnDone(*f.m, "claude", "w1", r);
  EXPECT_TRUE(f.logHas("self-started turn stopped"));
  EXPECT_TRUE(f.logHas("after stop was tapped (engine interrupt)"));
  EXPECT_EQ(turnEnd(*f.w), "cancelled");
  EXPECT_TRUE(f.pinned("⏹ 已取消"));
  EXPECT_EQ(f.frames.types(), (std::vector<std::string>{"history", "windowState"}));
  EXPECT_EQ(getState(*f.w), "idle");
}

TEST(StopIdle, ProcessClosedWhenItDoesNotStop) {
  Fixture f;
  f.engine().obeys = false;
  f.engine().setIdleActive(true);
  IdleTurnStart(*f.m, "w1");
  f.frames.clear();
  Cancel(*f.m, "w1");
  ASSERT_TRUE(waitUntil([&] { return !f.engine().closed().empty(); }));
  ASSERT_TRUE(waitUntil([&] { return f.frames.count("windowState") == 1; }));
  EXPECT_TRUE(f.logHas("self-started turn: interrupt had no effect after 150ms, closing the process"));
  EXPECT_TRUE(f.logHas("after stop was tapped (process closed)"));
  EXPECT_EQ(turnEnd(*f.w), "cancelled");
  EXPECT_TRUE(f.pinned("⏹ 已取消"));
  EXPECT_EQ(getState(*f.w), "idle");
}

TEST(StopIdle, EngineWithoutInterruptClosesAtOnce) {
  Fixture f;
  f.engine().interruptible = false;
  f.engine().setIdleActive(true);
  IdleTurnStart(*f.m, "w1");
  Cancel(*f.m, "w1");
  EXPECT_EQ(f.engine().closed(), (std::vector<std::string>{"w1"}));
  EXPECT_EQ(turnEnd(*f.w), "cancelled");
}

}  // namespace
}  // namespace zvt::window
