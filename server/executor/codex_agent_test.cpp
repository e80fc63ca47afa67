// The installed codex agent (skipped when it is not installed): its app-server answers the
// handshake without a network, and with a model provider pointed at a loopback stand-in of
// its model API it runs real turns through the driver.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "server/executor/codex.hpp"
#include "server/executor/codex_rpc.hpp"
#include "server/executor/codex_test_api.hpp"
#include "testing/agenthome/agent_home.hpp"

namespace zvt::executor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The environment of the agent: no proxy of the machine, the stand-in's key.
base::Environ agentEnv() {
  base::Environ env = testing::LoopbackEnv();
  // configure() names this variable as the provider's env_key, so codex reads its API key from
  // here.
  env.set("ZVT_TEST_MODEL_KEY", "stand-in-key");
  env.set("RUST_LOG", "error");
  return env;
}

// Builds the event stream of one model answer: created, an added and a done event for each item,
// then completed with the token usage. Items must already be JSON text, as they are pasted in
// unquoted. With in 12 and out 5 the closing event reports total_tokens 17.
std::string responseStream(const std::vector<std::string>& items, int in, int out) {
  std::string body = SSE("response.created", R"({"type":"response.created","response":{"id":"resp_1"}})");
  int index = 0;
  for (auto& item : items) {
    // An item's added and done events carry the same output_index, counted from 0, which ties the
    // two together.
    body += SSE("response.output_item.added", R"({"type":"response.output_item.added","output_index":)" +
                                                  std::to_string(index) + R"(,"item":)" + item + "}");
    body += SSE("response.output_item.done", R"({"type":"response.output_item.done","output_index":)" +
                                                 std::to_string(index) + R"(,"item":)" + item + "}");
    ++index;
  }
  body += SSE("response.completed", R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":)" +
                                        std::to_string(in) +
                                        R"(,"input_tokens_details":{"cached_tokens":0},"output_tokens":)" +
                                        std::to_string(out) +
                                        R"(,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":)" +
                                        std::to_string(in + out) + "}}}");
  return body;
}

// Makes a finished assistant message to pass to responseStream(). The text goes through
// JsonWriter, so quotes or line breaks in it can't break the surrounding JSON. The id is fixed, so
// two of these in one stream would share it.
std::string message(const std::string& text) {
  std::string t;
  base::JsonWriter(t).string(text);
  return R"({"type":"message","id":"msg_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":)" +
         t + R"(,"annotations":[]}]})";
}

class CodexAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testing::AgentBin("codex");
    // GTEST_SKIP returns from SetUp, so no folders are made and the test body doesn't run.
    // TearDown still runs, and resetting the empty dirs_ does nothing.
    if (auto why = testing::AgentMissing("codex", bin_); !why.empty()) GTEST_SKIP() << why;
    // Outside the system's temporary folder: codex refuses its home there.
    dirs_ = std::make_unique<testing::AgentHome>("codex", ZVT_AGENT_HOMES);
    home_ = dirs_->dir("home");
    work_ = dirs_->dir("work");
    user_ = dirs_->dir("user");
    // An empty home_ must stop the test here: configure() would write to /config.toml, and an
    // empty Codex::Home means the default account folder.
    ASSERT_FALSE(home_.empty());
    ASSERT_FALSE(work_.empty());
    ASSERT_FALSE(user_.empty());
  }
  void TearDown() override { dirs_.reset(); }
  void configure(const std::string& base_url) {
    ASSERT_TRUE(base::write_file_atomic(home_ + "/config.toml",
                                        "model = \"stand-in-model\"\n"
                                        "model_provider = \"standin\"\n"
                                        "[model_providers.standin]\n"
                                        "name = \"Stand-in\"\n"
                                        "base_url = \"" + base_url + "/v1\"\n"
                                        "wire_api = \"responses\"\n"
                                        "env_key = \"ZVT_TEST_MODEL_KEY\"\n"
                                        "request_max_retries = 0\n"
                                        "stream_max_retries = 0\n"));
  }
  // Returns a driver tied to the test's folders. Setting Env replaces the server's environment as
  // the starting point, and the workspace-write sandbox is what the escalated command of the
  // approval test asks to leave.
  Codex driver() {
    Codex c;
    c.Bin = bin_;
    c.Home = home_;
    c.Sandbox = "workspace-write";
    c.InstanceID = "codex";
    // Its commands run in login shells: a home of the test's, so no profile of whoever runs
    // the tests is read (one that waits or fails would hold every command).
    base::Environ env = agentEnv();
    env.set("HOME", user_);
    c.Env = std::move(env);
    return c;
  }
  // Leaves SessionID empty, so a turn opens a new thread unless the test fills it in.
  Request request(const std::string& prompt) {
    Request r;
    r.Prompt = prompt;
    r.Dir = work_;
    r.WindowID = "w1";
    return r;
  }

  std::unique_ptr<testing::AgentHome> dirs_;
  std::string bin_, home_, work_, user_;
};

// Speaks to the app-server through StartRpcChild without the Codex driver, so CODEX_HOME has to be
// set by hand here. No config.toml is written, as no turn is run.
TEST_F(CodexAgent, AnswersTheHandshakeOffline) {
  base::ProcessSpec invocation;
  invocation.argv = {bin_, "app-server"};
  base::Environ env = agentEnv();
  env.set("CODEX_HOME", home_);
  invocation.env = env;
  auto child = StartRpcChild(invocation, false, RpcSettings{});
  ASSERT_TRUE(child) << child.error().message();
  auto id = (*child)->request("initialize", R"({"clientInfo":{"name":"zvt","title":"zvt","version":"1.0"},"capabilities":{"experimentalApi":false}})");
  ASSERT_TRUE(id);
  // The 60 seconds cover the whole wait: once they pass, next() returns an error and the assertion
  // in the loop ends the test.
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  std::optional<RpcMessage> answer;
  // Notifications may come before the answer and are dropped. Only one request was sent, so the
  // first response must be its answer and the id needn't be compared.
  while (!answer) {
    auto m = (*child)->next(ctx);
    ASSERT_TRUE(m) << m.error().message();
    if (m->kind == RpcMessage::Response) answer = *m;
  }
  cancel();
  ASSERT_FALSE(answer->is_error) << answer->error_message;
  EXPECT_EQ(JsonStr(answer->result, "codexHome"), home_);
  EXPECT_NE(JsonStr(answer->result, "userAgent").find("0."), std::string::npos);
}

TEST_F(CodexAgent, RunsAndResumesRealTurns) {
  // Atomic because the handler can't run on the test's thread, which is waiting in Run while codex
  // calls the model.
  std::atomic<int> turn{0};
  LoopbackModelAPI api([&](const ModelCall& c) -> ModelAnswer {
    // Other requests get a 404 before the counter moves, so n counts model calls alone: 1 gives
    // the first answer, anything later the second.
    if (c.method != "POST" || !c.target.starts_with("/v1/responses")) return {404, "application/json", "{}"};
    int n = ++turn;
    return {200, "text/event-stream", responseStream({message(n == 1 ? "First answer." : "Second answer.")}, 12, 5)};
  });
  configure(api.url());
  Codex codex = driver();
  Request req = request("say something");
  // The table given to the thread must be one codex takes.
  req.MCPConfig = R"({"mcpServers":{"idle":{"command":"/bin/true","args":["x"]}}})";
  req.Verbosity = "low";
  req.Effort = "low";
  req.SystemAppend = "Answer briefly.";
  std::string text;
  std::vector<std::pair<int64_t, int64_t>> usage;
  req.OnUsage = [&](int64_t in, int64_t out) { usage.emplace_back(in, out); };
  // One limit of 120 seconds covers both turns, since the second Run uses the same ctx. That is
  // why cancel() waits until after it.
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  auto rr = codex.Run(ctx, req, [&](std::string_view c) { text += c; });
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(text, "First answer.");
  EXPECT_EQ(rr.result.Summary, "First answer.");
  EXPECT_FALSE(rr.result.SessionID.empty());
  EXPECT_EQ(rr.result.Model, "stand-in-model");
  EXPECT_EQ(rr.result.InputTokens, 12);
  EXPECT_EQ(rr.result.OutputTokens, 5);
  EXPECT_FALSE(usage.empty());
  auto calls = api.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.back().body.find("say something"), std::string::npos);
  EXPECT_NE(calls.back().head.find("authorization: bearer stand-in-key"), std::string::npos);
  EXPECT_NE(calls.back().body.find("Answer briefly."), std::string::npos);

  // The next turn resumes the thread: the model sees the earlier exchange.
  Request next = request("and again");
  next.SessionID = rr.result.SessionID;
  text.clear();
  auto rr2 = codex.Run(ctx, next, [&](std::string_view c) { text += c; });
  cancel();
  ASSERT_TRUE(rr2.ok()) << rr2.err->message();
  EXPECT_EQ(rr2.result.Summary, "Second answer.");
  EXPECT_EQ(rr2.result.SessionID, rr.result.SessionID);
  calls = api.calls();
  // The second request's own prompt doesn't hold this text, so it can only have come from the
  // resumed thread's history.
  EXPECT_NE(calls.back().body.find("First answer."), std::string::npos);
  EXPECT_NE(calls.back().body.find("and again"), std::string::npos);
}

// Its model list comes from what the installed codex knows, without a network.
TEST_F(CodexAgent, ListsItsModels) {
  // Every request is refused, so a list that isn't empty can't have come from the provider.
  LoopbackModelAPI api([](const ModelCall&) -> ModelAnswer {
    return {404, "application/json", R"({"error":{"message":"not here"}})"};
  });
  configure(api.url());
  Codex codex = driver();
  auto models = codex.Models(base::Context::Background());
  ASSERT_FALSE(models.empty());
  for (auto& m : models) {
    EXPECT_FALSE(m.id.empty());
    EXPECT_FALSE(m.name.empty()) << m.id;
  }
  EXPECT_FALSE(models.front().efforts.empty());
}

// On a proxy route the driver first asks which MCP servers codex starts; this codex answers.
TEST_F(CodexAgent, ProxyRouteAsksForTheMCPServersFirst) {
  LoopbackModelAPI api([&](const ModelCall& c) -> ModelAnswer {
    if (c.method != "POST" || !c.target.starts_with("/v1/responses")) return {404, "application/json", "{}"};
    return {200, "text/event-stream", responseStream({message("Routed.")}, 3, 1)};
  });
  configure(api.url());
  Codex codex = driver();
  codex.Route = [](const std::string&, base::Environ env, const std::string&) -> base::Result<EngineRoute> {
    return EngineRoute{std::move(env), true, nullptr, {}};
  };
  Request req = request("hello");
  // Its server gets the route's proxy variables; codex takes that table.
  req.MCPConfig = R"({"mcpServers":{"idle":{"command":"/bin/true","env":{"A":"1"}}}})";
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  auto rr = codex.Run(ctx, req, nullptr);
  cancel();
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  // Getting an answer shows that the turn wasn't turned down with ErrCodexMCPUnknown.
  EXPECT_EQ(rr.result.Summary, "Routed.");
}

// Plays the same exchange twice, approving the command once and denying it once. Whether the
// marker file exists afterwards tells if the command ran. Each pass has its own file name, so the
// file left by the allowed pass can't be taken for the denied one's.
TEST_F(CodexAgent, EscalatedCommandsAskOnApproval) {
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "allowed" : "denied");
    std::string marker = work_ + (allow ? "/allowed.txt" : "/denied.txt");
    std::atomic<int> turn{0};
    LoopbackModelAPI api([&](const ModelCall& c) -> ModelAnswer {
      if (c.method != "POST" || !c.target.starts_with("/v1/responses")) return {404, "application/json", "{}"};
      // First the model wants to run a command outside the sandbox, then it answers.
      if (++turn == 1 || c.body.find("function_call_output") == std::string::npos) {
        std::string args;
        base::JsonWriter w(args);
        w.begin_object();
        w.field("cmd", "touch " + marker);
        w.field("sandbox_permissions", "require_escalated");
        w.field("justification", "May I create the marker file?");
        w.end_object();
        std::string quoted;
        // The arguments field is a string that holds JSON, not an object. The object is therefore
        // written first and then quoted as a whole, which escapes its inner quotes.
        base::JsonWriter(quoted).string(args);
        return {200, "text/event-stream",
                responseStream({R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"exec_command","arguments":)" +
                                quoted + "}"},
                               20, 8)};
      }
      return {200, "text/event-stream", responseStream({message("Finished.")}, 30, 2)};
    });
    configure(api.url());
    Codex codex = driver();
    Request req = request("make the marker");
    std::vector<std::string> asked;
    // The return value is the user's decision. Each call overwrites asked, so it holds the last
    // request, and it stays empty if approval was never asked for, which the size check below
    // catches.
    req.OnApproval = [&](const std::string& id, const std::string& tool, const std::string& input) {
      asked = {id, tool, input};
      return allow;
    };
    auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
    auto rr = codex.Run(ctx, req, nullptr);
    cancel();
    ASSERT_TRUE(rr.ok()) << rr.err->message();
    EXPECT_EQ(rr.result.Summary, "Finished.");
    ASSERT_EQ(asked.size(), 3u);
    // The driver reports the tool under this name, not as the exec_command the model called.
    EXPECT_EQ(asked[1], "Bash");
    EXPECT_NE(asked[2].find("touch " + marker), std::string::npos) << asked[2];
    struct stat st;
    // stat returns 0 only if it finds the file, so the marker must exist exactly when the command
    // was allowed.
    EXPECT_EQ(::stat(marker.c_str(), &st) == 0, allow);
  }
}

}  // namespace
}  // namespace zvt::executor
