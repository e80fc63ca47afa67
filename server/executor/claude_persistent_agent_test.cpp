// The persistent stream with the installed claude agent, against the loopback Messages API
// stand-in: turns, a tool use among them, share one process.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/executor/claude_persistent.hpp"
#include "testing/fakeapi/fake_api.hpp"

namespace zvt::executor {
namespace {

using namespace std::chrono_literals;

std::string agentPath() {
  if (const char* p = std::getenv("ZVT_CLAUDE_AGENT"); p != nullptr && *p != '\0') return p;
  const char* src = std::getenv("ZVT_SOURCE_DIR");
  return std::string(src != nullptr && *src != '\0' ? src : ZVT_SOURCE_ROOT) + "/build/agent/node_modules/.bin/claude";
}

class PersistentAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(agentPath().c_str(), X_OK) != 0)
      GTEST_SKIP() << "the claude agent is not installed at " << agentPath()
                   << " (install it with: npm install --prefix build/agent @anthropic-ai/claude-code@2.1.328,"
                      " or point ZVT_CLAUDE_AGENT at one)";
    char tmpl[] = "/tmp/zvt-stream-agent-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(base::make_dirs(dir_ + "/home"));
    ASSERT_TRUE(base::make_dirs(dir_ + "/work"));
    auto env = base::Environ::current();
    const auto inherited = env.entries();
    for (auto& [name, value] : inherited)
      if (name.starts_with("ANTHROPIC_") || name.starts_with("CLAUDE") || base::ascii_upper(name).ends_with("_PROXY"))
        env.unset(name);
    env.set("HOME", dir_ + "/home");
    env.set("ANTHROPIC_BASE_URL", api_.url());
    env.set("ANTHROPIC_API_KEY", "test-key-not-secret");
    env.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    engine_.Env = env;
    engine_.Bin = agentPath();
    engine_.ExecForm = true;
  }
  void TearDown() override {
    engine_.Close("w1");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  RunResult run(const std::string& prompt) {
    Request req;
    req.WindowID = "w1";
    req.Prompt = prompt;
    req.Dir = dir_ + "/work";
    req.Model = "claude-sonnet-4-5";
    req.SessionID = session_;
    auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(120));
    auto rr = engine_.Run(ctx, req, [](std::string_view) {});
    cancel();
    if (rr.ok()) session_ = rr.result.SessionID;
    return rr;
  }

  testing::FakeMessagesAPI api_;
  std::string dir_;
  StreamClaude engine_;
  std::string session_;
};

TEST_F(PersistentAgent, TurnsShareOneProcess) {
  std::mutex mu;
  std::vector<std::string> asked;
  engine_.OnAsk = [&](const base::Context&, const std::string& w, const std::string&, const std::string& tool,
                      const std::string& input) {
    std::lock_guard lock(mu);
    asked.push_back(w + " " + tool + " " + input);
    return AskAnswer{true, "", ""};
  };

  auto first = run("hello");
  ASSERT_TRUE(first.ok()) << first.err->message();
  EXPECT_EQ(first.result.Summary, testing::FakeMessagesAPI::kAnswer);
  int pid = engine_.PidOf("w1");
  ASSERT_NE(pid, 0);
  // The agent announces its session state when asked to, idle once the turn is over.
  EXPECT_TRUE([&] {
    for (int i = 0; i < 500 && !engine_.SessionIdle("w1").idle; ++i) std::this_thread::sleep_for(10ms);
    return engine_.SessionIdle("w1").idle;
  }());
  EXPECT_TRUE(engine_.SessionIdle("w1").known);

  auto second = run(std::string("please ") + testing::FakeMessagesAPI::kToolWord + " now");
  ASSERT_TRUE(second.ok()) << second.err->message();
  EXPECT_EQ(second.result.Summary, testing::FakeMessagesAPI::kToolDone);
  EXPECT_EQ(second.result.SessionID, first.result.SessionID);
  EXPECT_EQ(engine_.PidOf("w1"), pid) << "the same process served both turns";
  {
    // The agent treats the stand-in's command as read-only and runs it without asking;
    // any question it does ask arrives in-band, for this window.
    std::lock_guard lock(mu);
    for (auto& a : asked) EXPECT_TRUE(a.starts_with("w1 Bash ")) << a;
  }

  // Model changes go to the live process.
  EXPECT_TRUE(engine_.SetModel("w1", "claude-opus-4-1"));
  engine_.Close("w1");
  EXPECT_EQ(engine_.PidOf("w1"), 0);
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace zvt::executor
