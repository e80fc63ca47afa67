// Forgetting through the Manager: a three-turn transcript, refusals, and messages that
// never reached the engine.
#include "server/window/memory/forget.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/file.hpp"
#include "server/window/core/store.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/lifecycle/replace_fixture.hpp"
#include "server/window/record/msglog.hpp"
#include "server/window/record/rewrite.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

const std::string kSid = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// An empty parent is written as JSON null, which makes the record the root of the chain.
std::string user(const std::string& uuid, const std::string& parent, const std::string& text, int64_t ms) {
  return R"({"parentUuid":)" + (parent.empty() ? std::string("null") : "\"" + parent + "\"") +
         R"(,"type":"user","uuid":")" + uuid + R"(","sessionId":")" + kSid + R"(","timestamp":")" + testutil::isoMs(ms) +
         R"(","message":{"role":"user","content":")" + text + "\"}}\n";
}
// The reply carries a thinking block beside its text, so a test can see whether the rewrite
// removed it.
std::string reply(const std::string& uuid, const std::string& parent, const std::string& text) {
  return R"({"parentUuid":")" + parent + R"(","type":"assistant","uuid":")" + uuid + R"(","sessionId":")" + kSid +
         R"(","message":{"role":"assistant","content":[{"type":"thinking","thinking":"..."},{"type":"text","text":")" +
         text + "\"}]}}\n";
}

// Sets up window w1 over a session file of three linked turns, u1 to a3, whose prompts lie 60
// seconds apart. Frames for subscribers land in all, direct answers to a request in mine.
struct Forget : testutil::HomeAndState {
  std::string dir = home.file("proj");
  std::unique_ptr<Manager> m;
  std::shared_ptr<Window> w;
  testutil::ReplyFrames all, mine;
  std::string sessionPath;
  int64_t t0 = 1767261600000;
  std::string turn1 = user("u1", "", "alpha", t0) + reply("a1", "u1", "A");
  std::string turn2 = user("u2", "a1", "beta", t0 + 60000) + reply("a2", "u2", "B");
  std::string turn3 = user("u3", "a2", "gamma", t0 + 120000) + reply("a3", "u3", "C");

  Forget() {
    fs::create_directories(dir);
    m = NewManager(nullptr, "", home.path(), store, base::Context::Background());
    persistedWindow rec;
    rec.id = "w1";
    rec.dir = dir;
    rec.title = "t";
    rec.claudeSession = kSid;
    w = m->windowFromPersisted(rec);
    {
      base::MutexLock l(w->mu);
      w->caps = protocol::Capabilities{};
      // Both flags are on so that requests get as far as the rewrite; one case in Refusals turns
      // forget off again.
      w->caps->forget = w->caps->forgetTurns = true;
    }
    {
      base::MutexLock l(m->mu);
      m->windows["w1"] = w;
      m->order = {"w1"};
    }
    (void)m->Subscribe(all.fn());
    // Drops whatever Subscribe has sent, so later checks on frame types see just what the request
    // caused.
    all.all.clear();
    std::string proj = home.file(".claude/projects/" + escapeProjectDir(dir));
    fs::create_directories(proj);
    sessionPath = proj + "/" + kSid + ".jsonl";
    testutil::writeText(sessionPath, turn1 + turn2 + turn3, 0600);
  }

  // Gives an empty string while w2 does not exist, so an assertion on it catches a replacement
  // that never happened.
  std::string newSession() {
    auto nw = m->get("w2");
    if (!nw) return "";
    base::MutexLock l(nw->mu);
    return nw->claudeSession;
  }
  std::string newFile() { return base::read_file(base::dir_name(sessionPath) + "/" + newSession() + ".jsonl").value_or(""); }
  std::vector<std::string> trashed() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code overload a missing trash folder gives an empty list instead of an
    // exception.
    for (auto& e : fs::directory_iterator(state.file("trash"), ec))
      if (!e.path().string().ends_with(".from.txt")) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(Forget, TheSecondOfThreeTurns) {
  Forget f;
  ForgetTurns(*f.m, f.mine.fn(), "r1", "w1", {{"u2"}}, "w2");
  ASSERT_EQ(f.mine.lastError(), "");
  std::string sid = f.newSession();
  ASSERT_FALSE(sid.empty());
  std::string got = f.newFile();
  auto replaced = [&](std::string s) {
    // Searches from the start each time; the loop ends because the new id does not contain the old
    // one.
    for (size_t p; (p = s.find(kSid)) != std::string::npos;) s.replace(p, kSid.size(), sid);
    return s;
  };
  // Records before the cut stay byte for byte the same apart from the session id, so a1 keeps its
  // thinking block.
  EXPECT_TRUE(got.starts_with(replaced(f.turn1))) << got;
  auto lines = parseSession(got);
  // Six records minus u2 and a2 leave four. The parent of u3 was a2 and becomes a1, which keeps
  // the chain unbroken across the gap.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].l.uuid, "u3");
  EXPECT_EQ(lines[2].l.parentUuid, "a1");
  EXPECT_TRUE(lines[2].raw.starts_with(R"({"message":)")) << lines[2].raw;  // keys sorted
  // This is a3, which comes after the cut and therefore loses its thinking block.
  EXPECT_EQ(lines[3].raw.find("thinking"), std::string::npos);
  EXPECT_EQ(got.find(kSid), std::string::npos);
  EXPECT_FALSE(fs::exists(f.sessionPath));
  auto trash = f.trashed();
  EXPECT_TRUE(std::any_of(trash.begin(), trash.end(), [](auto& n) { return n.ends_with("-" + kSid + ".jsonl"); }));
  std::vector<std::string> types;
  for (auto& t : f.all.types())
    if (t == "windows" || t == "forgotFrom") types.push_back(t);
  EXPECT_EQ(types, (std::vector<std::string>{"windows", "forgotFrom", "windows"}));
  base::MutexLock l(f.m->mu);
  EXPECT_EQ(f.m->order, (std::vector<std::string>{"w2"}));
}

TEST(Forget, Refusals) {
  {
    Forget f;
    {
      base::MutexLock l(f.w->mu);
      f.w->state = "running";
    }
    ForgetFrom(*f.m, f.mine.fn(), "r", "w1", {"u2"}, "w2");
    EXPECT_EQ(f.mine.lastError(), "正在运行,先停止当前任务再删");
  }
  {
    Forget f;
    // Naming the reply a2 is enough for a refusal, even with the user's own u2 beside it. The idle
    // state checked afterwards shows that a refused request lets go of the window.
    ForgetFrom(*f.m, f.mine.fn(), "r", "w1", {"a2", "u2"}, "w2");
    EXPECT_EQ(f.mine.lastError(), "只能从你自己发的消息处删除");
    base::MutexLock l(f.w->mu);
    EXPECT_EQ(f.w->state, "idle");
  }
  {
    Forget f;
    // The new window id must differ from the id of the window being replaced.
    ForgetFrom(*f.m, f.mine.fn(), "r", "w1", {"u2"}, "w1");
    EXPECT_EQ(f.mine.lastError(), "新窗口 id 不对");
    ForgetFrom(*f.m, f.mine.fn(), "r", "w1", {"nope"}, "w2");
    EXPECT_EQ(f.mine.lastError(), "会话记录里找不到这条消息,刷新一下再试");
    EXPECT_TRUE(fs::exists(f.sessionPath));
  }
  {
    // Nothing named: refused before the window is held, so a running window stays running.
    Forget f;
    {
      base::MutexLock l(f.w->mu);
      // With the capability off, the two calls that name nothing still get the not-found text,
      // which proves that check comes first. The last call names u2 and so reaches the capability
      // refusal.
      f.w->caps->forget = false;
    }
    ForgetFrom(*f.m, f.mine.fn(), "r", "w1", {}, "w2");
    EXPECT_EQ(f.mine.lastError(), "会话记录里找不到这条消息,刷新一下再试");
    ForgetTurns(*f.m, f.mine.fn(), "r", "w1", {{}, {}}, "w2");
    EXPECT_EQ(f.mine.lastError(), "会话记录里找不到这条消息,刷新一下再试");
    ForgetTurns(*f.m, f.mine.fn(), "r", "w1", {{"u2"}}, "w2");
    EXPECT_EQ(f.mine.lastError(), "这个窗口的引擎不支持删除对话");
  }
}

TEST(Forget, AMessageThatNeverReachedTheEngine) {
  Forget f;
  testutil::LogCapture log;
  // The time in the uid is three minutes after gamma (300000 - 120000 ms), so no prompt follows it
  // and nothing is left to cut.
  std::string uid = "cmd-" + std::to_string(f.t0 + 300000) + "-1-x";
  ASSERT_TRUE(base::make_dirs(base::dir_name(msgLogPath(f.store, "w1"))));
  testutil::writeText(msgLogPath(f.store, "w1"),
                      R"({"uid":")" + uid + R"(","kind":"command","text":"delta","ts":1,"seq":1,"cmdId":"c9"})" "\n");
  // The request names the cmdId, not the uid, so the message has to be looked up in the ledger.
  ForgetFrom(*f.m, f.mine.fn(), "r", "w1", {"c9"}, "w2");
  ASSERT_EQ(f.mine.lastError(), "");
  std::string got = f.newFile();
  std::string want = f.turn1 + f.turn2 + f.turn3;
  // All six records survive unchanged; the session id is the one thing that differs.
  for (size_t p; (p = want.find(kSid)) != std::string::npos;) want.replace(p, kSid.size(), f.newSession());
  EXPECT_EQ(got, want);
  EXPECT_NE(log.text().find("forget: 1 message(s) never reached the engine"), std::string::npos) << log.text();
  // The only ledger line was the forgotten message, so the new window gets no ledger file.
  EXPECT_FALSE(fs::exists(msgLogPath(f.store, "w2")));
}

TEST(Forget, AnUnsentTurnIsDroppedAndASentOneIsBoundAndCut) {
  Forget f;
  // "beta" went to the engine as u2; "late" never did.
  std::string sent = "cmd-" + std::to_string(f.t0 + 59900) + "-1-a";
  // The sent message's uid carries a time 100 ms before u2's timestamp (59900 against 60000) and
  // the same text; this one is later than all prompts and matches none.
  std::string unsent = "cmd-" + std::to_string(f.t0 + 300000) + "-2-b";
  ASSERT_TRUE(base::make_dirs(base::dir_name(msgLogPath(f.store, "w1"))));
  std::string ledger = R"({"uid":")" + sent + R"(","kind":"command","text":"beta","ts":1,"seq":1,"cmdId":"c1"})" "\n" +
                       R"({"uid":")" + unsent + R"(","kind":"command","text":"late","ts":2,"seq":2,"cmdId":"c2"})" "\n";
  testutil::writeText(msgLogPath(f.store, "w1"), ledger);
  // The unsent c2 is dropped without touching the transcript, while c1 is bound to u2 and cuts u2
  // and a2, leaving four records.
  ForgetTurns(*f.m, f.mine.fn(), "r", "w1", {{"c2"}, {"c1"}}, "w2");
  ASSERT_EQ(f.mine.lastError(), "");
  auto lines = parseSession(f.newFile());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].l.uuid, "u3");
  // The binding went into the old ledger, which is in the trash now: one alias line.
  std::string trashedLedger;
  for (auto& name : f.trashed())
    if (name.ends_with("-w1.jsonl")) trashedLedger = base::read_file(f.state.file("trash/" + name)).value_or("");
  ASSERT_TRUE(trashedLedger.starts_with(ledger)) << trashedLedger;
  // What follows the two original lines is the appended alias, which ties transcript id u2 to the
  // uid of the sent command.
  std::string alias = trashedLedger.substr(ledger.size());
  EXPECT_TRUE(alias.starts_with(R"({"uid":"u2","kind":"","text":"","ts":)")) << alias;
  EXPECT_TRUE(alias.ends_with(R"(,"aliasOf":")" + sent + "\"}\n")) << alias;
}

TEST(Forget, SplittingUnsentTurns) {
  auto unsent = [](const std::string& id) { return id == "gone" ? unsentAnswer{42, true} : unsentAnswer{}; };
  // The first turn is cut because u1 is in the transcript, although its other id is unsent. The
  // second and third each yield 42, the third since x is unknown and the search goes on to gone.
  // The last turn has no answer at all and stays in cut.
  auto [cut, times] = splitUnsentTurns({{"gone", "u1"}, {"gone"}, {"x", "gone"}, {"x"}}, {"u1"}, unsent);
  EXPECT_EQ(cut, (forgetTurnIds{{"gone", "u1"}, {"x"}}));
  // Times are kept one per turn, duplicates included.
  EXPECT_EQ(times, (std::vector<int64_t>{42, 42}));
}

}  // namespace
}  // namespace zvt::window
