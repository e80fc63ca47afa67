// The consent gates over a recording engine: which messages get through, which turns run,
// and what withdrawing a consent key stops.
#include "server/providers/window/gates.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "server/providers/runtime/state.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/lifecycle/engineswitch.hpp"
#include "server/window/record/events.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {
namespace {

using namespace std::chrono_literals;
using protocol::Outbound;
using testutil::TempDir;

// Counts its runs; with hold set a run lasts until its turn is cancelled.
class RecordingEngine : public Executor {
 public:
  std::mutex mu_;
  executor::RunResult Run(const base::Context& ctx, const executor::Request& req, const executor::OutputFunc&) override {
    {
      std::lock_guard l(mu_);
      prompts_.push_back(req.Prompt);
      cv_.notify_all();
    }
    if (hold) {
      ctx.wait();
      return {{}, base::Error(base::ErrCanceled, "cancelled")};
    }
    std::lock_guard l(mu_);
    if (!error.empty()) return {{}, base::Error(error)};
    return {};
  }
  void waitRuns(size_t n) {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, 10s, [&] { return prompts_.size() >= n; }));
  }
  size_t runs() {
    std::lock_guard l(mu_);
    return prompts_.size();
  }
  std::atomic<bool> hold{false};
  std::string error;  // guarded by mu_

 private:
  std::condition_variable cv_;
  std::vector<std::string> prompts_;
};

constexpr const char* kKey = "custom-127.0.0.1";

struct Gates {
  TempDir dir;
  std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
  std::unique_ptr<Manager> m;
  std::vector<Outbound> replies;
  ReplyFn reply = [this](const Outbound& f) { replies.push_back(f); };

  explicit Gates(const std::string& windowsJson) {
    installProviderHooks();
    testutil::writeText(dir.file("windows.json"), windowsJson);
    m = NewManager(engine, "", dir.path(), dir.file("windows.json"), base::Context::Background());
    // One provider exists; "provider-gone" was removed.
    providers::Instance p;
    p.id = "provider-custom";
    p.preset = "custom";
    p.baseUrl = "http://127.0.0.1";
    p.apiKey = "sk-gates-0123456789";
    SetProviderRuntime(*m, {p}, nullptr, nullptr);
  }
  ~Gates() {
    waitRunLoops(*m);
    turnHooks() = {};
  }
  void send(const std::string& consent, const std::string& window = "w1") {
    CommandRequest r;
    r.windowId = window;
    r.text = "hello";
    r.consent = consent;
    CommandOpts(*m, reply, r);
  }
  std::string marker(const std::string& window = "w1") {
    auto w = m->get(window);
    base::MutexLock l(w->mu);
    return w->providerConsent;
  }
};

std::string windowOn(const std::string& id, const std::string& engine, const std::string& consent = "") {
  std::string s = R"({"id":")" + id + R"(","dir":"/tmp","title":")" + id + R"(")";
  if (!engine.empty()) s += R"(,"engine":")" + engine + R"(")";
  if (!consent.empty()) s += R"(,"providerConsent":")" + consent + R"(")";
  return s + "}";
}

TEST(ConsentGate, MessagesNeedTheKeyOfTheirEngine) {
  struct Case {
    const char* name;
    std::string engine, marker, consent;
    std::string refusal;  // the error's Chinese text; "" when the message goes on
  };
  const Case cases[] = {
      {"provider, right key", "provider-custom", "", kKey, ""},
      {"provider, no key", "provider-custom", kKey, "", "需要先在新版 App 里同意把内容发给 127.0.0.1"},
      {"provider, another key", "provider-custom", kKey, "custom-other", "需要先在新版 App 里同意把内容发给 127.0.0.1"},
      {"removed provider", "provider-gone", "", "anything", "这个窗口用的 AI 平台已删除,请换一个"},
      {"ACP agent, its kind", "grok", "", "grok", ""},
      {"ACP agent, no key", "grok", "", "", "需要先在新版 App 里同意把内容发给 xAI"},
      {"claude with a key", "", "", kKey, "这个窗口刚换了 AI 引擎,确认一下再发送"},
      {"claude without", "", "", "", ""},
  };
  for (const auto& c : cases) {
    Gates g("[" + windowOn("w1", c.engine, c.marker) + "]");
    auto w = g.m->get("w1");
    ASSERT_TRUE(w);
    bool passed = commandProviderGate(*g.m, g.reply, *w, c.consent);
    if (c.refusal.empty()) {
      EXPECT_TRUE(passed) << c.name;
      EXPECT_TRUE(g.replies.empty()) << c.name;
      continue;
    }
    EXPECT_FALSE(passed) << c.name;
    ASSERT_EQ(g.replies.size(), 1u) << c.name;
    EXPECT_EQ(g.replies[0].type, "error") << c.name;
    EXPECT_EQ(g.replies[0].windowId, "w1") << c.name;
    EXPECT_EQ(g.replies[0].message, c.refusal) << c.name;
    EXPECT_EQ(g.marker(), c.marker) << c.name << ": a refused message leaves the marker";
  }
}

// The turn gate reads only the marker: a turn nobody sent a message for runs while the
// marker holds the key, and is refused (without calling the engine) once it does not.
TEST(ConsentGate, TurnsRunOnlyWhileTheMarkerHoldsTheKey) {
  Gates g("[" + windowOn("w1", "provider-custom", kKey) + "," + windowOn("w2", "provider-custom", "custom-old") + "," +
          windowOn("w3", "provider-gone", "x") + "," + windowOn("w4", "codex") + "]");
  EXPECT_EQ(providerTurnBlock(*g.m, *g.m->get("w1")), "");
  EXPECT_EQ(providerTurnBlock(*g.m, *g.m->get("w4")), "");
  g.m->NoteWindowLocale("w2", "en");
  EXPECT_EQ(providerTurnBlock(*g.m, *g.m->get("w2")), "You first need to agree in the new version of the app to send content to 127.0.0.1")
      << "translated for the window";
  EXPECT_FALSE(providerTurnBlock(*g.m, *g.m->get("w3")).empty());

  auto w2 = g.m->get("w2");
  ASSERT_TRUE(tryBeginTurn(*w2));
  auto out = runTurnOnce(*g.m, w2, "queued work");
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(g.engine->runs(), 0u) << "no engine process for a turn without consent";
  auto evs = history(*w2);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().kind, "error");
  EXPECT_EQ(evs.back().text, "❌ " + out.message);
}

// The road a phone takes: a message with the key runs and stores the key on the window;
// withdrawing the key cancels the running turn, and the next message without it is refused.
TEST(ConsentGate, WithdrawingTheKeyStopsTheWindow) {
  Gates g("[" + windowOn("w1", "provider-custom") + "," + windowOn("w2", "grok", "grok") + "]");
  g.engine->hold = true;
  g.send(kKey);
  g.engine->waitRuns(1);
  EXPECT_EQ(g.marker(), kKey);
  EXPECT_TRUE(base::read_file(g.dir.file("windows.json")).value_or("").find(kKey) != std::string::npos)
      << "the marker is saved";

  testutil::LogCapture log;
  RevokeProviderConsent(*g.m, "   ");
  RevokeProviderConsent(*g.m, "custom-nobody");
  EXPECT_EQ(g.marker(), kKey) << "a blank or unheld key changes nothing";
  RevokeProviderConsent(*g.m, std::string(" ") + kKey + " ");
  waitRunLoops(*g.m);
  EXPECT_EQ(g.marker(), "");
  EXPECT_EQ(g.marker("w2"), "grok") << "other keys stay";
  EXPECT_EQ(getState(*g.m->get("w1")), "idle");
  EXPECT_NE(log.text().find("AI provider consent \"custom-127.0.0.1\" revoked from a client — 1 window(s) stopped"),
            std::string::npos)
      << log.text();

  g.engine->hold = false;
  g.replies.clear();
  g.send("");
  ASSERT_EQ(g.replies.size(), 1u);
  EXPECT_EQ(g.replies[0].message, "需要先在新版 App 里同意把内容发给 127.0.0.1");
  EXPECT_EQ(g.engine->runs(), 1u) << "the refused message never reaches the engine";
}

// A turn the provider refused for its key shows the refusal text, and the key itself
// shows nowhere: not in the window, not in the log.
TEST(ConsentGate, ARefusedKeyIsExplainedWithoutShowingIt) {
  Gates g("[" + windowOn("w1", "provider-custom", kKey) + "]");
  {
    std::lock_guard l(g.engine->mu_);
    g.engine->error = "claude reported error: invalid x-api-key sk-gates-0123456789";
  }
  testutil::LogCapture log;
  auto w = g.m->get("w1");
  ASSERT_TRUE(tryBeginTurn(*w));
  auto out = runTurnOnce(*g.m, w, "hello");
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.message, "AI 平台拒绝了这个 Key(可能无效或已过期),请到「AI 平台」里更新 Key\ninvalid x-api-key ••••");
  EXPECT_EQ(log.text().find("sk-gates-0123456789"), std::string::npos) << log.text();
  EXPECT_EQ(history(*w).back().text, "❌ " + out.message);
}

}  // namespace
}  // namespace zvt::window
