/*
 * Checks the turn state and queue functions on bare Window objects, without a manager or an
 * engine. Tests that depend on elapsed time replace the window clock with FakeClock and move it by
 * hand. The cases cover mirrors against own turns, how a turn's end treats the queue, saving and
 * restoring, dispatch ids, the duplicate guard and the turn number.
 */
#include "server/window/turn/turnstate.hpp"

#include <gtest/gtest.h>

namespace zvt::window {
namespace {

using namespace std::chrono_literals;

// Moves the window clock by hand for the duration of a test.
struct FakeClock {
  // Starts 50 years after the epoch because a zero Time means "not set" in the window's fields.
  Time now = Time{} + std::chrono::hours(24 * 365 * 50);
  std::function<Time()> saved;
  FakeClock() {
    saved = Window::clock();
    // The lambda reads now through this, so the object must stay in place until the destructor
    // restores the saved clock.
    Window::clock() = [this] { return now; };
  }
  ~FakeClock() { Window::clock() = saved; }
};

// Builds a message whose prompt differs from its display text and whose command id is empty.
pendingMsg msg(const std::string& d, const std::string& dispatch = "") { return {"p:" + d, d, dispatch, ""}; }

TEST(TurnState, BeginTakesOverAMirrorButNeverAnOwnTurn) {
  FakeClock clk;
  Window w("w", "/d", "");
  ASSERT_TRUE(beginIdleMirror(w));
  EXPECT_TRUE(isMirroring(w));
  EXPECT_FALSE(w.realTurnRunning());
  ASSERT_TRUE(tryBeginTurn(w));
  EXPECT_FALSE(isMirroring(w));
  EXPECT_TRUE(w.realTurnRunning());
  int64_t started = w.turnStartMs;
  EXPECT_GT(started, 0);
  clk.now += 1s;
  // A second begin is refused and must leave the start time of the running turn alone.
  EXPECT_FALSE(tryBeginTurn(w));
  EXPECT_EQ(w.turnStartMs, started);
  EXPECT_FALSE(beginIdleMirror(w));
  EXPECT_FALSE(takePendingIfIdle(w));
}

TEST(TurnState, ErrorWindowMirrorKeepsItsLastEnd) {
  Window w("w", "/d", "");
  ASSERT_TRUE(tryBeginTurn(w));
  setLastTurnEnd(w, "error");
  EXPECT_FALSE(finishAndNext(w, true));
  EXPECT_EQ(getState(w), "error");
  // Unlike tryBeginTurn, starting a mirror does not clear the last turn end, so the error stays
  // visible.
  ASSERT_TRUE(beginIdleMirror(w));
  EXPECT_EQ(turnEnd(w), "error");
  enqueueMsg(w, msg("a"));
  EXPECT_FALSE(takePendingIfIdle(w)) << "a mirroring window is running";
  EXPECT_TRUE(endIdleMirror(w));
  // The second call finds no mirror and returns false, which lets callers act on the end just
  // once.
  EXPECT_FALSE(endIdleMirror(w));
  EXPECT_TRUE(inOwnTail(w));
}

TEST(TurnState, FinishAndNext) {
  {
    SCOPED_TRACE("failed with three queued: paused in order");
    Window w("w", "/d", "");
    ASSERT_TRUE(tryBeginTurn(w));
    setInflightMsg(w, msg("now"));
    for (auto d : {"a", "b", "c"}) enqueueMsg(w, msg(d));
    // The failure empties the in-flight slot but leaves a, b and c queued, so the snapshot holds
    // exactly those three and none is marked as in flight.
    EXPECT_FALSE(finishAndNext(w, true));
    EXPECT_EQ(getState(w), "error");
    EXPECT_EQ(w.inflight, pendingMsg{});
    EXPECT_EQ(w.turnStartMs, 0);
    auto snap = pendingSnapshot(w);
    ASSERT_EQ(snap.size(), 3u);
    EXPECT_EQ(snap[0].display, "a");
    EXPECT_EQ(snap[2].display, "c");
    EXPECT_FALSE(snap[0].inflight);
  }
  {
    SCOPED_TRACE("done with two queued: the first becomes in flight and starting");
    Window w("w", "/d", "");
    ASSERT_TRUE(tryBeginTurn(w));
    setInflightMsg(w, msg("now", "d0"));
    enqueueMsg(w, msg("a"));
    enqueueMsg(w, msg("b"));
    auto next = finishAndNext(w, false);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->display, "a");
    EXPECT_EQ(w.inflight.display, "a");
    // The list shown to clients puts the starting message before the queue: a is starting and only
    // b is still queued. After clearStarting, b alone is left.
    EXPECT_EQ(w.info().pending, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(getState(w), "running");
    EXPECT_EQ(turnEnd(w), "");
    // The finished message's id d0 is still held through endingDispatch, although a is now in
    // flight.
    EXPECT_TRUE(holdsDispatch(w, "d0"));
    w.clearEndingDispatch();
    EXPECT_FALSE(holdsDispatch(w, "d0"));
    clearStarting(w);
    EXPECT_EQ(w.info().pending, (std::vector<std::string>{"b"}));
  }
}

TEST(TurnState, SnapshotPutsTheMessageInFlightFirstAndMarksIt) {
  Window w("w", "/d", "");
  ASSERT_TRUE(tryBeginTurn(w));
  setInflightMsg(w, msg("now"));
  enqueueMsg(w, msg("later"));
  auto snap = pendingSnapshot(w);
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].display, "now");
  EXPECT_TRUE(snap[0].inflight);
  EXPECT_FALSE(snap[1].inflight);

  Window back("w", "/d", "");
  restorePending(back, snap);
  // Restoring fills the queue only; it does not set the window running again.
  EXPECT_EQ(getState(back), "idle");
  EXPECT_TRUE(takeFrontWasInflight(back));
  // The first call cleared the mark, so it cannot be used for a later front message.
  EXPECT_FALSE(takeFrontWasInflight(back));
  EXPECT_EQ(takeNextPending(back)->display, "now");
}

TEST(TurnState, DispatchedMessagesLeaveTheQueue) {
  Window w("w", "/d", "");
  for (auto m : {msg("A"), msg("x", "d1"), msg("B"), msg("y", "d2")}) enqueueMsg(w, m);
  EXPECT_TRUE(pendingHasDispatch(w));
  // The plain messages A and B stay in order, while the ids come back in the order in which they
  // were queued.
  EXPECT_EQ(dropDispatched(w), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(w.info().pending, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(holdsDispatch(w, ""));
}

TEST(TurnState, DuplicateGuard) {
  FakeClock clk;
  const std::string short19 = "nineteen characters";  // 19 code points
  const std::string long20 = "twenty characters!!!";
  // The texts are plain ASCII, so size() equals the code point count, and they lie on either side
  // of the 20 limit.
  ASSERT_EQ(short19.size(), 19u);
  ASSERT_EQ(long20.size(), 20u);
  Window w("w", "/d", "");
  noteCommand(w, short19, "");
  // At 19 code points the text alone is too short to count, and there is no id to compare.
  EXPECT_FALSE(isDuplicateCommand(w, short19, ""));
  noteCommand(w, long20, "");
  clk.now += 1min;
  EXPECT_TRUE(isDuplicateCommand(w, long20, ""));
  // The clock now stands 30 minutes after the command. The guard skips only entries older than
  // that, so one minute more is needed to expire it.
  clk.now += 29min;
  EXPECT_TRUE(isDuplicateCommand(w, long20, "")) << "exactly 30 minutes still counts";
  clk.now += 1min;
  EXPECT_FALSE(isDuplicateCommand(w, long20, ""));

  Window ids("w", "/d", "");
  noteCommand(ids, long20, "c1");
  EXPECT_FALSE(isDuplicateCommand(ids, long20, "c2")) << "different ids, same long text";
  EXPECT_TRUE(isDuplicateCommand(ids, "other", "c1")) << "same id, different text";
  EXPECT_TRUE(isDuplicateCommand(ids, long20, "")) << "no id: the text decides";

  Window many("w", "/d", "");
  // Seventeen commands go into a list of 16, so number 0 is dropped and number 1 becomes the
  // oldest. Each text is over 20 characters, so the text check applies.
  for (int i = 0; i < 17; ++i) noteCommand(many, "message number " + std::to_string(i) + " is long", "");
  EXPECT_FALSE(isDuplicateCommand(many, "message number 0 is long", ""));
  EXPECT_TRUE(isDuplicateCommand(many, "message number 1 is long", ""));
}

TEST(TurnState, CancelAdvancesTheTurnNumberOnlyWhenInstalled) {
  Window w("w", "/d", "");
  setCancel(w, [] {});
  EXPECT_EQ(peekCancel(w).second, 1u);
  // Removing the cancel empties the function but leaves the number at 1.
  setCancel(w, nullptr);
  EXPECT_FALSE(peekCancel(w).first);
  EXPECT_EQ(peekCancel(w).second, 1u);
}

}  // namespace
}  // namespace zvt::window
