// The persistent stream with the installed claude agent, against the loopback Messages API
// stand-in: turns, a tool use among them, share one process.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "server/executor/claude_persistent.hpp"
#include "testing/agenthome/agent_home.hpp"
#include "testing/fakeapi/fake_api.hpp"

namespace zvt::executor {
namespace {

using namespace std::chrono_literals;

class PersistentAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::ClaudeAgentMissing(); !why.empty()) GTEST_SKIP() << why;
    home_ = std::make_unique<testing::AgentHome>("stream-agent");
    ASSERT_TRUE(home_->ok());
    work_ = home_->dir("work");
    ASSERT_FALSE(work_.empty());
    std::string home = home_->dir("home");
    ASSERT_FALSE(home.empty());
    engine_.Env = testing::ClaudeAgentEnv(home, api_.url());
    engine_.Bin = testing::ClaudeAgentBin();
    engine_.ExecForm = true;
  }
  void TearDown() override {
    engine_.Close("w1");
    home_.reset();
  }

  RunResult run(const std::string& prompt) {
    Request req;
    req.WindowID = "w1";
    req.Prompt = prompt;
    req.Dir = work_;
    req.Model = "claude-sonnet-4-5";
    req.SessionID = session_;
    auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(120));
    auto rr = engine_.Run(ctx, req, [](std::string_view) {});
    cancel();
    if (rr.ok()) session_ = rr.result.SessionID;
    return rr;
  }

  testing::FakeMessagesAPI api_;
  std::unique_ptr<testing::AgentHome> home_;
  std::string work_;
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
