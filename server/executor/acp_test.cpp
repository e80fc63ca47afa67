// The ACP driver against the fake ACP agent.
#include "server/executor/acp.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "server/executor/codex_test_util.hpp"

namespace zvt::executor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class ACPDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    acp_.Kind = "grok";
    acp_.Bin = fake_.bin("grok");
    acp_.InstanceID = "grok";
    acp_.Settings.kill_grace = 300ms;
    acp_.Settings.cancel_grace = 2s;
    acp_.Env = fake_.env;
  }
  void variant(const std::string& v) {
    fake_.env.set("ZVT_FAKE_ACP", v);
    acp_.Env = fake_.env;
  }
  Request request(const std::string& prompt) {
    Request r;
    r.Prompt = prompt;
    r.Dir = fake_.dir + "/work";
    r.WindowID = "w1";
    return r;
  }
  RunResult run(const Request& req, const base::Context& ctx = base::Context::Background()) {
    text_.clear();
    return acp_.Run(ctx, req, [this](std::string_view c) { text_ += c; });
  }

  FakeEngineDir fake_;
  ACP acp_;
  std::string text_;
};

TEST_F(ACPDriver, NewSessionWithTheTablesEnvironmentAndTheStoredKey) {
  std::string home = fake_.dir + "/acct";
  ASSERT_TRUE(base::make_dirs(home));
  ASSERT_TRUE(base::write_file_atomic(home + "/orvane-key", "  xai-secret\n"));
  acp_.Home = home;
  Request req = request("hello");
  req.Model = "fake-2";
  int64_t used = 0;
  req.OnUsage = [&](int64_t in, int64_t) { used = in; };
  auto rr = run(req);
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(text_, "echo: hello");
  EXPECT_EQ(rr.result.Summary, "echo: hello");
  EXPECT_EQ(rr.result.Texts, std::vector<std::string>{"echo: hello"});
  EXPECT_EQ(rr.result.SessionID, "sess_new");
  EXPECT_EQ(rr.result.Model, "fake-2");
  EXPECT_EQ(used, 42);
  EXPECT_DOUBLE_EQ(rr.result.CostUSD, 0.25);

  auto start = fake_.log().front();
  EXPECT_EQ(json::serialize(start.at("argv").as_array().at(1)), "\"--acp\"");
  EXPECT_EQ(start.at("env").at("GROK_DISABLE_AUTOUPDATER").as_string(), "1");
  EXPECT_EQ(start.at("env").at("XAI_API_KEY").as_string(), "xai-secret");
  EXPECT_EQ(start.at("cwd").as_string(), req.Dir);
  EXPECT_EQ(fake_.methods(), (std::vector<std::string>{"initialize", "session/new", "session/set_config_option",
                                                       "session/prompt"}));
  json::value init = fake_.sent("initialize").at(0);
  EXPECT_EQ(init.at("protocolVersion").as_int64(), 1);
  json::value sn = fake_.sent("session/new").at(0);
  EXPECT_EQ(sn.at("cwd").as_string(), req.Dir);
  EXPECT_EQ(json::serialize(sn.at("mcpServers")), "[]");
  json::value opt = fake_.sent("session/set_config_option").at(0);
  EXPECT_EQ(opt.at("configId").as_string(), "model");
  EXPECT_EQ(opt.at("value").as_string(), "fake-2");
}

TEST_F(ACPDriver, PlanModeIsTheAgentsPlanMode) {
  Request req = request("think first");
  req.PermissionMode = "plan";
  auto rr = run(req);
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  ASSERT_EQ(fake_.sent("session/set_mode").size(), 1u);
  EXPECT_EQ(fake_.sent("session/set_mode")[0].at("modeId").as_string(), "plan");

  req.PermissionMode = "default";
  ::unlink((fake_.dir + "/log.jsonl").c_str());
  rr = run(req);
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_TRUE(fake_.sent("session/set_mode").empty());
}

TEST_F(ACPDriver, KindsStartWithTheirOwnArgumentsAndEnvironment) {
  acp_.Kind = "copilot";
  acp_.Bin = "";
  EXPECT_EQ(acp_.argv(), (std::vector<std::string>{"copilot", "--acp", "--stdio"}));
  EXPECT_EQ(acp_.turnEnv().get("COPILOT_AUTO_UPDATE"), "false");
  acp_.Kind = "gemini";
  EXPECT_EQ(acp_.argv(), (std::vector<std::string>{"agy", "--acp"}));
}

TEST(ACPKey, ReadsTheTrimmedKeyAndNeverFails) {
  char tmpl[] = "/tmp/zvt-acpkey-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  EXPECT_EQ(ReadACPKey(""), "");
  EXPECT_EQ(ReadACPKey(dir), "");
  ASSERT_TRUE(base::write_file_atomic(dir + "/orvane-key", "\t k-1 \n\n"));
  EXPECT_EQ(ReadACPKey(dir), "k-1");
  std::string cmd = "rm -rf " + dir;
  (void)!std::system(cmd.c_str());
}

TEST_F(ACPDriver, PermissionIsAnsweredWithTheMatchingOption) {
  variant("permission");
  struct Case {
    const char* name;
    std::optional<bool> answer;
    std::string mode;
    const char* chosen;
  };
  for (const Case& c : {Case{"allowed", true, "", "yes"}, Case{"denied", false, "", "no"},
                        Case{"nobody to ask", std::nullopt, "", "no"},
                        Case{"skipped approvals", std::nullopt, "bypassPermissions", "yes"}}) {
    SCOPED_TRACE(c.name);
    Request req = request("run it");
    req.PermissionMode = c.mode;
    std::vector<std::string> asked;
    if (c.answer)
      req.OnApproval = [&](const std::string& id, const std::string& tool, const std::string& input) {
        asked = {id, tool, input};
        return *c.answer;
      };
    std::vector<AgentEvent> events;
    req.OnAgent = [&](const AgentEvent& e) { events.push_back(e); };
    auto rr = run(req);
    ASSERT_TRUE(rr.ok()) << rr.err->message();
    EXPECT_EQ(text_, std::string("echo: run itchose ") + c.chosen);
    // The text before the tool and the text after it are two messages.
    EXPECT_EQ(rr.result.Texts, (std::vector<std::string>{"echo: run it", std::string("chose ") + c.chosen}));
    EXPECT_EQ(rr.result.Summary, std::string("chose ") + c.chosen);
    if (c.answer) {
      ASSERT_EQ(asked.size(), 3u);
      EXPECT_EQ(asked[0], "call_1");
      EXPECT_EQ(asked[1], "Run make test");
      EXPECT_EQ(asked[2], R"({"command":"make test"})");
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Status, "running");
    EXPECT_EQ(events[0].Description, "Run make test");
    EXPECT_EQ(events[1].Status, std::string(c.chosen) == "yes" ? "done" : "error");
  }
}

TEST_F(ACPDriver, LoadResumesWithoutShowingTheReplay) {
  auto rr = [&] {
    Request req = request("next");
    req.SessionID = "sess_old";
    return run(req);
  }();
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(text_, "echo: next");
  EXPECT_EQ(rr.result.Texts, std::vector<std::string>{"echo: next"});
  EXPECT_EQ(rr.result.SessionID, "sess_old");
  EXPECT_EQ(fake_.methods(), (std::vector<std::string>{"initialize", "session/load", "session/prompt"}));
  json::value load = fake_.sent("session/load").at(0);
  EXPECT_EQ(load.at("sessionId").as_string(), "sess_old");
  EXPECT_EQ(json::serialize(load.at("mcpServers")), "[]");
  EXPECT_EQ(fake_.sent("session/prompt").at(0).at("sessionId").as_string(), "sess_old");
}

TEST_F(ACPDriver, StopReasonsMapIntoTheResult) {
  struct Case {
    const char* variant;
    bool is_error;
    const char* summary;  // null: the answer text
    bool interrupted;
  } cases[] = {
      {"stop=end_turn", false, nullptr, false},
      {"stop=max_tokens", true, "the agent stopped: the model's output limit was reached", false},
      {"stop=max_turn_requests", true, "the agent stopped: too many model requests in one turn", false},
      {"stop=refusal", true, "the agent refused to continue", false},
      {"stop=cancelled", false, nullptr, true},
      {"error", true, "the model is unavailable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    variant(c.variant);
    auto rr = run(request("go"));
    EXPECT_EQ(rr.result.IsError, c.is_error);
    EXPECT_EQ(rr.result.Summary, c.summary != nullptr ? c.summary : "echo: go");
    if (c.is_error) {
      ASSERT_FALSE(rr.ok());
      EXPECT_EQ(rr.err->message(), c.summary);
    } else if (c.interrupted) {
      ASSERT_FALSE(rr.ok());
      EXPECT_TRUE(rr.err->is(ErrInterrupted));
    } else {
      EXPECT_TRUE(rr.ok());
    }
  }
}

TEST_F(ACPDriver, SignsInWithTheKeyWhenTheAgentAsks) {
  variant("auth");
  std::string home = fake_.dir + "/acct";
  ASSERT_TRUE(base::make_dirs(home));
  ASSERT_TRUE(base::write_file_atomic(home + "/orvane-key", "k"));
  acp_.Home = home;
  auto rr = run(request("hi"));
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(fake_.sent("authenticate").at(0).at("methodId").as_string(), "fake-api-key");

  // Without a key there is nothing to sign in with.
  ::unlink((home + "/orvane-key").c_str());
  rr = run(request("hi"));
  ASSERT_FALSE(rr.ok());
  EXPECT_NE(rr.err->message().find("Authentication required"), std::string::npos) << rr.err->message();
}

TEST_F(ACPDriver, RefusesAnotherProtocolVersion) {
  variant("v2");
  auto rr = run(request("hi"));
  ASSERT_FALSE(rr.ok());
  EXPECT_EQ(rr.err->message(), "the agent speaks ACP version 2, not 1");
  EXPECT_TRUE(fake_.sent("session/new").empty());
}

class ACPCancel : public ACPDriver, public ::testing::WithParamInterface<bool> {};

// A cancel asks the agent to stop; one that does not is killed after the grace.
TEST_P(ACPCancel, CancelStopsTheAgent) {
  bool ignores = GetParam();
  variant(ignores ? "hang,ignore-cancel" : "hang");
  acp_.Settings.cancel_grace = ignores ? 300ms : 10s;
  std::string pidfile = fake_.dir + "/pid";
  fake_.env.set("ZVT_FAKE_PID", pidfile);
  acp_.Env = fake_.env;
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  std::atomic<pid_t> pid{0};
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 1000 && pid == 0; ++i) {
      if (auto t = base::read_file(pidfile); t && !t->empty() && t->back() == '\n') pid = std::stoi(*t);
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  auto rr = run(request("forever"), ctx);
  canceller.join();
  ASSERT_FALSE(rr.ok());
  EXPECT_TRUE(rr.err->is(base::ErrCanceled)) << rr.err->message();
  ASSERT_NE(pid.load(), 0);
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_EQ(fake_.sent("session/cancel").at(0).at("sessionId").as_string(), "sess_new");
  // What the agent said while it stopped is kept.
  EXPECT_EQ(text_, ignores ? "echo: forever" : "echo: forever (stopping)");
  EXPECT_EQ(rr.result.SessionID, "sess_new");
}

INSTANTIATE_TEST_SUITE_P(Agents, ACPCancel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ignored" : "Answered"; });

TEST_F(ACPDriver, ListsTheModelsANewSessionOffers) {
  auto models = acp_.Models(base::Context::Background());
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "fake-1");
  EXPECT_EQ(models[1].name, "Fake 2");
  EXPECT_TRUE(fake_.sent("session/prompt").empty());
}

TEST_F(ACPDriver, GeminiKindRunsTheGeminiAgentWithACP) {
  acp_.Kind = "gemini";
  acp_.Bin = fake_.bin("gemini");
  auto rr = run(request("hi"));
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(rr.result.Summary, "echo: hi");
  EXPECT_EQ(fake_.log().front().at("start").as_string(), "acp");
}

}  // namespace
}  // namespace zvt::executor
