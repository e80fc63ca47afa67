// The installed gemini agent speaking ACP (skipped when it is not installed): it answers
// the handshake without a network, and pointed at a loopback stand-in of its model API it
// runs real turns through the ACP driver, with the account's stored key.
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "server/executor/acp.hpp"
#include "server/executor/codex_rpc.hpp"
#include "server/executor/codex_test_api.hpp"
#include "server/executor/gemini.hpp"
#include "testing/agenthome/agent_home.hpp"

namespace zvt::executor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::string geminiChunk(const std::string& text) {
  std::string t;
  base::JsonWriter(t).string(text);
  return R"({"candidates":[{"content":{"parts":[{"text":)" + t +
         R"(}],"role":"model"},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":6,"totalTokenCount":15},"modelVersion":"gemini-2.5-flash"})";
}

class GeminiACPAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testing::AgentBin("gemini");
    if (auto why = testing::AgentMissing("gemini", bin_); !why.empty()) GTEST_SKIP() << why;
    dirs_ = std::make_unique<testing::AgentHome>("gemini", ZVT_AGENT_HOMES);
    home_ = dirs_->dir("home");
    account_ = dirs_->dir("account");
    work_ = dirs_->dir("work");
    ASSERT_FALSE(home_.empty() || account_.empty() || work_.empty());
    env_ = testing::LoopbackEnv();
    for (const char* v : {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_CLOUD_PROJECT"}) env_.unset(v);
    env_.set("HOME", home_);
  }
  void TearDown() override { dirs_.reset(); }

  std::unique_ptr<testing::AgentHome> dirs_;
  std::string bin_, home_, account_, work_;
  base::Environ env_;
};

TEST_F(GeminiACPAgent, AnswersTheHandshakeOffline) {
  base::ProcessSpec invocation;
  invocation.argv = {bin_, "--acp"};
  invocation.env = env_;
  invocation.dir = work_;
  auto child = StartRpcChild(invocation, true, RpcSettings{});
  ASSERT_TRUE(child) << child.error().message();
  auto id = (*child)->request(
      "initialize",
      R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"zvt","version":"1.0"}})");
  ASSERT_TRUE(id);
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  std::optional<RpcMessage> answer;
  while (!answer) {
    auto m = (*child)->next(ctx);
    ASSERT_TRUE(m) << m.error().message();
    if (m->kind == RpcMessage::Response) answer = *m;
  }
  cancel();
  ASSERT_FALSE(answer->is_error) << answer->error_message;
  EXPECT_EQ(JsonInt(answer->result, "protocolVersion"), 1);
  const json::value* caps = JsonGet(answer->result, "agentCapabilities");
  ASSERT_NE(caps, nullptr);
  const json::value* load = JsonGet(*caps, "loadSession");
  ASSERT_NE(load, nullptr);
  EXPECT_TRUE(load->is_bool() && load->as_bool());
}

TEST_F(GeminiACPAgent, RunsAndLoadsRealSessions) {
  std::atomic<int> turn{0};
  LoopbackModelAPI api([&](const ModelCall& c) -> ModelAnswer {
    if (c.target.find(":streamGenerateContent") == std::string::npos)
      return {404, "application/json", R"({"error":{"code":404,"message":"not here","status":"NOT_FOUND"}})"};
    int n = ++turn;
    return {200, "text/event-stream", "data: " + geminiChunk(n == 1 ? "First answer." : "Second answer.") + "\r\n\r\n"};
  });
  ASSERT_TRUE(base::write_file_atomic(account_ + "/orvane-key", "stand-in-key\n"));
  env_.set("GOOGLE_GEMINI_BASE_URL", api.url());
  ACP acp;
  acp.Kind = "gemini";
  acp.Bin = bin_;
  acp.InstanceID = "gemini";
  acp.Home = account_;
  acp.Env = env_;
  Request req;
  req.Prompt = "say something";
  req.Dir = work_;
  req.WindowID = "w1";
  req.Model = "gemini-2.5-flash";  // a fixed model: no routing calls first
  std::string text;
  auto [ctx, cancel] = base::Context::Background().with_timeout(150s);
  auto rr = acp.Run(ctx, req, [&](std::string_view c) { text += c; });
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(text, "First answer.");
  EXPECT_EQ(rr.result.Summary, "First answer.");
  EXPECT_EQ(rr.result.Texts, std::vector<std::string>{"First answer."});
  EXPECT_FALSE(rr.result.SessionID.empty());
  EXPECT_EQ(rr.result.InputTokens, 9);
  EXPECT_EQ(rr.result.OutputTokens, 6);
  auto calls = api.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.back().target.find("gemini-2.5-flash"), std::string::npos);
  EXPECT_NE(calls.back().head.find("x-goog-api-key: stand-in-key"), std::string::npos) << calls.back().head;
  EXPECT_NE(calls.back().body.find("say something"), std::string::npos);

  // Loading the session replays it to the agent's model, not to the window.
  req.Prompt = "and again";
  req.SessionID = rr.result.SessionID;
  text.clear();
  auto rr2 = acp.Run(ctx, req, [&](std::string_view c) { text += c; });
  cancel();
  ASSERT_TRUE(rr2.ok()) << rr2.err->message();
  EXPECT_EQ(text, "Second answer.");
  EXPECT_EQ(rr2.result.SessionID, rr.result.SessionID);
  calls = api.calls();
  EXPECT_NE(calls.back().body.find("First answer."), std::string::npos);
  EXPECT_NE(calls.back().body.find("and again"), std::string::npos);
}

TEST_F(GeminiACPAgent, ListsTheModelsOfANewSession) {
  ASSERT_TRUE(base::write_file_atomic(account_ + "/orvane-key", "stand-in-key\n"));
  ACP acp;
  acp.Kind = "gemini";
  acp.Bin = bin_;
  acp.InstanceID = "gemini";
  acp.Home = account_;
  acp.Env = env_;
  auto models = acp.Models(base::Context::Background());
  ASSERT_FALSE(models.empty());
  // The agent's own choice comes first; every entry has an id and a name.
  EXPECT_EQ(models.front().id, "auto");
  for (auto& m : models) {
    EXPECT_FALSE(m.id.empty());
    EXPECT_FALSE(m.name.empty()) << m.id;
  }
}

TEST_F(GeminiACPAgent, ShellCommandsAskOnApproval) {
  ASSERT_TRUE(base::write_file_atomic(account_ + "/orvane-key", "stand-in-key\n"));
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "allowed" : "denied");
    std::string marker = work_ + (allow ? "/allowed.txt" : "/denied.txt");
    LoopbackModelAPI api([&](const ModelCall& c) -> ModelAnswer {
      if (c.target.find(":streamGenerateContent") == std::string::npos)
        return {404, "application/json", R"({"error":{"code":404,"message":"not here","status":"NOT_FOUND"}})"};
      // First the model wants a shell command, then it answers.
      if (c.body.find("functionResponse") == std::string::npos) {
        std::string cmd;
        base::JsonWriter(cmd).string("touch " + marker);
        return {200, "text/event-stream",
                "data: " +
                    std::string(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"run_shell_command","args":{"command":)") +
                    cmd +
                    R"(,"description":"make the marker"}}}],"role":"model"},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":6,"totalTokenCount":15}})" +
                    "\r\n\r\n"};
      }
      return {200, "text/event-stream", "data: " + geminiChunk("Finished.") + "\r\n\r\n"};
    });
    env_.set("GOOGLE_GEMINI_BASE_URL", api.url());
    ACP acp;
    acp.Kind = "gemini";
    acp.Bin = bin_;
    acp.InstanceID = "gemini";
    acp.Home = account_;
    acp.Env = env_;
    Request req;
    req.Prompt = "make the marker";
    req.Dir = work_;
    req.Model = "gemini-2.5-flash";
    std::vector<std::string> asked;
    req.OnApproval = [&](const std::string& id, const std::string& tool, const std::string& input) {
      asked = {id, tool, input};
      return allow;
    };
    auto [ctx, cancel] = base::Context::Background().with_timeout(150s);
    auto rr = acp.Run(ctx, req, nullptr);
    cancel();
    ASSERT_TRUE(rr.ok()) << rr.err->message();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_FALSE(asked[0].empty());
    EXPECT_NE(asked[2].find("touch " + marker), std::string::npos) << asked[2];
    EXPECT_EQ(::access(marker.c_str(), F_OK) == 0, allow);
  }
}

// The legacy engine: the same agent headless, its stream-json output read by the driver.
TEST_F(GeminiACPAgent, LegacyStreamRunsAndResumes) {
  LoopbackModelAPI api([&](const ModelCall& c) -> ModelAnswer {
    if (c.target.find(":streamGenerateContent") == std::string::npos)
      return {404, "application/json", R"({"error":{"code":404,"message":"not here","status":"NOT_FOUND"}})"};
    return {200, "text/event-stream", "data: " + geminiChunk("Legacy answer.") + "\r\n\r\n"};
  });
  // Headless runs take the sign-in the user chose once; here, the key.
  ASSERT_TRUE(base::make_dirs(home_ + "/.gemini"));
  ASSERT_TRUE(base::write_file_atomic(home_ + "/.gemini/settings.json",
                                      R"({"security":{"auth":{"selectedType":"gemini-api-key"}}})"));
  env_.set("GEMINI_API_KEY", "stand-in-key");
  env_.set("GOOGLE_GEMINI_BASE_URL", api.url());
  Gemini g;
  g.Bin = bin_;
  g.InstanceID = "gemini";
  g.Env = env_;
  Request req;
  req.Prompt = "say something";
  req.Dir = work_;
  req.Model = "gemini-2.5-flash";
  std::string text;
  auto [ctx, cancel] = base::Context::Background().with_timeout(150s);
  auto rr = g.Run(ctx, req, [&](std::string_view c) { text += c; });
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(text, "Legacy answer.");
  EXPECT_EQ(rr.result.Summary, "Legacy answer.");
  EXPECT_EQ(rr.result.InputTokens, 9);
  EXPECT_EQ(rr.result.OutputTokens, 6);
  ASSERT_FALSE(rr.result.SessionID.empty());

  req.Prompt = "and again";
  req.SessionID = rr.result.SessionID;
  auto rr2 = g.Run(ctx, req, nullptr);
  cancel();
  ASSERT_TRUE(rr2.ok()) << rr2.err->message();
  EXPECT_EQ(rr2.result.SessionID, rr.result.SessionID);
  auto calls = api.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.back().body.find("Legacy answer."), std::string::npos);
  EXPECT_NE(calls.back().body.find("and again"), std::string::npos);
}

}  // namespace
}  // namespace zvt::executor
