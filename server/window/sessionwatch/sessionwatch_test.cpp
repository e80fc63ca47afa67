#include "server/window/sessionwatch/sessionwatch.hpp"

#include <fstream>

#include "server/window/record/events.hpp"
#include "server/window/turn/bg_fixture.hpp"
#include "server/window/turn/bgtail.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {
namespace {

const std::string kUser = R"({"type":"user","uuid":"u1","message":{"role":"user","content":"from the terminal"}})";
const std::string kAssistant =
    R"({"type":"assistant","uuid":"a1","message":{"id":"m1","role":"assistant","content":[{"type":"text","text":"hello there"}]}})";
const std::string kOther = R"({"type":"summary","summary":"x"})" "\n" R"({"type":"file-history-snapshot"})";

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

TEST(SessionGrowth, OnlyConversationRecordsCountAsTalk) {
  TempDir d;
  std::string p = d.file("s.jsonl");
  auto growth = [&](const std::string& engine, const std::string& before, const std::string& added) {
    testutil::writeText(p, before + added);
    return sessionGrowthIsTalk(engine, p, static_cast<int64_t>(before.size()),
                               static_cast<int64_t>(before.size() + added.size()));
  };
  EXPECT_TRUE(growth("claude", "{}\n", kUser + "\n"));
  EXPECT_TRUE(growth("claude-2", "{}\n", kOther + "\n" + kAssistant + "\n"));
  EXPECT_FALSE(growth("claude", "{}\n", kOther + "\n\n"));
  EXPECT_FALSE(growth("provider-x", "", R"({"no":"type"})" "\n"));
  EXPECT_TRUE(growth("claude", "{}\n", R"({"type":"summary"})" "\n" R"({"type":"assis)"));  // still being written
  EXPECT_TRUE(growth("claude", "", R"({"type":7})" "\n"));
  EXPECT_TRUE(growth("codex", "{}\n", kOther + "\n"));  // only Claude's records are told apart
  testutil::writeText(p, kOther + "\n");
  EXPECT_TRUE(sessionGrowthIsTalk("claude", p, -1, 10));               // first sight
  EXPECT_TRUE(sessionGrowthIsTalk("claude", p, 20, 10));               // shrank
  EXPECT_TRUE(sessionGrowthIsTalk("claude", p, 0, 5 * 1024 * 1024));  // too much to read, and short
  EXPECT_TRUE(sessionGrowthIsTalk("claude", d.file("missing"), 0, 10));
}

struct WatchFixture : BgFixture {
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  testutil::LogCapture log;
  WatchFixture() {
    auto& s = mirrorSettings();
    s.poll = 30ms;
    s.quiet = 400ms;
    s.handOver = 800ms;
    s.orphanQuiet = 400ms;
    testutil::writeText(sessionFile(), kUser + "\n");
    std::tie(ctx, cancel) = base::Context::Background().with_cancel();
  }
  ~WatchFixture() {
    cancel();
    mirrorSettings() = MirrorSettings{};
  }
  std::vector<std::string> states() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& f : frames)
      if (f.type == "windowState" || f.type == "history" || f.type == "bgTails")
        out.push_back(f.type == "windowState" ? f.state : f.type);
    return out;
  }
  bool logHas(const std::string& s) { return log.text().find(s) != std::string::npos; }
};

TEST(WatchWindow, TalkInTheFileMirrorsUntilItFallsQuiet) {
  WatchFixture f;
  StartWatchWindow(*f.m, f.ctx, "w1");
  std::this_thread::sleep_for(100ms);
  append(f.sessionFile(), kOther + "\n");  // no conversation: nothing
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(f.states().empty());
  EXPECT_EQ(getState(*f.w), "idle");

  append(f.sessionFile(), kAssistant + "\n");
  ASSERT_TRUE(waitFor([&] { return f.count("history") > 0; }));
  EXPECT_TRUE(isMirroring(*f.w));
  EXPECT_EQ(getState(*f.w), "running");
  bool seen = false;
  for (const auto& e : history(*f.w)) seen |= e.text == "hello there";
  EXPECT_TRUE(seen);

  ASSERT_TRUE(waitFor([&] { return f.states().size() >= 3; }));
  auto s = f.states();
  EXPECT_EQ(s[0], "running");
  EXPECT_EQ(s[1], "history");
  EXPECT_EQ(s[2], "idle");
  EXPECT_FALSE(isMirroring(*f.w));
}

TEST(WatchWindow, TheTailOfTheWindowsOwnTurnAndAnOwnTurnAreNotOutsideTalk) {
  WatchFixture f;
  StartWatchWindow(*f.m, f.ctx, "w1");
  std::this_thread::sleep_for(100ms);
  noteOwnTurnEnd(*f.w);
  append(f.sessionFile(), kAssistant + "\n");
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(tryBeginTurn(*f.w));
  append(f.sessionFile(), kUser + "\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(isMirroring(*f.w));
  EXPECT_EQ(f.count("history"), 0u);
  setLastTurnEnd(*f.w, "done");
  (void)finishAndNext(*f.w, false);
}

TEST(WatchWindow, EnginesWithoutASessionFileAreNotWatched) {
  WatchFixture f;
  {
    base::MutexLock l(f.w->mu);
    f.w->engine = "grok";
  }
  WatchWindow(*f.m, f.ctx, "w1");  // returns at once though the context runs on
  WatchWindow(*f.m, f.ctx, "nope");
  SUCCEED();
}

TEST(WatchWindow, ASessionGivenLaterIsFound) {
  WatchFixture f;
  {
    base::MutexLock l(f.w->mu);
    f.w->claudeSession.clear();
  }
  StartWatchWindow(*f.m, f.ctx, "w1");
  std::this_thread::sleep_for(100ms);
  {
    base::MutexLock l(f.w->mu);
    f.w->claudeSession = "s1";
  }
  std::this_thread::sleep_for(100ms);  // found within the first lookups
  append(f.sessionFile(), kAssistant + "\n");
  ASSERT_TRUE(waitFor([&] { return f.count("history") > 0; }));
}

TEST(WatchWindow, TailsGoOutAsBgTailsDuringAnOwnTurnAndInTheStateOtherwise) {
  WatchFixture f;
  TempDir root;
  auto savedRoots = bgTempRoots();
  bgTempRoots() = [&] { return std::vector<std::string>{root.path()}; };
  std::string tasks = root.path() + "/claude-0/-p/s1/tasks";
  std::filesystem::create_directories(tasks);
  testutil::writeText(tasks + "/t1.output", "compiling\n", 0600);
  f.setList({bgTask("t1", "build")});
  ASSERT_TRUE(tryBeginTurn(*f.w));
  StartWatchWindow(*f.m, f.ctx, "w1");
  ASSERT_TRUE(waitFor([&] { return f.count("bgTails") > 0; }));
  {
    std::lock_guard l(f.mu);
    for (const auto& fr : f.frames) {
      if (fr.type == "bgTails") {
        EXPECT_EQ(fr.bgTaskList.at(0).tail, "compiling");
      }
    }
  }
  (void)finishAndNext(*f.w, false);
  testutil::writeText(tasks + "/t1.output", "compiling\nlinking\n", 0600);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard l(f.mu);
    for (const auto& fr : f.frames)
      if (fr.type == "windowState" && !fr.bgTaskList.empty() && fr.bgTaskList[0].tail == "linking") return true;
    return false;
  }));
  f.cancel();
  bgTempRoots() = savedRoots;
}

TEST(OrphanMirror, AViewerLeavingSoonAfterTalkHandsTheMirrorOver) {
  WatchFixture f;
  StartWatchWindow(*f.m, f.ctx, "w1");
  std::this_thread::sleep_for(100ms);
  append(f.sessionFile(), kAssistant + "\n");
  ASSERT_TRUE(waitFor([&] { return isMirroring(*f.w); }));
  f.cancel();
  ASSERT_TRUE(waitFor([&] { return f.logHas("orphan mirror: no viewer left but w1 is still being written"); }));
  orphanMirror(*f.m, "w1", f.sessionFile(), 0);  // one per window: returns at once
  append(f.sessionFile(), kUser + "\n");          // growth keeps it going
  ASSERT_TRUE(waitFor([&] { return f.logHas("orphan mirror: w1 went quiet — transcript is complete and marked done"); }));
  EXPECT_EQ(getState(*f.w), "idle");
  auto s = f.states();
  std::erase(s, "history");
  EXPECT_EQ(s.back(), "idle");
}

TEST(OrphanMirror, AViewerLeavingLongAfterTalkEndsTheMirrorAtOnce) {
  WatchFixture f;
  mirrorSettings().quiet = 10s;  // the viewer's own quiet span does not end it first
  StartWatchWindow(*f.m, f.ctx, "w1");
  std::this_thread::sleep_for(100ms);
  append(f.sessionFile(), kAssistant + "\n");
  ASSERT_TRUE(waitFor([&] { return isMirroring(*f.w); }));
  std::this_thread::sleep_for(900ms);
  f.cancel();
  ASSERT_TRUE(waitFor([&] { return getState(*f.w) == "idle"; }));
  EXPECT_FALSE(f.logHas("orphan mirror"));
  base::MutexLock l(f.w->mu);
  EXPECT_EQ(f.w->turnStartMs, 0);
}

TEST(OrphanMirror, AnOwnTurnTakesTheWindowOver) {
  WatchFixture f;
  setMirror(*f.w, true);
  std::thread t([&] { orphanMirror(*f.m, "w1", f.sessionFile(), 0); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(tryBeginTurn(*f.w));
  t.join();
  EXPECT_EQ(getState(*f.w), "running");
  EXPECT_FALSE(isMirroring(*f.w));
  (void)finishAndNext(*f.w, false);
}

TEST(Sweeper, SendsAChangedHistoryOnceAndOnlyToAnIdleWindow) {
  WatchFixture f;
  const std::string path = f.sessionFile();
  EXPECT_FALSE(pushIfSessionChanged(*f.m, *f.w, path));  // first sight
  EXPECT_FALSE(pushIfSessionChanged(*f.m, *f.w, path));  // unchanged
  append(path, kAssistant + "\n");
  ASSERT_TRUE(pushIfSessionChanged(*f.m, *f.w, path));
  {
    std::lock_guard l(f.mu);
    EXPECT_TRUE(f.frames.back().SkipIfSent);
    EXPECT_EQ(f.frames.back().type, "history");
  }
  EXPECT_FALSE(pushIfSessionChanged(*f.m, *f.w, path));
  append(path, kOther + "\n");  // a new stamp, the same history
  EXPECT_FALSE(pushIfSessionChanged(*f.m, *f.w, path));

  // While the window runs only its signature is remembered; once idle the file is compared
  // again and the same history is not sent twice.
  setMirror(*f.w, true);
  append(path, R"({"type":"assistant","uuid":"a2","message":{"id":"m2","role":"assistant","content":[{"type":"text","text":"more"}]}})" "\n");
  auto t = readWindowTranscript(*f.m, *f.w);
  ASSERT_TRUE(seedEvents(*f.w, t.events));
  EXPECT_FALSE(pushIfSessionChanged(*f.m, *f.w, path));
  setMirror(*f.w, false);
  EXPECT_FALSE(pushIfSessionChanged(*f.m, *f.w, path));
  EXPECT_EQ(f.count("history"), 1u);
  EXPECT_FALSE(sessionStampOf(f.dir.path()));
  EXPECT_FALSE(sessionStampOf(""));

  // Without subscribers nothing is swept.
  f.sub.unsubscribe();
  append(path, kUser + "\n");
  EXPECT_FALSE(pushIfSessionChanged(*f.m, *f.w, path));
  f.sub = f.m->Subscribe([](const Outbound&) {});
}

}  // namespace
}  // namespace zvt::window
