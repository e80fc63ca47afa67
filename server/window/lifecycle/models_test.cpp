// Engine model lists and the engine switch with consent.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "server/window/core/testutil.hpp"
#include "server/window/lifecycle/engineswitch.hpp"
#include "server/window/lifecycle/models.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;
using namespace std::chrono_literals;

// An engine with an executable and a model list the test changes.
class ListingEngine : public executor::Executor, public executor::ModelLister, public executor::BinaryHolder {
 public:
  explicit ListingEngine(std::string bin = "") : bin_(std::move(bin)) {}
  executor::RunResult Run(const base::Context&, const executor::Request&, const executor::OutputFunc&) override {
    return {};
  }
  std::vector<protocol::ModelChoice> Models(const base::Context&) override {
    std::unique_lock l(mu_);
    scans_++;
    cv_.wait(l, [&] { return !held_; });
    return models_;
  }
  // While held, a scan waits (an engine that takes its time to answer).
  void hold(bool h) {
    std::lock_guard l(mu_);
    held_ = h;
    cv_.notify_all();
  }
  std::string BinPath() const override { return bin_; }
  void set(std::vector<protocol::ModelChoice> m) {
    std::lock_guard l(mu_);
    models_ = std::move(m);
  }
  int scans() const {
    std::lock_guard l(mu_);
    return scans_;
  }

 private:
  std::string bin_;
  mutable std::mutex mu_;
  std::vector<protocol::ModelChoice> models_;
  int scans_ = 0;
  bool held_ = false;
  std::condition_variable cv_;
};

std::vector<protocol::ModelChoice> models(int n) {
  std::vector<protocol::ModelChoice> out;
  for (int i = 0; i < n; ++i) out.push_back({"m" + std::to_string(i), "M" + std::to_string(i), {}});
  return out;
}

template <class F>
bool waitFor(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

struct Registry {
  TempDir dir;
  std::shared_ptr<ListingEngine> claude = std::make_shared<ListingEngine>(dir.file("claude-bin"));
  std::shared_ptr<ListingEngine> codex = std::make_shared<ListingEngine>(dir.file("codex-bin"));
  std::shared_ptr<executor::Multi> multi = std::make_shared<executor::Multi>("claude");
  std::unique_ptr<Manager> m;
  std::mutex mu;
  std::vector<protocol::Outbound> frames;  // broadcasts
  std::vector<protocol::Outbound> replies;
  ReplyFn reply = [this](const protocol::Outbound& f) {
    std::lock_guard l(mu);
    replies.push_back(f);
  };
  Subscription sub;

  explicit Registry(ManagerOptions opts = {}) {
    testutil::writeText(dir.file("claude-bin"), "v1");
    testutil::writeText(dir.file("codex-bin"), "v1");
    multi->Register("claude", claude, {}, "Claude");
    multi->Register("codex", codex, {}, "Codex");
    m = NewManager(multi, "", dir.path(), dir.file("windows.json"), base::Context::Background(), opts);
    StartModelWatch(*m);
    sub = m->Subscribe([this](const protocol::Outbound& f) {
      std::lock_guard l(mu);
      frames.push_back(f);
    });
  }
  // A broadcast already under way may still reach the subscriber: the Manager, whose
  // tasks make them, goes first while the recorded frames still exist.
  ~Registry() {
    sub.unsubscribe();
    m.reset();
  }
  size_t replyCount() {
    std::lock_guard l(mu);
    return replies.size();
  }
  std::vector<protocol::Outbound> framesOf(const std::string& type) {
    std::lock_guard l(mu);
    std::vector<protocol::Outbound> out;
    for (const auto& f : frames)
      if (f.type == type) out.push_back(f);
    return out;
  }
};

TEST(EngineModels, RefreshCachesAndKeepsEarlierLists) {
  Registry r;
  EXPECT_TRUE(engineModelsStale(*r.m));
  auto first = Engines(*r.m);  // built from the empty cache; starts a refresh
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].name, "claude");
  EXPECT_TRUE(first[0].models.empty());
  ASSERT_TRUE(waitFor([&] { return !r.framesOf("deviceInfo").empty(); }));

  r.claude->set(models(3));
  auto counts = refreshModelsFor(*r.m, "");
  EXPECT_EQ(counts, (std::map<std::string, int>{{"claude", 3}, {"codex", 0}}));
  auto list = Engines(*r.m);
  EXPECT_EQ(list[0].models.size(), 3u);
  int64_t at = list[0].modelsAt;
  EXPECT_GT(at, 0);
  EXPECT_EQ(list[1].modelsAt, 0) << "never stored a list";
  EXPECT_FALSE(engineModelsStale(*r.m));
  auto info = r.framesOf("deviceInfo").back();
  ASSERT_EQ(info.engines.size(), 2u);
  EXPECT_EQ(info.engines[0].models.size(), 3u);
  EXPECT_FALSE(r.framesOf("config").empty()) << "the claude restore choices changed";

  // A scan that finds nothing keeps the last list and its time.
  r.claude->set({});
  counts = refreshModelsFor(*r.m, "claude");
  EXPECT_EQ(counts, (std::map<std::string, int>{{"claude", 3}}));
  EXPECT_EQ(Engines(*r.m)[0].models.size(), 3u);
  EXPECT_EQ(Engines(*r.m)[0].modelsAt, at);
}

// A connecting client is sent the device info as the cache holds it: fifty of them on an
// empty cache launch no engine. A stale engine list elsewhere starts one refresh that later
// callers share (one scan per engine, one device-info broadcast), and a fresh cache
// launches nothing.
TEST(EngineModels, ConnectionsLaunchNothingAndStaleListsShareOneRefresh) {
  Registry r;
  for (int i = 0; i < 50; ++i) {
    auto f = cachedDeviceInfoFrame(*r.m);
    ASSERT_EQ(f.engines.size() + f.moreEngines.size(), 2u);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.claude->scans(), 0) << "a connection launches no engine";
  EXPECT_EQ(r.codex->scans(), 0);
  EXPECT_TRUE(engineModelsStale(*r.m));

  r.claude->hold(true);
  for (int i = 0; i < 50; ++i) deviceInfoFrame(*r.m);
  ASSERT_TRUE(waitFor([&] { return r.claude->scans() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.claude->scans(), 1);
  r.claude->set(models(2));
  r.claude->hold(false);
  ASSERT_TRUE(waitFor([&] { return r.framesOf("deviceInfo").size() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.framesOf("deviceInfo").size(), 1u);
  EXPECT_EQ(r.codex->scans(), 1);
  EXPECT_FALSE(engineModelsStale(*r.m));
  EXPECT_EQ(cachedDeviceInfoFrame(*r.m).engines.at(0).models.size(), 2u) << "the cache as it now is";

  for (int i = 0; i < 50; ++i) deviceInfoFrame(*r.m);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.claude->scans(), 1) << "a fresh cache launches no engine";
  EXPECT_EQ(r.codex->scans(), 1);
  EXPECT_EQ(r.framesOf("deviceInfo").size(), 1u) << "nor broadcasts to everyone";
}

// A scan of one engine already under way (the watcher's, a full refresh's) is joined, not
// repeated: the second caller waits for it and reports the list it stored.
TEST(EngineModels, OneScanPerEngineInFlight) {
  Registry r;
  r.claude->set(models(2));
  r.claude->hold(true);
  std::map<std::string, int> full, single;
  std::thread a([&] { full = refreshModelsFor(*r.m, ""); });
  ASSERT_TRUE(waitFor([&] { return r.claude->scans() == 1; }));
  std::thread b([&] { single = refreshModelsFor(*r.m, "claude"); });
  std::this_thread::sleep_for(200ms);  // b reaches the scan under way and waits
  r.claude->hold(false);
  a.join();
  b.join();
  EXPECT_EQ(r.claude->scans(), 1);
  EXPECT_EQ(full, (std::map<std::string, int>{{"claude", 2}, {"codex", 0}}));
  EXPECT_EQ(single, (std::map<std::string, int>{{"claude", 2}}));
  // Once it ended, asking again scans again.
  refreshModelsFor(*r.m, "claude");
  EXPECT_EQ(r.claude->scans(), 2);
}

TEST(EngineModels, StaleAfterTenMinutes) {
  std::atomic<int64_t> offset{0};
  ManagerOptions opts;
  opts.now = [&] { return Clock::now() + std::chrono::seconds(offset.load()); };
  Registry r(opts);
  refreshModelsFor(*r.m, "");
  EXPECT_FALSE(engineModelsStale(*r.m));
  int scans = r.claude->scans();
  Engines(*r.m);
  Engines(*r.m);
  EXPECT_EQ(r.claude->scans(), scans) << "fresh lists start no refresh";
  offset = 601;
  EXPECT_TRUE(engineModelsStale(*r.m));
}

TEST(EngineModels, RefreshModelsToasts) {
  Registry r;
  r.claude->set(models(3));
  RefreshModels(*r.m, r.reply, "q1", "");
  ASSERT_TRUE(waitFor([&] { return r.replyCount() == 1; }));
  RefreshModels(*r.m, r.reply, "q2", "provider-x");
  RefreshModels(*r.m, r.reply, "q3", "nosuch");
  ASSERT_TRUE(waitFor([&] { return r.replyCount() == 3; }));
  r.claude->set({});
  RefreshModels(*r.m, r.reply, "q4", "codex");
  ASSERT_TRUE(waitFor([&] { return r.replyCount() == 4; }));
  std::map<std::string, protocol::Outbound> byReq;
  for (const auto& f : r.replies) byReq[f.reqId] = f;
  EXPECT_EQ(byReq["q1"].type, "toast");
  EXPECT_EQ(byReq["q1"].MsgKey, "已重新扫描:%s");
  EXPECT_EQ(byReq["q1"].message, "已重新扫描:claude 3 · codex 0");
  EXPECT_EQ(byReq["q2"].MsgKey, "没有可扫描的引擎");
  EXPECT_EQ(byReq["q3"].MsgKey, "没有可扫描的引擎");
  EXPECT_EQ(byReq["q4"].MsgKey, "没扫到模型(CLI 可能未安装或未登录)");
}

TEST(EngineModels, WatcherRescansTheChangedEngineOnly) {
  ManagerOptions opts;
  opts.modelBinWatchEvery = 5ms;
  testutil::LogCapture log;
  Registry r(opts);
  refreshModelsFor(*r.m, "");
  int claudeScans = r.claude->scans(), codexScans = r.codex->scans();
  testutil::writeText(r.dir.file("codex-bin"), "version 2");
  ASSERT_TRUE(waitFor([&] { return r.codex->scans() > codexScans; }));
  r.sub.unsubscribe();
  r.sub.unsubscribe = [] {};
  r.m.reset();  // joins the watcher
  EXPECT_NE(log.text().find("models: codex CLI changed on disk, re-scanning"), std::string::npos);
  EXPECT_EQ(log.text().find("re-scanning"), log.text().rfind("re-scanning")) << "logged once per change";
  EXPECT_EQ(r.claude->scans(), claudeScans);
}

TEST(EngineModels, OnlyARegistryIsWatched) {
  ManagerOptions opts;
  opts.modelBinWatchEvery = 5ms;
  testutil::TempDir dir;
  testutil::LogCapture log;
  auto m = NewManager(std::make_shared<ListingEngine>(), "", dir.path(), dir.file("windows.json"),
                      base::Context::Background(), opts);
  StartModelWatch(*m);
  std::this_thread::sleep_for(30ms);
  m.reset();
  EXPECT_EQ(log.text().find("re-scanning"), std::string::npos);
}

// --- the engine switch ---

struct Switch : Registry {
  Switch() {
    multi->Register("gemini", std::make_shared<ListingEngine>(), {}, "Gemini");
    multi->Register("claude-2", std::make_shared<ListingEngine>(), {}, "Claude 2");
    multi->Register("provider-kimi", std::make_shared<ListingEngine>(), {}, "Kimi");
    providers::Instance kimi;
    kimi.id = "provider-kimi";
    kimi.preset = "kimi";
    kimi.model = "kimi-k2";
    SetProviderRuntime(*m, {kimi}, nullptr, nullptr);
    m->accounts.setInstances({{.ID = "claude-2", .Kind = "claude", .Label = "Claude 2"}});
    auto w = std::make_shared<Window>("w", dir.path(), "");
    {
      base::MutexLock l(w->mu);
      w->Title = "W";
      w->claudeSession = "s1";
      w->model = "opus";
      w->effort = "max";
    }
    base::MutexLock l(m->mu);
    m->windows["w"] = w;
    m->order.push_back("w");
  }
  std::shared_ptr<Window> w() { return m->get("w"); }
  protocol::Outbound lastReply() {
    std::lock_guard l(mu);
    return replies.empty() ? protocol::Outbound{} : replies.back();
  }
  void run(const std::string& engine, const std::string& consent = "", const std::string& handoff = "") {
    {
      std::lock_guard l(mu);
      replies.clear();
      frames.clear();
    }
    SetWindowEngineWithConsent(*m, reply, "r1", "w", engine, handoff, consent);
  }
};

TEST(EngineSwitch, Refusals) {
  Switch s;
  struct Case {
    std::string engine, consent, key;
  } cases[] = {
      {"gemini", "", "需要先在新版 App 里同意把内容发给 %s"},
      {"gemini", "Gemini", "需要先在新版 App 里同意把内容发给 %s"},
      {"provider-gone", "gone", "这个 AI 平台不存在(可能已被删除)"},
      {"provider-kimi", "", "需要先在新版 App 里同意把内容发给 %s"},
      {"codex-9", "", "引擎未启用(先到「AI 管理」安装 / 登录)"},
  };
  for (const auto& c : cases) {
    s.run(c.engine, c.consent);
    auto f = s.lastReply();
    EXPECT_EQ(f.type, "error") << c.engine;
    EXPECT_EQ(f.MsgKey, c.key) << c.engine;
    EXPECT_EQ(f.reqId, "r1");
    EXPECT_EQ(f.windowId, "w");
    EXPECT_TRUE(s.framesOf("windows").empty()) << "a refusal changes nothing";
  }
  s.run("gemini");
  EXPECT_EQ(s.lastReply().message, "需要先在新版 App 里同意把内容发给 Google");
  s.run("nosuch-window-engine");
  // An account engine left in the registry after its account was removed.
  s.multi->Register("claude-7", std::make_shared<ListingEngine>(), {}, "");
  s.run("claude-7");
  EXPECT_EQ(s.lastReply().MsgKey, "这个账号已经移除了,换一个已登录的账号");
  SetWindowEngineWithConsent(*s.m, s.reply, "r2", "missing", "claude", "", "");
  EXPECT_EQ(s.lastReply().MsgKey, "窗口不存在");

  {
    base::MutexLock l(s.w()->mu);
    s.w()->state = "running";
  }
  s.run("claude-2");
  EXPECT_EQ(s.lastReply().MsgKey, "这一轮还在跑,等它结束再切换");
  {
    base::MutexLock l(s.w()->mu);
    s.w()->mirroring = true;  // the turn runs in a terminal elsewhere
  }
  s.run("claude-2");
  EXPECT_EQ(s.lastReply().type, "");
  EXPECT_EQ(s.w()->engineOf(), "claude-2");

  // The mirror of the old engine's session ends, and the window no longer shows a turn
  // running.
  EXPECT_FALSE(isMirroring(*s.w()));
  EXPECT_EQ(getState(*s.w()), "idle");
  auto states = s.framesOf("windowState");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].state, "idle");
}

TEST(EngineSwitch, SessionsModelsAndConsent) {
  Switch s;
  // Another account of the same engine keeps the session and the model.
  s.run("claude-2");
  {
    base::MutexLock l(s.w()->mu);
    EXPECT_EQ(s.w()->engine, "claude-2");
    EXPECT_EQ(s.w()->claudeSession, "s1");
    EXPECT_EQ(s.w()->model, "opus");
  }
  EXPECT_EQ(s.framesOf("windows").size(), 1u);

  // Another family without a carrier starts fresh with the hand-off text.
  s.run("gemini", "gemini", "digest");
  {
    base::MutexLock l(s.w()->mu);
    EXPECT_EQ(s.w()->engine, "gemini");
    EXPECT_EQ(s.w()->claudeSession, "");
    EXPECT_EQ(s.w()->model, "");
    EXPECT_EQ(s.w()->effort, "");
    EXPECT_EQ(s.w()->handoff, "digest");
    EXPECT_EQ(s.w()->providerConsent, "gemini");
  }

  // A provider gets its model and records its consent; a carried session is kept.
  {
    base::MutexLock l(s.w()->mu);
    s.w()->engine = "";
    s.w()->claudeSession = "s2";
  }
  setSessionCarrier([](Window&, const std::string& from, const std::string& to) {
    return from == "claude" && to == "provider-kimi" ? std::string("s2-copy") : std::string();
  });
  s.run("provider-kimi", "kimi");
  setSessionCarrier(nullptr);
  {
    base::MutexLock l(s.w()->mu);
    EXPECT_EQ(s.w()->claudeSession, "s2-copy");
    EXPECT_EQ(s.w()->model, "kimi-k2");
    EXPECT_EQ(s.w()->handoff, "");
    EXPECT_EQ(s.w()->providerConsent, "kimi");
  }

  // Back to a Claude account: no consent recorded.
  s.run("claude");
  EXPECT_EQ(s.w()->engineOf(), "claude");
  {
    base::MutexLock l(s.w()->mu);
    EXPECT_EQ(s.w()->providerConsent, "");
  }

  // With the main account removed, "claude" follows the current account.
  s.m->accounts.setCurrent("claude-2");
  s.m->accounts.setMainRemoved(true);
  s.run("claude");
  EXPECT_EQ(s.w()->engineOf(), "");
}

TEST(EngineSwitch, RevokedConsentLeavesTheWindow) {
  Switch s;
  s.run("gemini", "gemini");
  int cancelled = 0;
  {
    base::MutexLock l(s.w()->mu);
    s.w()->cancel = [&] { cancelled++; };
  }
  {
    base::MutexLock l(s.w()->supMu);
    s.w()->supActive = true;
  }
  size_t before = s.framesOf("windows").size();
  RevokeProviderConsent(*s.m, "kimi");
  EXPECT_EQ(s.framesOf("windows").size(), before) << "nobody held that consent";
  RevokeProviderConsent(*s.m, "gemini");
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(s.framesOf("windows").size(), before + 1);
  EXPECT_FALSE(s.w()->supState().active);
  base::MutexLock l(s.w()->mu);
  EXPECT_EQ(s.w()->providerConsent, "");
}

TEST(EngineSwitch, SplitAndGates) {
  std::vector<protocol::EngineInfo> list(4);
  list[0].name = "claude";
  list[1].name = "grok-abc";
  list[2].name = "codex";
  list[3].name = "copilot";
  auto [own, more] = splitEngines(list);
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[1].name, "codex");
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].name, "grok-abc");
  ASSERT_TRUE(more[0].disclose);
  EXPECT_EQ(more[0].disclose->preset, "grok");
  EXPECT_EQ(more[0].disclose->consentKey, "grok");
  EXPECT_EQ(more[0].disclose->region, "intl");
  EXPECT_EQ(more[0].disclose->nameEn, "Grok");
  EXPECT_TRUE(more[1].disclose->aggregator);

  struct Case {
    const char* engine;
    const char* cls;
  } classes[] = {{"", "claude"},           {"claude-2", "claude"},        {"codex-x", "codex"},
                 {"provider", "claude"},   {"provider-a", "provider:provider-a"}};
  for (const auto& c : classes) EXPECT_EQ(switchClass(c.engine), c.cls) << c.engine;
  TempDir dir;
  auto m = NewManager(nullptr, "", dir.path(), "", base::Context::Background());
  EXPECT_FALSE(consentGateOf(*m, "claude").needs);
  EXPECT_FALSE(consentGateOf(*m, "codex").needs);
  auto g = consentGateOf(*m, "copilot-1");
  EXPECT_TRUE(g.needs && g.exists);
  EXPECT_EQ(g.key, "copilot");
  EXPECT_EQ(g.name, "GitHub");
}

}  // namespace
}  // namespace zvt::window
