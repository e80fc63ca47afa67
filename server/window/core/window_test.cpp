#include "server/window/core/window.hpp"

#include <gtest/gtest.h>

#include "server/window/core/services.hpp"
#include "server/window/core/store.hpp"
#include "server/window/git/run/gitrun.hpp"

namespace zvt::window {
namespace {

TEST(WindowPinned, RecordsOnlyRealChanges) {
  Window w("w1", "/tmp/w1", "");
  EXPECT_FALSE(w.info().pinned);                 // never set reads as false
  EXPECT_FALSE(w.pinnedRecorded().has_value());  // but is not recorded
  EXPECT_TRUE(w.setPinned(true, true));
  EXPECT_FALSE(w.setPinned(false, true));  // only-if-unset: already recorded
  EXPECT_TRUE(w.info().pinned);
  EXPECT_FALSE(w.setPinned(true, false));  // same value
  EXPECT_TRUE(w.setPinned(false, false));
  ASSERT_TRUE(w.pinnedRecorded().has_value());
  EXPECT_FALSE(*w.pinnedRecorded());
}

TEST(WindowOpts, ModelChangeAndPlanMode) {
  Window w("w1", "/tmp/w1", "");
  w.setOpts("opus", "high", "", "bypassPermissions");
  w.setActualModel("opus-4");
  {
    base::MutexLock l(w.mu);
    w.fb.primed = true;
    w.fb.scanPath = "/x.jsonl";
    w.fb.active = true;
    w.fb.strikes = 2;
  }
  w.setOpts("opus", "low", "", "bypassPermissions");  // same model keeps what the engine reported
  EXPECT_EQ(w.info().actualModel, "opus-4");

  w.setOpts("sonnet", "low", "", "plan");
  {
    base::MutexLock l(w.mu);
    EXPECT_EQ(w.actualModel, "");
    EXPECT_TRUE(w.fb.primed);
    EXPECT_EQ(w.fb.scanPath, "/x.jsonl");
    EXPECT_FALSE(w.fb.active);
    EXPECT_EQ(w.fb.strikes, 0);
  }
  EXPECT_EQ(w.prePlan(), "bypassPermissions");
  w.setOpts("sonnet", "low", "", "plan");  // entering again keeps the first saved mode
  EXPECT_EQ(w.prePlan(), "bypassPermissions");

  EXPECT_TRUE(w.leavePlanMode());
  EXPECT_EQ(w.opts().permMode, "bypassPermissions");
  EXPECT_EQ(w.prePlan(), "");
  EXPECT_FALSE(w.leavePlanMode());

  w.setOpts("", "", "", "");  // empty values are stored as they are
  EXPECT_EQ(w.opts().model, "");
}

TEST(WindowBgTasks, StaleCountHiddenUnlessRunning) {
  Time now = Clock::now();
  Window::clock() = [&] { return now; };
  Window w("w1", "/tmp/w1", "");
  {
    base::MutexLock l(w.mu);
    w.bgTasks = 2;
    w.bgTaskList = {{"t1", "build", 0, "", 0}, {"t2", "", 0, "", 0}};
    w.bgTails["t1"].text = "done.";
    w.bgTails["t1"].ms = 1700000000000;
    w.bgSetAt = now - std::chrono::seconds(61);
  }
  auto idle = w.info();
  EXPECT_EQ(idle.bgTasks, 0);
  EXPECT_TRUE(idle.bgTaskList.empty());
  EXPECT_EQ(w.bgTasksShown(), 0);

  {
    base::MutexLock l(w.mu);
    w.state = "running";
  }
  auto running = w.info();
  EXPECT_EQ(running.bgTasks, 2);
  ASSERT_EQ(running.bgTaskList.size(), 2u);
  EXPECT_EQ(running.bgTaskList[0].tail, "done.");
  EXPECT_EQ(running.bgTaskList[0].tailMs, 1700000000000);
  EXPECT_EQ(running.bgTaskList[1].tail, "");

  {
    base::MutexLock l(w.mu);
    w.state = "idle";
    w.bgSetAt = now - std::chrono::seconds(59);
  }
  EXPECT_EQ(w.bgTasksShown(), 2);
  Window::clock() = [] { return Clock::now(); };
}

TEST(WindowGroups, JoinAndLeaveRestoreTitleAndSupervision) {
  struct Case {
    const char* name;
    std::string renamedTo;  // title set while in the group; empty keeps the member title
    std::string expected;   // expectedTitle given to leaveGroup
    std::string wantTitle;
  } cases[] = {
      {"member title unchanged", "", "Member", "Solo"},
      {"no expectation restores", "Renamed", "", "Solo"},
      {"user rename while grouped stays", "Renamed", "Member", "Renamed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w("w1", "/tmp/w1", "");
    w.setTitle("Solo");
    w.setSupervise(true);
    ASSERT_TRUE(w.joinGroup("g1", "m1", "tester", "Member"));
    EXPECT_FALSE(w.joinGroup("g2", "m2", "", "Other"));  // already in a group
    EXPECT_FALSE(w.superviseOn());
    EXPECT_EQ(w.titleOf(), "Member");
    ASSERT_TRUE(w.soloBefore());
    EXPECT_EQ(*w.soloBefore(), (soloState{"Solo", true}));
    if (!c.renamedTo.empty()) w.setTitle(c.renamedTo);
    w.leaveGroup(c.expected);
    EXPECT_EQ(w.titleOf(), c.wantTitle);
    EXPECT_TRUE(w.superviseOn());
    EXPECT_EQ(w.groupOf(), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_FALSE(w.soloBefore());
  }
}

TEST(WindowSupervision, RulesReviewsAndCauses) {
  Window w("w1", "/tmp/w1", "");
  // Rules: sent once per engine session, also when the id arrives after the first send.
  EXPECT_TRUE(w.supRulesNeeded(""));
  EXPECT_FALSE(w.supRulesNeeded(""));
  EXPECT_FALSE(w.supRulesNeeded("A"));
  EXPECT_FALSE(w.supRulesNeeded("A"));
  EXPECT_TRUE(w.supRulesNeeded("B"));

  EXPECT_FALSE(w.supCauseRepeated("stall"));
  EXPECT_TRUE(w.supCauseRepeated("stall"));
  EXPECT_FALSE(w.supCauseRepeated(""));
  EXPECT_FALSE(w.supCauseRepeated(""));

  // Arming cancels a review in flight, outside the lock (the cancel calls back in).
  int cancelled = 0;
  w.setSupervise(true);
  int64_t gen = w.armGoal("ship it");
  EXPECT_EQ(w.goalState().mode, "goal");
  EXPECT_EQ(w.supState().lastDone, -1);
  EXPECT_TRUE(w.beginReview(gen, [&] {
    cancelled++;
    w.reviewLeave();
  }));
  EXPECT_FALSE(w.beginReview(gen - 1, [] {}));
  w.reviewEnter();
  int64_t gen2 = w.armGoal("again");
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(w.reviewing());
  EXPECT_FALSE(w.reviewStillWanted(gen));  // an older generation is void
  EXPECT_TRUE(w.reviewStillWanted(gen2));

  w.cancelReview();  // nothing stored: the generation stays
  EXPECT_EQ(w.goalState().gen, gen2);
  ASSERT_TRUE(w.beginReview(gen2, [&] { cancelled++; }));
  w.cancelReview();
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(w.goalState().gen, gen2 + 1);

  w.setSupervise(false);
  EXPECT_FALSE(w.supState().active);
}

TEST(WindowProcess, OneDevProcessAtATime) {
  Window w("w1", "/tmp/w1", "npm run dev");
  int stops = 0;
  EXPECT_TRUE(w.tryBeginProcess([&] {
    stops++;
    w.endProcess();  // the process's own end, called back from the cancel
  }));
  EXPECT_FALSE(w.tryBeginProcess([] {}));
  w.setPreviewURL("http://127.0.0.1:5173/");
  EXPECT_TRUE(w.info().running);
  w.stopProcess();
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(w.processRunning());
  EXPECT_EQ(w.getPreviewURL(), "");
  w.stopProcess();  // no cancel stored any more
  EXPECT_EQ(stops, 1);
}

TEST(WindowInfo, SummaryFields) {
  noteLastCommitUnix("/tmp/info-dir", 1700000123);
  Window w("w9", "/tmp/info-dir", "make run");
  {
    base::MutexLock l(w.mu);
    w.Title = "T";
    w.starting = "now";
    w.pending = {{"p1", "first", "", "c1"}, {"p2", "second", "", "c2"}};
    w.followUps = {{"f1", "shown", "prompt", "queued"}};
    w.qwait = quotaWaitState{"acct", 1700009999, "", 0};
    w.compactAtWan = 0;
    w.origin = "w1";
    w.groupID = "g";
    w.claudeSession = "s-1";
  }
  w.outSeq = 42;
  auto wi = w.info();
  EXPECT_EQ(wi.pending, (std::vector<std::string>{"now", "first", "second"}));
  ASSERT_EQ(wi.followUps.size(), 1u);
  EXPECT_EQ(wi.followUps[0].text, "shown");
  EXPECT_EQ(wi.quotaWaitUntil, 1700009999);
  EXPECT_EQ(wi.quotaWaitAccount, "acct");
  ASSERT_TRUE(wi.compactAtWan.has_value());  // present even when 0
  EXPECT_EQ(*wi.compactAtWan, 0);
  EXPECT_EQ(wi.lastFinalSeq, 42);
  EXPECT_EQ(wi.gitUnix, 1700000123);
  EXPECT_EQ(wi.runCmd, "make run");
  EXPECT_EQ(wi.session, "s-1");
  EXPECT_EQ(wi.origin, "w1");
  EXPECT_EQ(w.originOf(), "w1");
  EXPECT_EQ(Window("w2", "/", "").originOf(), "w2");
  // engine is always on the wire, even when empty.
  EXPECT_NE(protocol::to_json(wi).find("\"engine\":\"\""), std::string::npos);
}

TEST(WindowPins, RestoreKeepsTheLast32) {
  Window w("w1", "/tmp/w1", "");
  std::vector<pinnedEvent> pins(40);
  for (int i = 0; i < 40; ++i) pins[i].ev.text = "pin" + std::to_string(i);
  w.restorePins(pins);
  auto got = w.pinsSnapshot();
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got.front().ev.text, "pin8");
  EXPECT_EQ(got.back().ev.text, "pin39");
}

}  // namespace
}  // namespace zvt::window
