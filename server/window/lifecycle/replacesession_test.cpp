// The session replacement that forgetting and reply editing share.
#include "server/window/lifecycle/replacesession.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/file.hpp"
#include "server/window/core/store.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/lifecycle/replace_fixture.hpp"
#include "server/window/record/msglog.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

// Serves as transcript file name, folder name and sessionId value, so a leftover of the old id is
// easy to search for.
const std::string kSid = "11111111-2222-4333-8444-555555555555";

// A manager with two windows: w1 has a session on disk, w0 is a bystander without one. The
// temporary folders sit in the base class, so they exist before the members that use their paths
// and outlive the manager.
struct Replace : testutil::HomeAndState {
  std::string dir = home.file("proj");
  std::unique_ptr<Manager> m;
  std::shared_ptr<Window> w;
  // `all` receives what is broadcast to subscribers, `mine` only the replies to the requester.
  testutil::ReplyFrames all, mine;
  std::string transcript;
  std::string sessionPath;
  std::string trash = state.file("trash");

  Replace() {
    fs::create_directories(dir);
    m = NewManager(nullptr, "", home.path(), store, base::Context::Background());
    persistedWindow rec;
    rec.id = "w1";
    rec.dir = dir;
    rec.title = "t";
    rec.claudeSession = kSid;
    rec.lastTurnEnd = "done";
    add(rec);
    add([] {
      persistedWindow r;
      r.id = "w0";
      r.dir = "/tmp";
      r.title = "other";
      return r;
    }());
    {
      base::MutexLock l(m->mu);
      m->order = {"w0", "w1"};
    }
    w = m->get("w1");
    (void)m->Subscribe(all.fn());
    all.all.clear();  // the first snapshot of the subscription
    std::string proj = home.file(".claude/projects/" + escapeProjectDir(dir));
    fs::create_directories(proj + "/" + kSid + "/subagents");
    sessionPath = proj + "/" + kSid + ".jsonl";
    // Two records, u1 and a1. The second mentions "abc" but nothing mentions "zzz", so of the two
    // side files below only agent-abc.jsonl should move.
    transcript = R"({"type":"user","uuid":"u1","sessionId":")" + kSid +
                 R"(","message":{"content":"hi"}})"
                 "\n"
                 R"({"type":"assistant","uuid":"a1","sessionId":")" +
                 kSid + R"(","message":{"content":[{"type":"tool_use","name":"Task","id":"agent-x; abc"}]}})"
                        "\n";
    // 0640 differs from the 0600 fallback, so a test can tell that the mode was really carried
    // over.
    testutil::writeText(sessionPath, transcript, 0640);
    testutil::writeText(proj + "/" + kSid + "/subagents/agent-abc.jsonl", "{\"sessionId\":\"" + kSid + "\"}\n");
    testutil::writeText(proj + "/" + kSid + "/subagents/agent-zzz.jsonl", "{}\n");
    (void)appendCommandNow(*m, "w1", "hi", "hi", "c1");
  }

  // Puts the window into the manager directly, without a creation request. The capabilities must
  // be set, because the hold refuses a window that has none.
  void add(const persistedWindow& rec) {
    auto nw = m->windowFromPersisted(rec);
    {
      base::MutexLock l(nw->mu);
      nw->caps = protocol::Capabilities{};
      nw->caps->forget = true;
    }
    base::MutexLock l(m->mu);
    m->windows[rec.id] = nw;
    m->order.push_back(rec.id);
  }

  // The refusal texts count from 1, so "refusal-1" to "refusal-4" match the hold codes and
  // "refusal-6" is refusals[5]. The default rewrite returns the data unchanged and reports its two
  // records as kept.
  rewriteOp op(std::function<RewriteOut(const std::string&)> fn = nullptr) {
    rewriteOp o;
    o.allowed = [](const protocol::Capabilities& c) { return c.forget; };
    for (int i = 0; i < 6; ++i) o.refusals[i] = "refusal-" + std::to_string(i + 1);
    o.rewrite = fn ? fn : [](const std::string& d) { return RewriteOut{d, 2, ""}; };
    return o;
  }

  std::string lastError() { return mine.lastError(); }
  void run(const std::string& newId, const rewriteOp& o) { replaceSession(*m, mine.fn(), "r1", "w1", newId, o); }
  std::vector<std::string> order() {
    base::MutexLock l(m->mu);
    return m->order;
  }
};

// Follows a full replacement through frames, window order, the new window's fields and the files
// on disk.
TEST(ReplaceSession, TheNewWindowTakesTheOldOnesPlaceUnderANewSession) {
  Replace r;
  r.run("w2", r.op());
  EXPECT_EQ(r.lastError(), "");
  std::vector<std::string> types;
  // Other frame types are left out, so that only the order of these two is tested.
  for (auto& t : r.all.types())
    if (t == "windows" || t == "forgotFrom") types.push_back(t);
  // The first "windows" comes from registering w2, the second from closing w1, with forgotFrom
  // between them.
  EXPECT_EQ(types, (std::vector<std::string>{"windows", "forgotFrom", "windows"}));
  EXPECT_EQ(r.order(), (std::vector<std::string>{"w0", "w2"}));
  EXPECT_FALSE(r.m->get("w1"));
  auto nw = r.m->get("w2");
  ASSERT_TRUE(nw);
  std::string sid;
  {
    base::MutexLock l(nw->mu);
    sid = nw->claudeSession;
    EXPECT_EQ(nw->origin, "w1");
    EXPECT_EQ(nw->lastTurnEnd, "done");
    EXPECT_EQ(nw->state, "idle");
  }
  ASSERT_FALSE(sid.empty());
  ASSERT_NE(sid, kSid);
  std::string folder = base::dir_name(r.sessionPath);
  std::string moved = base::read_file(folder + "/" + sid + ".jsonl").value_or("");
  EXPECT_EQ(moved.find(kSid), std::string::npos);
  EXPECT_NE(moved.find(sid), std::string::npos);
  EXPECT_EQ(testutil::fileMode(folder + "/" + sid + ".jsonl"), 0640);
  // The side file the transcript still names moved with the id replaced; the old file,
  // folder and ledger went to the trash, not away.
  EXPECT_EQ(base::read_file(folder + "/" + sid + "/subagents/agent-abc.jsonl").value_or(""),
            "{\"sessionId\":\"" + sid + "\"}\n");
  // Not mentioned in the transcript, so it stayed in the old folder and went to the trash with it.
  EXPECT_FALSE(fs::exists(folder + "/" + sid + "/subagents/agent-zzz.jsonl"));
  EXPECT_FALSE(fs::exists(r.sessionPath));
  EXPECT_FALSE(fs::exists(folder + "/" + kSid));
  EXPECT_FALSE(fs::exists(msgLogPath(r.store, "w1")));
  size_t trashed = 0;
  for (auto& e : fs::directory_iterator(r.trash))
    if (!e.path().string().ends_with(".from.txt")) ++trashed;
  // The old transcript, the old session folder and the old ledger; the ".from.txt" entries beside
  // them are not counted.
  EXPECT_EQ(trashed, 3u);
}

TEST(ReplaceSession, RefusalsLeaveTheWindowAsItWas) {
  Replace r;
  // Three ids are turned down before the hold is taken: the window's own, one already in use, and
  // one that is no valid window id.
  r.run("w1", r.op());
  EXPECT_EQ(r.lastError(), "新窗口 id 不对");
  r.run("w0", r.op());
  EXPECT_EQ(r.lastError(), "新窗口 id 不对");
  r.run("../x", r.op());
  EXPECT_EQ(r.lastError(), "新窗口 id 不对");
  replaceSession(*r.m, r.mine.fn(), "r1", "nope", "w9", r.op());
  EXPECT_EQ(r.lastError(), "窗口不存在");

  // One case for each hold code from 1 to 4, in the order in which holdForForget tests them.
  struct Case {
    std::function<void(Window&)> set;
    std::string refusal;
  } cases[] = {
      {[](Window& w) { base::MutexLock l(w.mu); w.caps->forget = false; }, "refusal-1"},
      {[](Window& w) { base::MutexLock l(w.mu); w.state = "running", w.turnStartMs = 7; }, "refusal-2"},
      {[](Window& w) { base::MutexLock l(w.mu); w.starting = "x"; }, "refusal-3"},
      {[](Window& w) { base::MutexLock l(w.mu); w.bgLive = true, w.bgTasks = 1; }, "refusal-4"},
  };
  for (auto& c : cases) {
    // A fresh fixture for each case, so that one case's setting cannot trigger the refusal of the
    // next.
    Replace f;
    c.set(*f.w);
    // Taken after the case changed the window, so the comparison below shows only what the refused
    // call did.
    persistedWindow before = f.w->persisted();
    std::string state;
    {
      base::MutexLock l(f.w->mu);
      state = f.w->state;
    }
    f.run("w2", f.op());
    EXPECT_EQ(f.lastError(), c.refusal);
    EXPECT_EQ(f.w->persisted(), before);
    base::MutexLock l(f.w->mu);
    EXPECT_EQ(f.w->state, state);
  }
}

// An error from the rewrite comes after the hold, so this goes through releaseForget, which must
// bring back "error" instead of "idle".
TEST(ReplaceSession, AFailedRewriteReleasesTheWindowAndAnErrorStaysAnError) {
  Replace r;
  {
    base::MutexLock l(r.w->mu);
    r.w->state = "error";
    r.w->lastTurnEnd = "error";
  }
  r.run("w2", r.op([](const std::string&) { return RewriteOut{"", 0, "会话记录里找不到这条消息,刷新一下再试"}; }));
  EXPECT_EQ(r.lastError(), "会话记录里找不到这条消息,刷新一下再试");
  {
    base::MutexLock l(r.w->mu);
    EXPECT_EQ(r.w->state, "error");
    EXPECT_EQ(r.w->lastTurnEnd, "error");
    // The hold had set this to the current time; the release puts it back to 0.
    EXPECT_EQ(r.w->turnStartMs, 0);
  }
  EXPECT_TRUE(fs::exists(r.sessionPath));
  EXPECT_EQ(r.order(), (std::vector<std::string>{"w0", "w1"}));

  // No session file: the sixth refusal, and the window is idle again.
  Replace n;
  // The window still names its session, but the lookup finds no file for it.
  fs::remove(n.sessionPath);
  n.run("w2", n.op());
  EXPECT_EQ(n.lastError(), "refusal-6");
  base::MutexLock l(n.w->mu);
  EXPECT_EQ(n.w->state, "idle");
}

TEST(ReplaceSession, ANewIdTakenDuringTheRewriteUndoesTheNewFile) {
  Replace r;
  Manager* m = r.m.get();
  auto other = r.m->get("w0");
  // The rewrite runs after the early id check and before the registration, which makes it the
  // place to take the id in between. It locks m->mu itself, so replaceSession must not hold that
  // lock while it calls the rewrite.
  r.run("w2", r.op([m, other](const std::string& d) {
    base::MutexLock l(m->mu);
    m->windows["w2"] = other;  // another request registers the id meanwhile
    return RewriteOut{d, 2, ""};
  }));
  EXPECT_EQ(r.lastError(), "新窗口 id 不对");
  EXPECT_TRUE(fs::exists(r.sessionPath));
  size_t files = 0;
  for (auto& e : fs::directory_iterator(base::dir_name(r.sessionPath))) files += e.is_regular_file();
  // Only the old transcript is left: the new one was already written and had to be unlinked. The
  // session folder is no regular file and does not count.
  EXPECT_EQ(files, 1u);
  EXPECT_TRUE(r.m->get("w1"));
  base::MutexLock l(r.w->mu);
  EXPECT_EQ(r.w->state, "idle");
}

TEST(ReplaceSession, NothingKeptGivesAWindowWithoutASession) {
  Replace r;
  {
    base::MutexLock l(r.m->mu);
    // With w1 in front, the new window has to appear at index 0.
    r.m->order = {"w1", "w0"};
  }
  r.run("w2", r.op([](const std::string&) { return RewriteOut{"", 0, ""}; }));
  EXPECT_EQ(r.lastError(), "");
  auto nw = r.m->get("w2");
  ASSERT_TRUE(nw);
  {
    base::MutexLock l(nw->mu);
    EXPECT_EQ(nw->claudeSession, "");
  }
  EXPECT_EQ(r.order(), (std::vector<std::string>{"w2", "w0"}));
  EXPECT_FALSE(fs::exists(r.sessionPath));
  size_t files = 0;
  for (auto& e : fs::directory_iterator(base::dir_name(r.sessionPath))) files += e.is_regular_file();
  // The old transcript went to the trash, and with nothing kept no new one was written.
  EXPECT_EQ(files, 0u);
}

// Tests the two pure helpers on fixed input, without a manager or the process table.
TEST(ReplaceSession, SideFileKeysAndForeignResumers) {
  struct Case {
    std::string rel, key;
  } keys[] = {
      {"subagents/agent-abc.jsonl", "abc"},   {"workflows/wf1/x.json", "wf1"}, {"tool-results/t9.txt", "t9"},
      {"agent-a1.meta.json", "a1"},           {"workflows", "workflows"},      {".hidden", ""},
  };
  for (auto& c : keys) EXPECT_EQ(sessionFileKey(c.rel), c.key) << c.rel;

  // Row 12 shows that leading spaces are trimmed. Row 13 drops out for --input-format, 14 for not
  // naming claude, "x" for having no pid and 15 for another session, which leaves 12 and 16.
  std::string listing =
      "  12 /usr/bin/claude --resume " + kSid + " -p\n" + "13 node claude --resume " + kSid +
      " --input-format stream-json\n" + "14 vim --resume " + kSid + "\n" + "x claude --resume " + kSid + "\n" +
      "15 claude --resume other\n" + "16 claude --resume " + kSid + "\n";
  EXPECT_EQ(parseForeignResumers(listing, kSid), (std::vector<int>{12, 16}));
  EXPECT_TRUE(parseForeignResumers(listing, "").empty());
}

}  // namespace
}  // namespace zvt::window
