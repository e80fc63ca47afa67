// Alerts, limit hits, the wait for the reset and account switching over a scripted engine,
// with the quota book's clock and the wait's timers in the test's hands.
#include "server/window/quota/quota.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/lifecycle/engineswitch.hpp"
#include "server/window/quota/usage.hpp"
#include "server/window/record/events.hpp"
#include "server/window/turn/frames_fixture.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using protocol::Outbound;

constexpr int64_t kNow = 1796472000;  // 2026-12-05 12:00 UTC
const std::string kHit = "You've hit your 5-hour limit · resets 2pm (UTC)";

// Each turn answers with the next scripted error text, or succeeds when none is left.
class ScriptEngine : public Executor {
 public:
  executor::RunResult Run(const base::Context&, const executor::Request& req, const executor::OutputFunc&) override {
    std::optional<std::string> err;
    {
      std::lock_guard l(mu_);
      prompts_.push_back(req.Prompt);
      engines_.push_back(req.Engine);
      if (!script_.empty()) {
        err = script_.front();
        script_.pop_front();
      }
    }
    executor::RunResult r;
    r.result.Summary = "ok";
    if (err && !err->empty()) r.err = base::Error(base::ErrCanceled, *err);
    return r;
  }
  void fail(std::string text) {
    std::lock_guard l(mu_);
    script_.push_back(std::move(text));
  }
  std::vector<std::string> prompts() {
    std::lock_guard l(mu_);
    return prompts_;
  }
  std::vector<std::string> engines() {
    std::lock_guard l(mu_);
    return engines_;
  }

 private:
  std::mutex mu_;
  std::deque<std::optional<std::string>> script_;
  std::vector<std::string> prompts_, engines_;
};

struct Timer {
  milliseconds delay;
  std::function<void()> fn;
};

struct Fixture {
  testutil::TempDir dir;
  std::shared_ptr<ScriptEngine> engine = std::make_shared<ScriptEngine>();
  std::unique_ptr<Manager> m;
  testutil::Frames frames;
  Subscription sub;
  std::vector<Outbound> replies;
  ReplyFn reply = [this](const Outbound& f) { replies.push_back(f); };
  std::mutex timersMu;
  std::vector<Timer> timers;
  int64_t now = kNow;
  std::shared_ptr<Window> w;

  explicit Fixture(const std::string& windowsJson = R"([{"id":"w1","dir":"/tmp","title":"T"}])") {
    testutil::writeText(dir.file("windows.json"), windowsJson);
    m = NewManager(engine, "", dir.path(), dir.file("windows.json"), base::Context::Background());
    m->quota.setClock([this] { return system_clock::time_point(seconds(now)); });
    setQuotaCandidates(*m, [] { return std::vector<std::string>{"claude", "claude-2"}; });
    m->accounts.setInstances({{"claude-2", "claude", "Two", "/tmp/no-such-claude-2", "", std::nullopt, ""}});
    quotaAfter() = [this](Manager&, milliseconds d, std::function<void()> fn) {
      std::lock_guard l(timersMu);
      timers.push_back({d, std::move(fn)});
    };
    quotaHooks().setCurrentAccount = [](Manager& mm, const ReplyFn&, const std::string&, const std::string& id) {
      mm.accounts.setCurrent(id);
    };
    installQuotaHooks();
    turnHooks().effectiveEngine = [](Manager& mm, Window& ww) { return effectiveEngine(mm, ww); };
    sub = m->Subscribe(frames.fn());
    w = m->get("w1");
  }
  ~Fixture() {
    waitRunLoops(*m);
    sub.unsubscribe();
    quotaHooks().setCurrentAccount = nullptr;
    turnHooks().effectiveEngine = nullptr;
  }
  // Fills claude-2's lines so no usage command is run for it.
  void claude2At(double used) { m->quota.noteReport("claude-2", {{"five_hour", used, 0, false}}); }
  void send(const std::string& text) {
    CommandRequest r;
    r.windowId = "w1";
    r.text = text;
    CommandOpts(*m, reply, r);
    waitRunLoops(*m);
  }
  Timer takeTimer() {
    std::lock_guard l(timersMu);
    EXPECT_FALSE(timers.empty());
    if (timers.empty()) return {};
    Timer t = timers.back();
    timers.clear();
    return t;
  }
  std::optional<quotaWaitState> wait() { return quotaWaitOf(*w).wait; }
};

TEST(QuotaAlerts, IdleWindowAlertsAtOnceAndKeepsTheMark) {
  Fixture f;
  f.claude2At(0.30);
  NoteRateLimit(*f.m, "", "w1", {{"five_hour", 0.82, kNow + 3600, false}});
  auto all = f.frames.waitFor("quotaNotice");
  waitRunLoops(*f.m);
  auto n = f.frames.of("quotaNotice");
  ASSERT_EQ(n.size(), 1u);
  ASSERT_TRUE(n[0].quota);
  EXPECT_EQ(n[0].quota->account, "claude");
  EXPECT_EQ(n[0].quota->pct, 82);
  EXPECT_EQ(n[0].quota->target, "claude-2");
  EXPECT_EQ(n[0].quota->targetPct, 30);
  EXPECT_EQ(n[0].quota->id, fmt::format("warn|claude|five_hour|80|{}", kNow + 3600));
  EXPECT_NE(n[0].message.find("已用 82%"), std::string::npos);
  EXPECT_TRUE(n[0].message.ends_with("重置。可以换到「Claude-2」(已用 30%)。")) << n[0].message;
  auto cfg = base::read_file(f.dir.file("config.json")).value_or("");
  EXPECT_NE(cfg.find("claude|five_hour"), std::string::npos) << cfg;
  EXPECT_NE(history(*f.w).back().text.find("已用 82%"), std::string::npos);
  // The same period gives nothing more; a report from a folder no Claude account uses counts for nobody.
  NoteRateLimit(*f.m, "", "w1", {{"five_hour", 0.86, kNow + 3600, false}});
  NoteRateLimit(*f.m, "/nowhere", "w1", {{"five_hour", 0.99, kNow + 3600, false}});
  waitRunLoops(*f.m);
  EXPECT_EQ(f.frames.of("quotaNotice").size(), 1u);
}

TEST(QuotaAlerts, HeldWhileTheWindowRuns) {
  Fixture f;
  f.claude2At(0.30);
  ASSERT_TRUE(tryBeginTurn(*f.w));
  NoteRateLimit(*f.m, "", "w1", {{"five_hour", 0.96, 0, false}});
  EXPECT_TRUE(f.frames.of("quotaNotice").empty());
  EXPECT_EQ(takeQuotaAlerts(*f.w).size(), 1u);
  NoteRateLimit(*f.m, "", "w1", {{"seven_day", 0.81, 0, false}});
  finishAndNext(*f.w, false);
  flushQuotaAlerts(*f.m, *f.w);
  f.frames.waitFor("quotaNotice");
  auto n = f.frames.of("quotaNotice");
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].quota->window, "seven_day");
}

TEST(QuotaTexts, KindsJoinsAndTargets) {
  EXPECT_EQ(quotaKindName("", "seven_day_opus", ""), "本周额度(opus)");
  EXPECT_EQ(quotaKindName("", "limit", ""), "额度(limit)");
  EXPECT_EQ(quotaKindName("", "seven_day_model", "Sonnet only"), "本周额度(Sonnet only)");
  EXPECT_EQ(quotaKindName("", "", ""), "额度");
  EXPECT_EQ(quotaJoin("ja", {"a", "", "b"}), "ab");
  EXPECT_EQ(quotaJoin("de", {"a", "", "b"}), "a b");
  protocol::QuotaNotice n;
  n.label = "Claude 主账号";
  n.window = "five_hour";
  n.pct = 82;
  n.target = "claude-2";
  n.targetLabel = "Claude-2";
  n.targetPct = 30;
  EXPECT_EQ(quotaWarnText("", n), "⚠️ 账号「Claude 主账号」的5 小时额度已用 82%。可以换到「Claude-2」(已用 30%)。");
  EXPECT_NE(quotaWarnText("en", n).find("82% used. You can switch"), std::string::npos) << quotaWarnText("en", n);
  n.pinned = true;
  EXPECT_NE(quotaTargetWords("", n).find("固定用这个账号"), std::string::npos);
  n.hit = true;
  n.pct = 100;
  n.pinned = false;
  n.targetPct = -1;
  n.autoResumeAt = 1;
  EXPECT_EQ(quotaHitText("", n), "账号「Claude 主账号」的5 小时额度用完了。可以换到「Claude-2」接着干。恢复后自动接着做。");
}

TEST(QuotaHits, ParsesTheLimitMessage) {
  struct {
    const char* text;
    bool found;
    const char* kind;
    const char* reset;
  } cases[] = {
      {"You've hit your 5-hour limit · resets 1:49pm (Europe/Berlin)", true, "five_hour", "1:49pm (Europe/Berlin)"},
      {"you’ve hit your weekly limit", true, "seven_day", ""},
      {"Error: You've hit your limit · resets 3pm (Europe/Paris)\nmore", true, "", "3pm (Europe/Paris)"},
      {"You've hit your session limit", true, "five_hour", ""},
      {"You've hit your opus limit", true, "", ""},
      {"You've hit your limits", false, "", ""},
      {"rate limited", false, "", ""},
  };
  for (const auto& c : cases) {
    auto p = parseQuotaHit(c.text);
    EXPECT_EQ(p.found, c.found) << c.text;
    EXPECT_EQ(p.kind, c.kind) << c.text;
    EXPECT_EQ(p.resetText, c.reset) << c.text;
  }
}

TEST(QuotaHits, NoOtherAccountWaitsForTheReset) {
  Fixture f;
  f.m->quota.noteReport("claude-2", {{"five_hour", 1.0, 0, true}});
  f.engine->fail(kHit);
  f.send("work");
  auto done = f.frames.of("turnDone");
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0].quota);
  EXPECT_TRUE(done[0].quota->hit);
  EXPECT_EQ(done[0].quota->window, "five_hour");
  EXPECT_EQ(done[0].quota->targetPct, -1);
  EXPECT_EQ(done[0].quota->autoResumeAt, kNow + 2 * 3600);
  EXPECT_NE(done[0].message.find("没有别的可用账号。"), std::string::npos) << done[0].message;
  EXPECT_NE(done[0].message.find("恢复后自动接着做。"), std::string::npos) << done[0].message;
  ASSERT_TRUE(f.wait());
  EXPECT_EQ(*f.wait(), (quotaWaitState{"claude", kNow + 2 * 3600, "five_hour", 0}));
  auto saved = base::read_file(f.dir.file("windows.json")).value_or("");
  const size_t rec = saved.find(R"("quotaWait")");
  ASSERT_NE(rec, std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("until": )" + std::to_string(kNow + 7200), rec), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("kind": "five_hour")", rec), std::string::npos) << saved;
  EXPECT_EQ(f.takeTimer().delay, seconds(7200 + 60));
  EXPECT_TRUE(quotaWaitHolds(*f.m, *f.w));
}

TEST(QuotaWait, CarriesOnAfterTheResetAndGivesUpAfterThreeTries) {
  Fixture f;
  f.m->quota.noteReport("claude-2", {{"five_hour", 1.0, 0, true}});
  f.engine->fail(kHit);
  f.send("work");
  for (int tryN = 1; tryN <= 3; tryN++) {
    Timer t = f.takeTimer();
    ASSERT_TRUE(t.fn);
    // Busy when it fires: again in 60 s, no try counted.
    ASSERT_TRUE(tryBeginTurn(*f.w));
    t.fn();
    EXPECT_EQ(f.wait()->tries, tryN - 1);
    t = f.takeTimer();
    EXPECT_EQ(t.delay, kQuotaWaitRetry);
    finishAndNext(*f.w, false);
    f.engine->fail(kHit);
    t.fn();
    waitRunLoops(*f.m);
    EXPECT_NE(f.engine->prompts().back().find("额度恢复了"), std::string::npos);
  }
  EXPECT_FALSE(f.wait());
  auto done = f.frames.of("turnDone");
  ASSERT_EQ(done.size(), 4u);
  EXPECT_NE(done.back().message.find("已经自动接着试了 3 次"), std::string::npos) << done.back().message;
  EXPECT_EQ(done.back().quota->autoResumeAt, 0);
}

TEST(QuotaWait, RestartKeepsTheWaitAndASuccessEndsIt) {
  const std::string json = R"([{"id":"w1","dir":"/tmp","title":"T","quotaWait":{"account":"claude","until":)" +
                           std::to_string(kNow - 10) + R"(,"kind":"five_hour","tries":1}}])";
  Fixture f(json);
  ASSERT_TRUE(f.wait());
  EXPECT_EQ(f.wait()->tries, 1);
  auto waiting = resumeQuotaWaits(*f.m, {f.w});
  EXPECT_EQ(waiting.count("w1"), 1u);
  Timer t = f.takeTimer();
  EXPECT_EQ(t.delay, kQuotaWaitMargin);
  t.fn();
  waitRunLoops(*f.m);
  EXPECT_FALSE(f.wait()) << "the carry-on went through";
  EXPECT_EQ(f.engine->prompts().size(), 1u);
}

TEST(QuotaWait, CancelAndWithdraw) {
  Fixture f;
  f.m->quota.noteReport("claude-2", {{"five_hour", 1.0, 0, true}});
  f.engine->fail(kHit);
  f.send("work");
  Timer t = f.takeTimer();
  CancelQuotaWait(*f.m, f.reply, "r1", "w1");
  EXPECT_FALSE(f.wait());
  EXPECT_EQ(history(*f.w).back().text, "好,额度恢复后不自动接着做了;到时发一条消息就接着做。");
  EXPECT_EQ(f.frames.of("windowState").back().quotaWaitUntil, 0);
  t.fn();  // the old timer does nothing
  waitRunLoops(*f.m);
  EXPECT_EQ(f.engine->prompts().size(), 1u);
  CancelQuotaWait(*f.m, f.reply, "r2", "nope");
  ASSERT_EQ(f.replies.size(), 1u);
  EXPECT_EQ(f.replies[0].type, "error");

  {
    base::MutexLock l(f.w->mu);
    f.w->pending = {{"p1", "same", "", ""}, {"p2", "group job", "job-1", ""}, {"p3", "same", "", ""}};
    f.w->starting = "starting now";
  }
  f.replies.clear();
  testutil::LogCapture log;
  WithdrawQueued(*f.m, f.reply, "r3", "w1", 2, "group job");
  WithdrawQueued(*f.m, f.reply, "r4", "w1", 0, "starting now");
  WithdrawQueued(*f.m, f.reply, "r5", "w1", 3, "same");
  EXPECT_NE(log.text().find("[cmd] WITHDRAWN window=w1"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("same"), std::string::npos) << "the user's text stays out of the log";
  ASSERT_EQ(f.replies.size(), 3u);
  EXPECT_EQ(f.replies[0].type, "error");
  EXPECT_EQ(f.replies[0].MsgKey, "这是群里派来的活,到群聊里停");
  EXPECT_EQ(f.replies[1].type, "error");
  EXPECT_EQ(f.replies[1].MsgKey, "这条已经开始跑了,撤不回来");
  EXPECT_EQ(f.replies[2].type, "queuedWithdrawn");
  EXPECT_EQ(f.replies[2].text, "same");
  base::MutexLock l(f.w->mu);
  ASSERT_EQ(f.w->pending.size(), 2u);
  EXPECT_EQ(f.w->pending[0].prompt, "p1") << "the one at the index went";
}

TEST(QuotaSwitch, AutoSwitchCarriesOnOnceAndNeverSwitchesTwice) {
  Fixture f;
  f.claude2At(0.30);
  SetAutoSwitch(*f.m, f.reply, "r1", true);
  ASSERT_EQ(f.replies.size(), 1u);
  EXPECT_EQ(f.replies[0].type, "config");
  EXPECT_TRUE(f.m->AutoSwitchEnabled());
  f.engine->fail(kHit);
  f.engine->fail(kHit);
  f.send("work");
  auto done = f.frames.of("turnDone");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].quota->switched, "claude-2");
  EXPECT_EQ(done[0].quota->targetPct, -1);
  EXPECT_EQ(f.m->accounts.currentAccountID(), "claude-2");
  auto prompts = f.engine->prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1], "继续");
  // The carry-on hit again: a target and a wait, no second switch.
  EXPECT_TRUE(done[1].quota->switched.empty());
  ASSERT_TRUE(f.wait());
  EXPECT_EQ(f.wait()->account, "claude-2");
}

TEST(QuotaSwitch, Refusals) {
  Fixture f;
  f.claude2At(0.30);
  QuotaSwitch(*f.m, f.reply, "r1", "w1", "codex", false);
  QuotaSwitch(*f.m, f.reply, "r2", "nope", "claude-2", false);
  {
    base::MutexLock l(f.w->mu);
    f.w->engine = "codex";
  }
  QuotaSwitch(*f.m, f.reply, "r3", "w1", "claude-2", false);
  {
    base::MutexLock l(f.w->mu);
    f.w->engine = "claude";
    f.w->state = "running";
  }
  QuotaSwitch(*f.m, f.reply, "r4", "w1", "claude-2", false);
  ASSERT_EQ(f.replies.size(), 4u);
  for (const auto& r : f.replies) EXPECT_EQ(r.type, "error");
  EXPECT_EQ(f.m->accounts.currentAccountID(), "claude");
  // Only mirroring: the switch goes through, keeping the model the engine used.
  {
    base::MutexLock l(f.w->mu);
    f.w->mirroring = true;
    f.w->actualModel = "claude-opus-4";
  }
  QuotaSwitch(*f.m, f.reply, "r5", "w1", "claude-2", false);
  EXPECT_EQ(f.replies.size(), 4u);
  EXPECT_EQ(f.m->accounts.currentAccountID(), "claude-2");
  base::MutexLock l(f.w->mu);
  EXPECT_EQ(f.w->engine, "");
  EXPECT_EQ(f.w->model, "claude-opus-4");
}

}  // namespace
}  // namespace zvt::window
