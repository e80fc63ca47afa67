/*
 * Tests supervision in two layers. Tables and direct calls check the pure parts: parsing,
 * signatures, the decision, the verdict, the prompts and the joining of goals. The AfterTurn
 * fixture then drives the outcomes, the switches, the janitor and the progress watch on a real
 * Manager with files in a temporary directory. Its tests judge results by the captured frames, the
 * window's history and what is left on disk. The tests that shorten the shared supClocks() must
 * put them back once their background work has ended.
 */
#include "server/window/checklist/supervisor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "server/window/checklist/prompts.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/record/events.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;

protocol::SupervisorSettings settings(int64_t maxRounds, int64_t stallRounds) {
  protocol::SupervisorSettings s;
  s.maxRounds = maxRounds;
  s.stallRounds = stallRounds;
  return s;
}

TEST(Checklist, ParserTable) {
  // In the "marks" row a missing space, a star bullet and a capital X are all accepted, giving 2
  // done, 1 blocked and 4 in total, while the heading and the note count as nothing. The test tag
  // can overrule the mark: with 3 failures a checked item stays in checked but moves from done to
  // blocked, and with 2 it is still done.
  struct Case {
    std::string name, text;
    int64_t done, checked, blocked, total;
    // Lines that look like items but could not be parsed. They are left out of the total, so a
    // typo shows up here and not as progress.
    size_t odd;
  } cases[] = {
      {"marks", "# Plan\n- [ ] a\n-[x]b\n* [X] c\n- [!] d (login)\n> note\n", 2, 2, 1, 4, 0},
      {"empty brackets are odd", "- [] \n- [ ] a\n", 0, 0, 0, 1, 1},
      {"unknown mark is odd", "- [?] what\n- [x]\n", 0, 0, 0, 0, 2},
      {"failing tests block a checked item", "- [x] a [测试:失败 3/5]\n", 0, 1, 1, 1, 0},
      {"two failures still done", "- [x] a [测试:失败 2/5]\n", 1, 1, 0, 1, 0},
      {"full-width colon", "- [x] a [测试：通过]\n", 1, 1, 0, 1, 0},
      {"loose tag is odd", "- [ ] a [测试:待定]\n", 0, 0, 0, 1, 1},
      {"loose tag in backticks is not", "- [ ] a `[测试:待定]`\n", 0, 0, 0, 1, 0},
  };
  for (const auto& c : cases) {
    auto d = parseChecklistText(c.text);
    EXPECT_EQ(d.done, c.done) << c.name;
    EXPECT_EQ(d.checked, c.checked) << c.name;
    EXPECT_EQ(d.blocked, c.blocked) << c.name;
    EXPECT_EQ(d.total, c.total) << c.name;
    EXPECT_EQ(d.oddLines.size(), c.odd) << c.name;
  }
  // The tag is cut from the text and survives as fields; verified is set even though the tests
  // failed.
  auto failing = parseChecklistText("- [x] a [测试:失败 3/5]\n").items.at(0);
  EXPECT_EQ(failing.text, "a");
  EXPECT_EQ(failing.test, "fail");
  EXPECT_EQ(failing.testFails, 3);
  EXPECT_TRUE(failing.verified);
  EXPECT_TRUE(failing.blocked);
  auto par = parseChecklistText("- [ ] build [parallel] it\n").items.at(0);
  EXPECT_TRUE(par.parallel);
  // Only the tag is removed, so the spaces on both sides of it remain.
  EXPECT_EQ(par.text, "build  it");
  EXPECT_EQ(parseChecklistText("- [ ] [并行]\n").items.at(0).text, "[并行]");  // nothing left: as written
}

// Counting and keeping are separate: all 150 items reach the total, but 100 items and 20 of the 30
// odd lines are kept.
TEST(Checklist, LongListsAndTextsAreBounded) {
  std::string text;
  for (int i = 0; i < 150; i++) text += "- [ ] item " + std::to_string(i) + "\n";
  for (int i = 0; i < 30; i++) text += "- [?] odd\n";
  auto d = parseChecklistText(text);
  EXPECT_EQ(d.total, 150);
  EXPECT_EQ(d.items.size(), 100u);
  EXPECT_EQ(d.oddLines.size(), 20u);
  std::string lines = supChecklistLines(d.items, "");
  // The printed list stops after 40 items, 0 to 39. The remainder is counted from the 100 kept
  // items, not from the 150 in the file: 100 - 40 = 60.
  EXPECT_NE(lines.find("⬜️ item 39\n…… 其余 60 项"), std::string::npos);
  EXPECT_EQ(lines.find("item 40"), std::string::npos);
  EXPECT_NE(supChecklistLines(d.items, "en").find("60 more item(s)"), std::string::npos);

  auto longItem = parseChecklistText("- [ ] " + std::string(250, 'a')).items.at(0);
  // The mark comes on top of the 200 characters kept.
  EXPECT_EQ(longItem.text, std::string(200, 'a') + "…");
}

TEST(Checklist, FileSignatureIgnoresTrailingBlanksOnly) {
  EXPECT_EQ(supFileSigText(""), "");
  // A file of blanks has the same empty signature as no text, which superviseAfterTurn treats as
  // no signature, not as a change.
  EXPECT_EQ(supFileSigText("\n  \n"), "");
  // Line endings, trailing blanks and empty lines do not count, so merely reformatting the file is
  // not progress. The order of lines does count, as the next check shows.
  EXPECT_EQ(supFileSigText("- [ ] a\n> note"), supFileSigText("- [ ] a  \r\n\n> note\t"));
  EXPECT_NE(supFileSigText("- [ ] a\n> note"), supFileSigText("> note\n- [ ] a"));
  EXPECT_EQ(supFileSigText("a"), "89bdc07b544e7b2");  // FNV-1a 64 of "a\n", no leading zero
}

TEST(Checklist, ReadsRefuseFifosAndLinks) {
  testutil::TempDir dir;
  const std::string work = dir.file("work"), other = dir.file("other");
  // The other directory stands for a different project whose checklist has the same file name, so
  // following the link would find a real file to read or delete.
  fs::create_directories(work);
  fs::create_directories(other + "/.quorrel");
  testutil::writeText(other + "/.quorrel/checklist-w1.md", "- [ ] theirs\n");
  const std::string path = supChecklistPath(work, "w1");
  // A linked .quorrel leads nowhere: nothing read, nothing deleted there.
  fs::create_directory_symlink(other + "/.quorrel", work + "/.quorrel");
  EXPECT_EQ(parseChecklistDetail(path).total, 0);
  supClearChecklist(path);
  EXPECT_TRUE(fs::exists(other + "/.quorrel/checklist-w1.md"));
  fs::remove(work + "/.quorrel");
  // A FIFO is no checklist, and reading it does not block.
  fs::create_directories(work + "/.quorrel");
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a plain open
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(parseChecklistDetail(path).total, 0);
  EXPECT_EQ(supFileSig(path), "");
  fs::remove(path);
  testutil::writeText(path, "- [x] ours\n");
  EXPECT_EQ(parseChecklistDetail(path).done, 1);
  supClearChecklist(path);
  // Clearing the last checklist also removes the directory, once it is empty.
  EXPECT_FALSE(fs::exists(work + "/.quorrel"));
}

TEST(Decide, Table) {
  // The wanted values are code, next round, next stall and last done. Going by the row names, the
  // codes are 0 continue, 1 completed, 2 needs user, 3 challenge, 4 stuck, 5 round limit, 6
  // cancelled and 7 no checklist. Only 0 and 3 move the round on. In the error row done rises from
  // 0 to 1 and the file changed, yet the stall still goes from 0 to 1.
  struct Case {
    std::string name;
    int64_t round, stall, lastDone, done, blocked, total;
    std::string end;
    bool challenged, hadItems, changed;
    protocol::SupervisorSettings s;
    supDecision want;
  } cases[] = {
      {"no checklist", 2, 1, 0, 0, 0, 0, "done", false, false, false, settings(5, 2), {7, 2, 0, 0}},
      {"emptied list continues", 0, 0, 1, 0, 0, 0, "done", false, true, false, settings(5, 2), {0, 1, 1, 0}},
      {"cancelled", 1, 1, 0, 3, 0, 3, "cancelled", false, false, false, settings(5, 2), {6, 1, 1, 3}},
      {"completed", 1, 1, 0, 3, 0, 3, "done", false, false, false, settings(5, 2), {1, 1, 0, 3}},
      {"challenge once", 1, 1, 0, 2, 1, 3, "done", false, false, false, settings(5, 2), {3, 2, 0, 2}},
      {"needs user after challenge", 2, 0, 2, 2, 1, 3, "done", true, false, false, settings(5, 2), {2, 2, 0, 2}},
      {"first decision counts as progress", 0, 0, -1, 0, 0, 2, "done", false, false, false, settings(5, 2),
       {0, 1, 0, 0}},
      {"error is never progress", 1, 0, 0, 1, 0, 3, "error", false, true, true, settings(5, 3), {0, 2, 1, 1}},
      {"two stalled rounds are stuck", 2, 1, 1, 1, 0, 3, "done", false, true, false, settings(5, 2), {4, 2, 2, 1}},
      {"file change is progress", 2, 1, 1, 1, 0, 3, "done", false, true, true, settings(5, 2), {0, 3, 0, 1}},
      {"cap 12 for 12 items", 12, 0, 1, 2, 0, 12, "done", false, true, false, settings(5, 9), {5, 12, 0, 2}},
      {"below cap 12", 11, 0, 1, 2, 0, 12, "done", false, true, false, settings(5, 9), {0, 12, 0, 2}},
  };
  for (const auto& c : cases) {
    auto d = decideSupervisor(c.round, c.stall, c.lastDone, c.done, c.blocked, c.total, c.end, c.challenged, c.s,
                              c.hadItems, c.changed);
    EXPECT_EQ(d.code, c.want.code) << c.name;
    EXPECT_EQ(d.round, c.want.round) << c.name;
    EXPECT_EQ(d.stall, c.want.stall) << c.name;
    EXPECT_EQ(d.lastDone, c.want.lastDone) << c.name;
  }
  // The list length can raise the configured limit, but only up to 20; a configured 40 is above
  // that and stands.
  EXPECT_EQ(supRoundCap(settings(5, 2), 12), 12);
  EXPECT_EQ(supRoundCap(settings(5, 2), 30), 20);
  EXPECT_EQ(supRoundCap(settings(40, 2), 30), 40);
}

TEST(Verdict, ReadsTheFirstObject) {
  // The object may sit inside prose or a code fence, and braces or escaped quotes within a string
  // do not end it. A verdict needs a boolean done: "yes" and a missing field are both refused.
  // Progress defaults to true when it is absent, so silence does not count as a stall.
  struct Case {
    std::string text;
    bool ok, done, needsUser, progress;
    std::string why;
  } cases[] = {
      {R"(ok {"done":true,"why":"tests pass"} bye)", true, true, false, true, "tests pass"},
      {"```json\n{\"done\":false,\"progress\":false,\"why\":\"a } and { \\\" inside\"}\n```", true, false, false, false,
       "a } and { \" inside"},
      {R"({"done":true,"needsUser":true})", true, true, true, true, ""},
      {R"({"why":"no verdict"})", false, false, false, true, ""},
      {R"({"done":"yes"})", false, false, false, true, ""},
      {"{\"done\": true", false, false, false, true, ""},
      {"no json at all", false, false, false, true, ""},
  };
  for (const auto& c : cases) {
    auto v = parseSupVerdict(c.text);
    EXPECT_EQ(v.ok, c.ok) << c.text;
    EXPECT_EQ(v.done, c.done) << c.text;
    EXPECT_EQ(v.needsUser, c.needsUser) << c.text;
    EXPECT_EQ(v.progress, c.progress) << c.text;
    EXPECT_EQ(v.why, c.why) << c.text;
  }
  auto v = parseSupVerdict(R"({"done":false,"why":")" + std::string(700, 'w') + R"("})");
  // 599 characters and the mark make 600.
  EXPECT_EQ(v.why, std::string(599, 'w') + "…");
}

TEST(Prompts, LanguageAndBlocks) {
  // An empty locale means Chinese, and a locale that is neither empty nor Chinese gets English
  // prompts. The language name is finer: it tells Traditional Chinese and Japanese apart.
  EXPECT_EQ(supLang(""), "zh");
  EXPECT_EQ(supLang("zh-Hant"), "zh");
  EXPECT_EQ(supLang("de-DE"), "en");
  EXPECT_EQ(supLangName("zh-TW"), "繁體中文");
  EXPECT_EQ(supLangName("ja"), "Japanese (日本語)");
  EXPECT_EQ(supLangName("fr"), "English");
  const std::string path = "/p/.quorrel/checklist-w1.md";
  std::string in = supArmInstruction(path, "fix the CAPTCHA login", "en");
  // Searching backwards from position 0 is a prefix test: the block has to open with the mark,
  // because it is appended directly to the user's message.
  EXPECT_EQ(in.rfind(std::string(kSupMark), 0), 0u);
  EXPECT_NE(in.find("`" + path + "`"), std::string::npos);
  // The extra block depends on the words of the message: the CAPTCHA text brings it in, and "plain
  // work" below does not.
  EXPECT_NE(in.find("`[RISK]`"), std::string::npos);
  EXPECT_EQ(supArmInstruction(path, "plain work", "en").find("[RISK]"), std::string::npos);
  EXPECT_NE(supArmReminder(path, "").find("清单和回复都用中文。"), std::string::npos);
  EXPECT_EQ(supContinuePrompt(path, 1, 1, 2, false, "en").rfind("【监工 Round 1】", 0), 0u);
  std::vector<protocol::SupItem> items(6);
  for (size_t i = 0; i < items.size(); i++) items[i].text = "t" + std::to_string(i);
  // Of six open items only t0 to t2 are named, followed by the full count. The error, the odd line
  // and the skipping flag each add a passage of their own.
  std::string nudge = supStallNudgeText(2, 1, 0, 6, items, {"boom", {"- [?] x"}, true}, "en");
  EXPECT_NE(nudge.find("- t2\n- … 6 items open in total\n"), std::string::npos);
  EXPECT_EQ(nudge.find("- t3"), std::string::npos);
  EXPECT_NE(nudge.find("> boom"), std::string::npos);
  EXPECT_NE(nudge.find("  · - [?] x"), std::string::npos);
  EXPECT_NE(nudge.find("Nobody is answering approvals"), std::string::npos);
}

TEST(Goal, JoinKeepsBothEnds) {
  EXPECT_EQ(supJoinGoal("a", "b"), "a\nb");
  std::string old(2500, 'a'), add(2499, 'b');
  // 2500 + 1 + 2499 characters exceed the limit of 4000. The result keeps 1333 from the start, 3
  // for the gap and 2664 from the end; that tail is the whole new message, its newline and 164
  // characters of the old goal, since 2664 - 2499 - 1 = 164.
  std::string g = supJoinGoal(old, add);  // 5000 characters
  EXPECT_EQ(g, std::string(1333, 'a') + "\n…\n" + std::string(2664 - 2499 - 1, 'a') + "\n" + add);
}

// The Manager side with no engine: outcomes that begin no turn.
class AfterTurn : public ::testing::Test {
 protected:
  // Declared first and therefore destroyed last, after the manager and the window that use its
  // files.
  testutil::TempDir dir;
  std::unique_ptr<Manager> m;
  std::shared_ptr<Window> w;
  std::vector<protocol::Outbound> frames;
  Subscription sub;
  std::string path;

  void SetUp() override {
    fs::create_directories(dir.file("work"));
    m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background(), ManagerOptions{});
    w = std::make_shared<Window>("w1", dir.file("work"), "");
    {
      base::MutexLock l(m->mu);
      m->windows[w->ID] = w;
      // The tests below count on these limits: the second stalled round is already the last one.
      m->supCfg.maxRounds = 5;
      m->supCfg.stallRounds = 2;
    }
    sub = m->Subscribe([this](const protocol::Outbound& f) {
      // Frames can also arrive from the watch's own thread, so the list is guarded here and in
      // lastSup.
      std::lock_guard l(fmu);
      frames.push_back(f);
    });
    path = supChecklistPath(w->Dir, w->ID);
    w->setSupervise(true);
    // Without arming, superviseAfterTurn would return at its first check and decide nothing.
    w->armSupervisor();
  }
  void put(const std::string& text) {
    // Created each time, because clearing a checklist can remove the directory.
    fs::create_directories(w->Dir + "/.quorrel");
    testutil::writeText(path, text);
  }
  // Stands in for a finished turn by setting the value the decision reads. With the state at
  // running, beginSupTurn stops at tryBeginTurn, after the new round has been stored and
  // broadcast, so both can still be checked.
  void ended(const std::string& how) {
    base::MutexLock l(w->mu);
    w->lastTurnEnd = how;
    w->state = "running";  // no new turn can begin here
  }
  // Searches from the newest frame back and returns a default update when none was sent.
  protocol::SupervisorUpdate lastSup() {
    std::lock_guard l(fmu);
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
      if (it->type == "supervisor" && it->sup) return *it->sup;
    return {};
  }
  std::string events() {
    std::string all;
    for (const auto& e : history(*w)) all += e.text + "\n";
    return all;
  }
  std::mutex fmu;
};

TEST_F(AfterTurn, CompletedArchivesAndDeletes) {
  put("- [x] a\n- [x] b\n");
  ended("done");
  EXPECT_FALSE(superviseAfterTurn(*m, *w));
  auto u = lastSup();
  EXPECT_TRUE(u.completed);
  EXPECT_FALSE(u.active);
  EXPECT_EQ(u.total, 2);
  // The items follow the header in the history, so the finished list can still be read after its
  // file is gone.
  EXPECT_NE(events().find("👁 监工完成 ✅ 2/2\n✅ a\n✅ b"), std::string::npos);
  EXPECT_FALSE(fs::exists(w->Dir + "/.quorrel"));
}

TEST_F(AfterTurn, NoChecklistIsUnsupervised) {
  ended("done");
  // With no file the decision comes only after both reread waits, so this test takes over half a
  // second.
  EXPECT_TRUE(superviseAfterTurn(*m, *w));
  auto u = lastSup();
  EXPECT_FALSE(u.active);
  EXPECT_EQ(u.round, 0);
  EXPECT_EQ(u.total, 0);
  EXPECT_TRUE(u.items.empty());
}

TEST_F(AfterTurn, CancelledKeepsTheFile) {
  put("- [x] a\n- [ ] b\n");
  ended("cancelled");
  EXPECT_FALSE(superviseAfterTurn(*m, *w));
  EXPECT_EQ(lastSup().stopReason, "已手动中断,监工停止 —— 发消息即可继续");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_NE(events().find("清单剩 1 项未完成"), std::string::npos);
  EXPECT_FALSE(w->supState().active);
}

TEST_F(AfterTurn, BlockedIsChallengedOnceThenPauses) {
  put("- [x] a\n- [!] pay the bill\n");
  ended("done");
  EXPECT_FALSE(superviseAfterTurn(*m, *w));
  EXPECT_TRUE(lastSup().active);
  // The challenge counts as a round. The second call sees the same file, but the challenge is
  // spent, so it pauses for the user and keeps the list.
  EXPECT_EQ(w->supState().round, 1);
  EXPECT_TRUE(w->supChallengedOnce());
  EXPECT_FALSE(superviseAfterTurn(*m, *w));
  auto u = lastSup();
  EXPECT_TRUE(u.needsUser);
  EXPECT_EQ(u.blocked, 1);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(AfterTurn, StalledRoundsStopAsStuck) {
  put("- [x] a\n- [ ] b\n");
  ended("done");
  // No done count has been recorded before the first decision, so it counts as progress even with
  // an unchanged file. The next two calls bring the stall to 1 and then 2, the limit.
  EXPECT_FALSE(superviseAfterTurn(*m, *w));  // the first decision: progress
  EXPECT_TRUE(lastSup().active);
  EXPECT_FALSE(superviseAfterTurn(*m, *w));  // stall 1
  EXPECT_EQ(lastSup().stall, 1);
  EXPECT_FALSE(superviseAfterTurn(*m, *w));  // stall 2: stuck
  auto u = lastSup();
  EXPECT_TRUE(u.stuck);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(events().find("连续 2 轮无进展(1/2)"), std::string::npos);
}

TEST_F(AfterTurn, SwitchedOffEndsTheRun) {
  put("- [ ] a\n");
  ended("done");
  SetWindowSupervise(*m, w->ID, false);
  EXPECT_EQ(lastSup().stopReason, "已关闭本窗口监工");
  EXPECT_NE(events().find("👁 监工模式已关闭,清单归档(0/1)"), std::string::npos);
  EXPECT_FALSE(fs::exists(path));
  // The switch has already made the run inactive, so this call has nothing left to end.
  EXPECT_FALSE(superviseAfterTurn(*m, *w));
}

TEST_F(AfterTurn, JanitorArchivesAndAges) {
  auto off = std::make_shared<Window>("w2", w->Dir, "");
  {
    base::MutexLock l(m->mu);
    m->windows[off->ID] = off;
  }
  put("- [x] a\n");  // w1's, switched on: kept
  testutil::writeText(supChecklistPath(w->Dir, "w2"), "- [x] a\n- [ ] b\n");
  const std::string old = w->Dir + "/.quorrel/checklist-gone1.md", young = w->Dir + "/.quorrel/checklist-gone2.md";
  testutil::writeText(old, "- [ ] x\n");
  testutil::writeText(young, "- [ ] x\n");
  const auto now = std::chrono::system_clock::now();
  // Both files belong to ids without a window, so only age decides: 8 days is old enough to
  // delete, 6 is not.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  fs::last_write_time(young, fs::file_time_type::clock::now() - std::chrono::hours(24 * 6));
  // The two are w2's list, archived into that window's history because supervision is off there,
  // and the older ownerless file.
  EXPECT_EQ(sweepStaleChecklists(*m, now), 2);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(supChecklistPath(w->Dir, "w2")));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
  std::string offEvents;
  for (const auto& e : history(*off)) offEvents += e.text;
  EXPECT_NE(offEvents.find("👁 遗留的清单已归档(1/2)"), std::string::npos);
}

TEST_F(AfterTurn, SettingsAreClamped) {
  std::vector<protocol::Outbound> replies;
  // 900 is cut to 500, and 0 stall rounds keeps the 2 from SetUp. In the second call 0 keeps the
  // 500 and 60 is cut to 50.
  SetSupervisor(*m, [&](const protocol::Outbound& f) { replies.push_back(f); }, "r1", true, 900, 0, true);
  auto s = m->supervisorSettings();
  EXPECT_EQ(s.maxRounds, 500);
  EXPECT_EQ(s.stallRounds, 2);
  EXPECT_TRUE(s.bgAutoPoll);
  // Only the direct answer lands here; the broadcast goes to the subscribers.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].type, "config");
  SetSupervisor(*m, nullptr, "", true, 0, 60, false);
  s = m->supervisorSettings();
  EXPECT_EQ(s.maxRounds, 500);
  EXPECT_EQ(s.stallRounds, 50);
  EXPECT_FALSE(s.bgAutoPoll);
}

TEST_F(AfterTurn, JanitorTaskLogsWhatItCleared) {
  testutil::LogCapture log;
  auto keep = supClocks();
  supClocks().janitorFirst = std::chrono::milliseconds(1);
  // An hour between sweeps leaves time for only one, so the log line has to report both files
  // together.
  supClocks().janitorEvery = std::chrono::hours(1);
  w->setSupervise(false);
  put("- [x] a\n");
  // A file name without a window id. Its list still ends up in w1's history, as the last check
  // shows.
  testutil::writeText(w->Dir + "/.quorrel/checklist.md", "- [ ] old layout\n");
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  std::thread t([&, c = ctx] { checklistJanitor(*m, c); });
  bool seen = false;
  for (int i = 0; i < 200 && !seen; i++) {
    seen = log.text().find("checklist janitor: cleared 2 stale checklist file(s)") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Cancelling must come before the join, or the thread would sit out its hour. The clocks are
  // restored after the join, when the janitor no longer reads them.
  cancel();
  t.join();
  supClocks() = keep;
  EXPECT_TRUE(seen) << log.text();
  EXPECT_FALSE(fs::exists(w->Dir + "/.quorrel"));
  EXPECT_NE(events().find("👁 遗留的清单已归档(0/1)\n⬜️ old layout"), std::string::npos);
}

TEST_F(AfterTurn, TheSameCauseTwicePausesForTheUser) {
  {
    base::MutexLock l(m->mu);
    // Raised to 3 so that the second stalled round does not already end as stuck; the pause can
    // then only come from the repeated cause.
    m->supCfg.stallRounds = 3;
  }
  put("- [ ] a\n- [ ] b\n");
  ended("done");
  // This event supplies the error text that becomes the cause. It stays the same in both stalled
  // rounds.
  addEvent(*w, "error", "npm ERR! network timeout");
  EXPECT_FALSE(superviseAfterTurn(*m, *w));  // first decision: progress
  EXPECT_FALSE(superviseAfterTurn(*m, *w));  // stall 1: the cause is noted
  EXPECT_TRUE(lastSup().active);
  EXPECT_FALSE(superviseAfterTurn(*m, *w));  // stall 2, the same cause
  auto u = lastSup();
  EXPECT_FALSE(u.active);
  EXPECT_TRUE(u.needsUser);
  EXPECT_EQ(u.stopReason, "连续 2 轮卡在同一处:npm ERR! network timeout —— 已暂停,处理后发消息继续(0/2)");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_NE(events().find("👁 连续 2 轮卡在同一处"), std::string::npos);
}

TEST_F(AfterTurn, AQuietListGetsOneNotice) {
  auto keep = supClocks();
  supClocks().tick = std::chrono::milliseconds(10);
  supClocks().notice = std::chrono::milliseconds(80);
  put("- [ ] a\n- [?] b\n");
  {
    base::MutexLock l(w->mu);
    // The notice is given only while a turn is running.
    w->state = "running";
  }
  superviseWatch(*m, w);
  auto notices = [&] {
    int n = 0;
    // Each comparison adds 0 or 1, so this counts the events that begin with the notice.
    for (const auto& e : history(*w)) n += e.text.rfind("⏳ 监工", 0) == 0;
    return n;
  };
  for (int i = 0; i < 200 && notices() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(notices(), 1);
  EXPECT_NE(events().find("另有 1 行看着像清单项却没解析成功(不计入进度),例如:- [?] b"), std::string::npos);
  // More than two notice periods pass without a change, so a repeated notice would have shown by
  // now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(notices(), 1);  // once per unchanged stretch
  // The changed mark starts a new quiet stretch, which earns a second notice.
  put("- [x] a\n- [?] b\n");
  for (int i = 0; i < 200 && notices() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(notices(), 2);
  w->stopSupervision();
  // Claiming the slot succeeds only after the watch has released it, so this waits for its loop to
  // end before the clocks are restored. The claim is handed back right after.
  for (int i = 0; i < 200 && !w->beginSupWatch(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  w->endSupWatch();
  supClocks() = keep;
}

}  // namespace
}  // namespace zvt::window
