// The legacy gemini driver against the fake gemini agent's stream-json mode.
#include "server/executor/gemini.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "server/executor/codex_test_util.hpp"

namespace zvt::executor {
namespace {

using namespace std::chrono_literals;

class GeminiDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    gemini_.Bin = fake_.bin("gemini");
    gemini_.InstanceID = "gemini";
    gemini_.Settings.kill_grace = 300ms;
    gemini_.Env = fake_.env;
  }
  RunResult run(const Request& req) {
    text_.clear();
    return gemini_.Run(base::Context::Background(), req, [this](std::string_view c) { text_ += c; });
  }
  Request request(const std::string& prompt) {
    Request r;
    r.Prompt = prompt;
    r.Dir = fake_.dir + "/work";
    return r;
  }

  FakeEngineDir fake_;
  Gemini gemini_;
  std::string text_;
};

TEST_F(GeminiDriver, RunsATurnFromTheStream) {
  Request req = request("what is here");
  req.Model = "gemini-pro";
  std::vector<AgentEvent> events;
  req.OnAgent = [&](const AgentEvent& e) { events.push_back(e); };
  std::pair<int64_t, int64_t> usage;
  req.OnUsage = [&](int64_t in, int64_t out) { usage = {in, out}; };
  auto rr = run(req);
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(text_, "lookingecho: what is here");
  EXPECT_EQ(rr.result.Texts, (std::vector<std::string>{"looking", "echo: what is here"}));
  EXPECT_EQ(rr.result.Summary, "echo: what is here");
  EXPECT_EQ(rr.result.SessionID, "gem-1");
  EXPECT_EQ(rr.result.Model, "gemini-fake");
  EXPECT_EQ(usage, (std::pair<int64_t, int64_t>{50, 10}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Description, "ls");
  EXPECT_EQ(events[1].Status, "done");

  auto start = fake_.log().front();
  EXPECT_EQ(start.at("prompt").as_string(), "what is here");
  std::vector<std::string> argv;
  for (auto& a : start.at("argv").as_array()) argv.emplace_back(a.as_string());
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"--output-format", "stream-json", "-m", "gemini-pro", "--approval-mode", "default",
                                      "--skip-trust"}));
}

TEST_F(GeminiDriver, ResumesTheSession) {
  Request req = request("more");
  req.SessionID = "gem-7";
  auto rr = run(req);
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(rr.result.SessionID, "gem-7");
}

TEST_F(GeminiDriver, ErrorsAreReported) {
  fake_.env.set("ZVT_FAKE_GEMINI", "fail");
  gemini_.Env = fake_.env;
  auto rr = run(request("x"));
  ASSERT_FALSE(rr.ok());
  EXPECT_TRUE(rr.result.IsError);
  EXPECT_EQ(rr.result.Summary, "quota exhausted");

  fake_.env.set("ZVT_FAKE_GEMINI", "no-result");
  gemini_.Env = fake_.env;
  rr = run(request("x"));
  ASSERT_FALSE(rr.ok());
  EXPECT_NE(rr.err->message().find("quota exhausted"), std::string::npos) << rr.err->message();
  EXPECT_NE(rr.err->message().find("exited with code 1"), std::string::npos) << rr.err->message();
}

TEST_F(GeminiDriver, CancelEndsTheAgent) {
  std::string pidfile = fake_.dir + "/pid";
  fake_.env.set("ZVT_FAKE_GEMINI", "hang");
  fake_.env.set("ZVT_FAKE_PID", pidfile);
  gemini_.Env = fake_.env;
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  std::atomic<pid_t> pid{0};
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 1000 && pid == 0; ++i) {
      if (auto t = base::read_file(pidfile); t && !t->empty() && t->back() == '\n') pid = std::stoi(*t);
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  auto rr = gemini_.Run(ctx, request("forever"), nullptr);
  canceller.join();
  ASSERT_FALSE(rr.ok());
  EXPECT_TRUE(rr.err->is(base::ErrCanceled)) << rr.err->message();
  ASSERT_NE(pid.load(), 0);
  EXPECT_FALSE(ProcessAlive(pid));
}

TEST(LegacyGemini, RunsOnlyWhenAskedFor) {
  struct Case {
    const char* setting;
    const char* opt_in;
    bool on_path;
    const char* bin;
  } cases[] = {
      {"", "", true, ""},                      // found, but not asked for
      {"", "1", true, "gemini"},               // asked for and found
      {"", "1", false, ""},                    // asked for, not installed
      {"/opt/gemini", "", false, "/opt/gemini"},  // configured outright
  };
  for (const Case& c : cases) EXPECT_EQ(LegacyGeminiBin(c.setting, c.opt_in, c.on_path), c.bin) << c.setting << c.opt_in;
}

}  // namespace
}  // namespace zvt::executor
