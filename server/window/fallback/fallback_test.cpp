#include "server/window/fallback/fallback.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "server/window/core/testutil.hpp"
#include "server/window/record/events.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;
using namespace std::chrono_literals;

std::string record(const std::string& uuid, const std::string& from, const std::string& to,
                   const std::string& cat = "cyber", const std::string& ts = "2026-03-01T10:00:00.250Z") {
  return R"({"type":"system","subtype":"model_refusal_fallback","uuid":")" + uuid + R"(","timestamp":")" + ts +
         R"(","originalModel":")" + from + R"(","fallbackModel":")" + to + R"(","apiRefusalCategory":")" + cat +
         "\"}\n";
}

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

struct Fixture {
  TempDir dir;
  std::unique_ptr<Manager> m;
  std::shared_ptr<Window> w;
  std::vector<protocol::Outbound> sent;
  std::mutex sentMu;
  Subscription sub;
  Time now = Time(std::chrono::hours(500000));

  Fixture() {
    ManagerOptions o;
    o.now = [this] { return now; };
    m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background(), o);
    w = std::make_shared<Window>("w1", dir.path(), "");
    {
      base::MutexLock l(w->mu);
      w->model = "claude-opus-4-1";
    }
    {
      base::MutexLock l(m->mu);
      m->windows["w1"] = w;
      m->order.push_back("w1");
    }
    sub = m->Subscribe([this](const protocol::Outbound& f) {
      std::lock_guard l(sentMu);
      if (f.type == "modelNotice") sent.push_back(f);
    });
  }
  ~Fixture() {
    if (sub.unsubscribe) sub.unsubscribe();
  }
  fbRecord rec(const std::string& uuid, Time at) {
    return {.UUID = uuid, .From = "claude-opus-4-1", .To = "claude-sonnet-4-5", .Category = "cyber", .At = at};
  }
  // What a restore at time t leaves behind.
  void restoredAt(Time t) {
    base::MutexLock l(w->mu);
    w->fb.active = false;
    w->fb.restoredAt = t;
    w->fb.pausedUntil = {};
  }
};

TEST(ModelNames, StripCompareAndShow) {
  EXPECT_EQ(stripModelSuffix(" claude-sonnet-4-5[1m] "), "claude-sonnet-4-5");
  EXPECT_EQ(stripModelSuffix("[1m]"), "[1m]");
  EXPECT_TRUE(sameModelID("Claude-Sonnet-4-5[1m]", "claude-sonnet-4-5"));
  EXPECT_FALSE(sameModelID("", ""));
  EXPECT_FALSE(sameModelID("opus", "sonnet"));
  const std::pair<const char*, const char*> cases[] = {
      {"claude-opus-4-1-20250805", "Opus 4.1"}, {"claude-sonnet-4-5[1m]", "Sonnet 4.5"},
      {"opus", "Opus"},                         {"sonnet", "Sonnet"},
      {"gpt-5.1", "gpt-5.1"},                   {"claude-", "claude-"},
      {"claude-haiku-4-5-20251001", "Haiku 4.5"}};
  for (auto [in, want] : cases) EXPECT_EQ(prettyModel(in), want) << in;
}

TEST(FallbackLine, OnlyRealMovesAreRecords) {
  fbRecord r;
  ASSERT_TRUE(parseFallbackLine(record("u1", "claude-opus-4-1[1m]", "claude-sonnet-4-5"), r));
  EXPECT_EQ(r.UUID, "u1");
  EXPECT_EQ(r.From, "claude-opus-4-1");
  EXPECT_EQ(r.Category, "cyber");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(r.At.time_since_epoch()).count() % 1000, 250);
  const std::string rejects[] = {
      record("u2", "claude-opus-4-1", "Claude-Opus-4-1[1m]"),  // same model
      record("u3", "claude-opus-4-1", ""),                     // no fallback model
      R"({"type":"user","subtype":"model_refusal_fallback","fallbackModel":"x"})",
      R"({"type":"system","subtype":"other","note":"model_refusal_fallback","fallbackModel":"x"})",
      R"({"type":"system","subtype":"model_refusal_fallback",)",
  };
  for (const auto& line : rejects) EXPECT_FALSE(parseFallbackLine(line, r)) << line;
  const auto before = Clock::now();
  // A time the clock cannot hold (after the year 2262) is taken as now, like one that is no time.
  for (const char* at : {"yesterday", "9999-12-31T23:59:59.999Z"}) {
    ASSERT_TRUE(parseFallbackLine(record("u4", "a", "b", "", at), r)) << at;
    EXPECT_GE(r.At, before) << at;
    EXPECT_LE(r.At, Clock::now()) << at;
  }
}

TEST(FallbackScan, ReadsOnlyWhatIsNewAndWholeLines) {
  Fixture f;
  const std::string path = f.dir.file("s.jsonl");
  append(path, record("old", "claude-opus-4-1", "claude-sonnet-4-5"));
  primeFallbackScan(*f.w, path);
  EXPECT_TRUE(scanFallbacks(*f.w, path).empty());  // in the file before the turn

  std::string line = record("n1", "claude-opus-4-1", "claude-sonnet-4-5");
  append(path, "{\"type\":\"user\"}\n" + line.substr(0, 30));
  EXPECT_TRUE(scanFallbacks(*f.w, path).empty());  // the move's line is not finished yet
  append(path, line.substr(30));
  auto got = scanFallbacks(*f.w, path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].UUID, "n1");
  EXPECT_TRUE(scanFallbacks(*f.w, path).empty());

  // A shorter file starts over at its end.
  std::ofstream(path, std::ios::trunc) << record("r1", "a", "b");
  EXPECT_TRUE(scanFallbacks(*f.w, path).empty());
  append(path, record("r2", "a", "b"));
  ASSERT_EQ(scanFallbacks(*f.w, path).size(), 1u);

  // A file that did not exist when the turn began is read from its start.
  Fixture g;
  primeFallbackScan(*g.w, "");
  const std::string fresh = g.dir.file("new.jsonl");
  append(fresh, record("f1", "a", "b") + record("f2", "a", "c"));
  got = scanFallbacks(*g.w, fresh);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].UUID, "f2");
  EXPECT_TRUE(scanFallbacks(*g.w, g.dir.file("missing.jsonl")).empty());
}

TEST(FallbackScan, ReadsAtMostTheLastFourMiB) {
  Fixture f;
  const std::string path = f.dir.file("s.jsonl");
  append(path, "{}\n");
  primeFallbackScan(*f.w, path);
  append(path, record("early", "a", "b"));
  std::string filler(1000, 'x');
  filler += '\n';
  std::string block;
  for (int i = 0; i < 4300; ++i) block += filler;  // over 4 MiB
  append(path, block + record("late", "a", "b"));
  auto got = scanFallbacks(*f.w, path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].UUID, "late");
}

TEST(FallbackNote, AnnouncesOnceAndShowsInTheWindowList) {
  Fixture f;
  f.w->setLocale("zh-CN");
  auto r = f.rec("u1", f.now);
  noteFallback(*f.m, *f.w, r);
  noteFallback(*f.m, *f.w, r);  // the same record scanned again
  ASSERT_EQ(f.sent.size(), 1u);
  const auto& n = f.sent[0];
  EXPECT_EQ(n.windowId, "w1");
  ASSERT_TRUE(n.modelFallback);
  EXPECT_EQ(n.modelFallback->id, "fb|switched|u1");
  EXPECT_EQ(n.modelFallback->state, "switched");
  EXPECT_TRUE(n.MsgKey.empty());
  EXPECT_EQ(n.message,
            "🛡 Opus 4.1 的安全措施把这段对话转给了 Sonnet 4.5(类别:网络安全)。之后都由 Sonnet 4.5 "
            "回复,可以在手机上手动切回。");
  bool pinned = false;
  for (const auto& ev : history(*f.w)) pinned |= ev.kind == "status" && ev.modelFallback && ev.text == n.message;
  EXPECT_TRUE(pinned);
  base::MutexLock l(f.w->mu);
  auto shown = f.w->modelFallbackLocked();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->state, "switched");
  EXPECT_TRUE(shown->id.empty());
}

TEST(FallbackNote, MoveToTheWindowsOwnModelIsNoMove) {
  Fixture f;
  fbRecord r = f.rec("u1", f.now);
  r.To = "Claude-Opus-4-1[1m]";
  r.From = "claude-sonnet-4-5";
  noteFallback(*f.m, *f.w, r);
  EXPECT_TRUE(f.sent.empty());
  base::MutexLock l(f.w->mu);
  EXPECT_FALSE(f.w->modelFallbackLocked());
}

TEST(FallbackNote, TwoQuickReturnsPauseAutoRestoreForAnHour) {
  Fixture f;
  {
    base::MutexLock l(f.m->mu);
    f.m->autoRestore = true;
  }
  const Time t0 = f.now;
  noteFallback(*f.m, *f.w, f.rec("a", t0));
  EXPECT_EQ(f.sent.back().modelFallback->restoreAtMs,
            std::chrono::duration_cast<std::chrono::milliseconds>((t0 + 10min).time_since_epoch()).count());
  f.restoredAt(t0 + 1min);
  f.now = t0 + 6min;
  noteFallback(*f.m, *f.w, f.rec("b", f.now));
  auto strike1 = *f.sent.back().modelFallback;
  EXPECT_EQ(strike1.state, "switched");
  EXPECT_TRUE(strike1.auto_);
  EXPECT_EQ(strike1.restoreAtMs, 0);  // a strike waits for the turn's end
  f.restoredAt(f.now + 1min);
  f.now += 6min;
  noteFallback(*f.m, *f.w, f.rec("c", f.now));
  auto paused = *f.sent.back().modelFallback;
  EXPECT_EQ(paused.state, "paused");
  EXPECT_EQ(paused.id, "fb|paused|c");
  EXPECT_FALSE(paused.auto_);
  EXPECT_EQ(paused.pausedUntilMs,
            std::chrono::duration_cast<std::chrono::milliseconds>((f.now + 1h).time_since_epoch()).count());
  EXPECT_TRUE(f.sent.back().message.starts_with("⏸ Opus 4.1"));

  // Eleven minutes after a restore counts no strike.
  f.restoredAt(f.now);
  f.now += 11min;
  noteFallback(*f.m, *f.w, f.rec("d", f.now));
  base::MutexLock l(f.w->mu);
  EXPECT_EQ(f.w->fb.strikes, 0);
}

protocol::ModelFallback mf(std::string state, std::string from = "", std::string to = "", std::string target = "") {
  protocol::ModelFallback f;
  f.state = std::move(state);
  f.from = std::move(from);
  f.to = std::move(to);
  f.target = std::move(target);
  return f;
}

TEST(FallbackText, EveryStateReadsRight) {
  auto f = mf("switched", "claude-opus-4-1", "claude-sonnet-4-5");
  const std::string model = "claude-opus-4-1";
  auto text = [&](protocol::ModelFallback x) { return fallbackText("zh-CN", model, x); };
  EXPECT_EQ(text(f), "🛡 Opus 4.1 的安全措施把这段对话转给了 Sonnet 4.5(类别:未说明)。之后都由 Sonnet 4.5 回复,可以在手机上手动切回。");
  auto a = f;
  a.auto_ = true;
  a.category = "bio";
  EXPECT_EQ(text(a), "🛡 Opus 4.1 的安全措施把这段对话转给了 Sonnet 4.5(类别:生物)。稍后会自动切回 Opus 4.1。");
  a.target = "claude-opus-4-5";
  EXPECT_EQ(text(a), "🛡 Opus 4.1 的安全措施把这段对话转给了 Sonnet 4.5(类别:生物)。稍后会按设置切到 Opus 4.5。");
  auto t = f;
  t.target = "claude-opus-4-5";
  t.category = "weird";
  EXPECT_EQ(text(t), "🛡 Opus 4.1 的安全措施把这段对话转给了 Sonnet 4.5(类别:weird)。之后都由 Sonnet 4.5 回复,可以在手机上手动切到 Opus 4.5。");
  EXPECT_EQ(text(mf("restored", "claude-opus-4-1")), "↩️ 已切回 Opus 4.1。");
  EXPECT_EQ(text(mf("restored", "", "", "claude-opus-4-5")), "↪️ 已按设置切到 Opus 4.5。");
  EXPECT_EQ(text(mf("failed")), "⚠️ 还没能切回 Opus 4.1:有后台任务在跑,不能重启它所在的进程。等它们结束后会再试。");
  EXPECT_EQ(fallbackText("en", model, mf("restored")), "↩️ Switched back to Opus 4.1.");
  EXPECT_EQ(fallbackCategoryName("en", "cyber"), "cybersecurity");
}

TEST(FallbackReroutes, EachGetsItsOwnNoticeAndTheStateStays) {
  Fixture f;
  noteReroutes(*f.m, *f.w,
               {{"gpt-5.1", "gpt-5.1-mini", "highRiskCyberActivity", "t1"},
                {"gpt-5.1", "", "x", "t1"},
                {"gpt-5.1", "gpt-5", "other", "t1"}});
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[0].modelFallback->id, "fb|rerouted|t1");
  EXPECT_EQ(f.sent[0].modelFallback->category, "cyber");
  EXPECT_EQ(f.sent[1].modelFallback->id, "fb|rerouted|t1|3");
  EXPECT_EQ(f.sent[1].modelFallback->category, "");
  EXPECT_TRUE(f.sent[0].message.find("网络安全") != std::string::npos);
  base::MutexLock l(f.w->mu);
  EXPECT_FALSE(f.w->modelFallbackLocked());
}

TEST(PlatformTargets, PlatformAndEffectiveTarget) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "claude"}, {"claude-2", "claude"}, {"codex", "codex"}, {"provider-kimi", ""}, {"-x", "-x"}};
  for (auto [e, want] : cases) EXPECT_EQ(restorePlatform(e), want) << e;
  EXPECT_EQ(effectiveTarget("claude-opus-4-5", "claude-opus-4-1", "claude-opus-4-1"), "claude-opus-4-5");
  EXPECT_EQ(effectiveTarget("claude-opus-4-1[1m]", "claude-opus-4-1", "x"), "");
  EXPECT_EQ(effectiveTarget("", "a", "b"), "");
}

}  // namespace
}  // namespace zvt::window
