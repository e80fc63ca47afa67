// The codex driver against the fake app-server.
#include "server/executor/codex.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server/executor/codex_test_util.hpp"

namespace zvt::executor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Runs turns of the codex driver against a fake engine and checks both sides: the result and
// callbacks the caller gets, and the log of what the engine was sent. A test picks the fake's
// behaviour through an environment variable, runs a request, then reads the log. The log grows
// from run to run, so tests that look at its first entries after several runs delete it in
// between. Single turns go through Run, which blocks until the end; the concurrent ones go through
// Start and collect their callbacks in a shared Started, with EndTurns making sure that no turn
// outlives it.
class CodexDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    codex_.Bin = fake_.bin("codex");
    codex_.Sandbox = "workspace-write";
    codex_.Home = fake_.dir + "/codex-home";
    codex_.InstanceID = "codex";
    codex_.Settings.kill_grace = 300ms;
    codex_.Env = fake_.env;
  }
  // The driver has its own Env, set by assignment, so a change to fake_.env has to be assigned
  // again before the next run.
  void variant(const std::string& v) {
    fake_.env.set("ZVT_FAKE_CODEX", v);
    codex_.Env = fake_.env;
  }
  Request request(const std::string& prompt) {
    Request r;
    r.Prompt = prompt;
    r.Dir = fake_.dir + "/work";
    r.WindowID = "w1";
    return r;
  }
  RunResult run(const Request& req, const base::Context& ctx = base::Context::Background()) {
    // Cleared first, so that text_ holds the chunks of the latest run only.
    text_.clear();
    return codex_.Run(ctx, req, [this](std::string_view c) { text_ += c; });
  }

  FakeEngineDir fake_;
  Codex codex_;
  std::string text_;
};

TEST_F(CodexDriver, NewThreadStreamsTheTurn) {
  Request req = request("hello");
  req.Model = "gpt-5";
  req.Effort = "high";
  std::vector<std::pair<int64_t, int64_t>> usage;
  req.OnUsage = [&](int64_t in, int64_t out) { usage.emplace_back(in, out); };
  auto rr = run(req);
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(text_, "echo: hello");
  EXPECT_EQ(rr.result.Summary, "echo: hello");
  EXPECT_EQ(rr.result.Texts, std::vector<std::string>{"echo: hello"});
  EXPECT_EQ(rr.result.SessionID, "thr_new");
  EXPECT_EQ(rr.result.Model, "gpt-5");
  EXPECT_EQ(rr.result.InputTokens, 10);
  EXPECT_EQ(rr.result.OutputTokens, 3);
  // One report for the whole turn, with the same numbers as the result.
  EXPECT_EQ(usage, (std::vector<std::pair<int64_t, int64_t>>{{10, 3}}));

  // The order is part of the check: the handshake comes before the thread, and the thread before
  // the turn, which needs the thread's id.
  EXPECT_EQ(fake_.methods(), (std::vector<std::string>{"initialize", "initialized", "thread/start", "turn/start"}));
  // The log's first entry describes the process itself, with its arguments and environment, and is
  // not a message it was sent.
  auto start = fake_.log().front();
  EXPECT_EQ(start.at("codex_home").as_string(), codex_.Home);
  EXPECT_EQ(start.at("argv").as_array().at(1).as_string(), "app-server");
  json::value th = fake_.sent("thread/start").at(0);
  EXPECT_EQ(th.at("cwd").as_string(), req.Dir);
  EXPECT_EQ(th.at("sandbox").as_string(), "workspace-write");
  EXPECT_EQ(th.at("approvalPolicy").as_string(), "on-request");
  EXPECT_EQ(th.at("model").as_string(), "gpt-5");
  // With no MCP servers requested, the member is left out and not sent empty.
  EXPECT_FALSE(th.as_object().contains("config"));
  json::value turn = fake_.sent("turn/start").at(0);
  EXPECT_EQ(turn.at("threadId").as_string(), "thr_new");
  EXPECT_EQ(turn.at("effort").as_string(), "high");
  EXPECT_EQ(turn.at("input").at(0).at("text").as_string(), "hello");
}

TEST_F(CodexDriver, ResumesAndForksTheWindowsThread) {
  Request req = request("again");
  req.SessionID = "thr_old";
  auto rr = run(req);
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(rr.result.SessionID, "thr_old");
  // The usage the thread had before is not this turn's.
  EXPECT_EQ(rr.result.InputTokens, 10);
  EXPECT_EQ(rr.result.OutputTokens, 3);
  ASSERT_EQ(fake_.sent("thread/resume").size(), 1u);
  EXPECT_EQ(fake_.sent("thread/resume")[0].at("threadId").as_string(), "thr_old");
  EXPECT_TRUE(fake_.sent("thread/start").empty());

  // SessionID is still thr_old, so Fork alone changes the call from thread/resume to thread/fork.
  // The result must then carry the new thread's id, or the next turn would go on in the old one.
  req.Fork = true;
  rr = run(req);
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(rr.result.SessionID, "thr_fork");
  EXPECT_EQ(fake_.sent("thread/fork").at(0).at("threadId").as_string(), "thr_old");
}

TEST_F(CodexDriver, ApprovalIsDecidedThroughOnApproval) {
  variant("approval");
  struct Case {
    const char* name;
    std::optional<bool> answer;  // none: no approval callback at all
    const char* decision;
  };
  // With no callback to ask, the driver must decline by itself; the turn still ends well, as it
  // does when the user says no.
  for (const Case& c : {Case{"allowed", true, "accept"}, Case{"denied", false, "decline"},
                        Case{"nobody to ask", std::nullopt, "decline"}}) {
    SCOPED_TRACE(c.name);
    Request req = request("test it");
    std::vector<std::string> asked;
    if (c.answer) {
      req.OnApproval = [&](const std::string& id, const std::string& tool, const std::string& input) {
        asked = {id, tool, input};
        return *c.answer;
      };
    }
    std::vector<AgentEvent> events;
    req.OnAgent = [&](const AgentEvent& e) { events.push_back(e); };
    auto rr = run(req);
    ASSERT_TRUE(rr.ok()) << rr.err->message();
    // The fake puts the decision it received into its reply, so the summary shows what was really
    // sent: allowing "test it" gives "echo: test it (accept)".
    EXPECT_EQ(rr.result.Summary, std::string("echo: test it (") + c.decision + ")");
    if (c.answer) {
      ASSERT_EQ(asked.size(), 3u);
      EXPECT_EQ(asked[0], "call_1");
      EXPECT_EQ(asked[1], "Bash");
      // The input reaches the callback as JSON text, with the command and the reason as members.
      json::value input = json::parse(asked[2]);
      EXPECT_EQ(input.at("command").as_string(), "make test");
      EXPECT_EQ(input.at("reason").as_string(), "runs the tests");
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Status, "running");
    EXPECT_TRUE(events[0].Command);
    EXPECT_EQ(events[0].Description, "make test");
    // The first letter tells the two decisions apart: "accept" gives a command that ends as done,
    // "decline" one that ends as error.
    EXPECT_EQ(events[1].Status, *c.decision == 'a' ? "done" : "error");
  }
}

TEST_F(CodexDriver, PermissionModesShapeTheThread) {
  // Policy and sandbox move separately: bypassPermissions stops the asking but keeps the
  // configured sandbox, plan keeps the asking but makes the sandbox read-only, and a one-shot
  // request changes both.
  struct Case {
    const char* mode;
    bool one_shot;
    const char* policy;
    const char* sandbox;
  } cases[] = {
      {"", false, "on-request", "workspace-write"},
      {"acceptEdits", false, "on-request", "workspace-write"},
      {"bypassPermissions", false, "never", "workspace-write"},
      {"plan", false, "on-request", "read-only"},
      {"", true, "never", "read-only"},
  };
  // The log is deleted for each case, since at(0) below would otherwise keep reading the thread of
  // the first one.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.one_shot ? " one-shot" : ""));
    ::unlink((fake_.dir + "/log.jsonl").c_str());
    Request req = request("x");
    req.PermissionMode = c.mode;
    req.OneShot = c.one_shot;
    auto rr = run(req);
    ASSERT_TRUE(rr.ok()) << rr.err->message();
    json::value th = fake_.sent("thread/start").at(0);
    EXPECT_EQ(th.at("approvalPolicy").as_string(), c.policy);
    EXPECT_EQ(th.at("sandbox").as_string(), c.sandbox);
    // Checks the member in both directions: present for a one-shot request, absent for the others.
    EXPECT_EQ(th.as_object().contains("ephemeral"), c.one_shot);
  }
}

TEST_F(CodexDriver, ReroutesReachTheResult) {
  variant("reroute");
  auto rr = run(request("risky"));
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(rr.result.Reroutes,
            (std::vector<ModelReroute>{{"gpt-big", "gpt-safe", "highRiskCyberActivity", "turn_1"}}));
  // The request names no model, so this one comes from the engine: the model the turn was moved
  // to, not the one it was moved from.
  EXPECT_EQ(rr.result.Model, "gpt-safe");
}

TEST(CodexMCP, ServersBecomeTheThreadsTable) {
  // Tables are compared as text, so the order of servers counts: "b" before "a" in the
  // configuration comes out as "a" before "b". The type is dropped, headers become http_headers,
  // and empty headers, args and env are left out.
  struct Case {
    const char* name;
    const char* config;
    const char* table;
  } cases[] = {
      {"http with headers",
       R"({"mcpServers":{"lead":{"type":"http","url":"http://127.0.0.1:9/mcp","headers":{"Authorization":"Bearer t"}}}})",
       R"({"lead":{"url":"http://127.0.0.1:9/mcp","http_headers":{"Authorization":"Bearer t"}}})"},
      {"url without type or headers", R"({"mcpServers":{"r":{"url":"http://127.0.0.1:9/x","headers":{}}}})",
       R"({"r":{"url":"http://127.0.0.1:9/x"}})"},
      {"stdio with args and env",
       R"({"mcpServers":{"b":{"command":"/bin/zvt","args":["__mcp","--sock","/s"],"env":{"TOKEN":"x"}},"a":{"command":"tool"}}})",
       R"({"a":{"command":"tool"},"b":{"command":"/bin/zvt","args":["__mcp","--sock","/s"],"env":{"TOKEN":"x"}}})"},
      {"stdio with empty args and env", R"({"mcpServers":{"s":{"type":"stdio","command":"x","args":[],"env":{}}}})",
       R"({"s":{"command":"x"}})"},
      {"no servers", R"({"mcpServers":{}})", ""},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = CodexMCPServers(c.config);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, c.table);
  }
  // Route variables join a started server's own, and win over them; a remote one is left as it is.
  auto routed = CodexMCPServers(
      R"({"mcpServers":{"s":{"command":"x","env":{"A":"1","HTTPS_PROXY":"mine"}},"r":{"url":"http://127.0.0.1:9/m"}}})",
      {{"HTTPS_PROXY", "http://relay"}, {"NO_PROXY", "localhost"}});
  ASSERT_TRUE(routed);
  EXPECT_EQ(*routed,
            R"({"r":{"url":"http://127.0.0.1:9/m"},"s":{"command":"x","env":{"A":"1","HTTPS_PROXY":"http://relay","NO_PROXY":"localhost"}}})");
  // Text that does not parse and a path that cannot be read are both errors, and do not pass for a
  // configuration without servers.
  EXPECT_FALSE(CodexMCPServers("{not json"));
  EXPECT_FALSE(CodexMCPServers("/nonexistent/mcp.json"));
}

TEST_F(CodexDriver, MCPServersGoIntoTheThreadConfiguration) {
  std::string path = fake_.dir + "/mcp.json";
  ASSERT_TRUE(base::write_file_atomic(path, R"({"mcpServers":{"lead":{"command":"/bin/zvt","args":["__mcp"]}}})"));
  Request req = request("with tools");
  // Here the configuration is a file path, where other tests give the JSON text itself; the driver
  // takes both.
  req.MCPConfig = path;
  auto rr = run(req);
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  json::value th = fake_.sent("thread/start").at(0);
  EXPECT_EQ(json::serialize(th.at("config").at("mcp_servers")), R"({"lead":{"command":"/bin/zvt","args":["__mcp"]}})");
}

TEST_F(CodexDriver, ProxyRouteNeedsTheMCPServerList) {
  int cleanups = 0;
  std::string account;
  // Stands for the account's route: it gets the account and the engine's environment, and returns
  // the environment to use, whether it is a proxy route, a cleanup, and the words to put before
  // the command.
  codex_.Route = [&](const std::string& acct, base::Environ env, const std::string&) -> base::Result<EngineRoute> {
    account = acct;
    env.set("HTTPS_PROXY", "http://u:t@127.0.0.1:9");
    return EngineRoute{std::move(env), true, [&] { ++cleanups; }, {}};
  };
  Request routed = request("through the proxy");
  routed.MCPConfig = R"({"mcpServers":{"lead":{"command":"/bin/zvt"}}})";
  auto rr = run(routed);
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  // The proxy variable the route added to the engine's environment must also be written into the
  // server's own env.
  EXPECT_EQ(json::serialize(fake_.sent("thread/start").at(0).at("config").at("mcp_servers")),
            R"({"lead":{"command":"/bin/zvt","env":{"HTTPS_PROXY":"http://u:t@127.0.0.1:9"}}})");
  EXPECT_EQ(account, "codex");
  // The cleanup has run by the time Run returns, and only once.
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(fake_.log().front().at("https_proxy").as_string(), "http://u:t@127.0.0.1:9");
  auto m = fake_.methods();
  ASSERT_GE(m.size(), 4u);
  // The server list is asked for right after the handshake and before a thread exists, so a
  // refusal can still come before the prompt is sent.
  EXPECT_EQ(m[2], "mcpServerStatus/list");

  // An older codex cannot say which servers it starts: nothing is sent.
  ::unlink((fake_.dir + "/log.jsonl").c_str());
  variant("no-mcp-status");
  rr = run(request("through the proxy"));
  ASSERT_FALSE(rr.ok());
  EXPECT_TRUE(rr.err->is(ErrCodexMCPUnknown));
  EXPECT_EQ(rr.err->message(),
            "this Codex can't tell which MCP servers it starts, and they would bypass this account's proxy - nothing "
            "was sent; update Codex");
  // The engine was started and asked here, so the log is not empty; what must be absent is the
  // thread and the turn.
  EXPECT_TRUE(fake_.sent("thread/start").empty());
  EXPECT_TRUE(fake_.sent("turn/start").empty());
  // The count goes on from the first run: the refused turn has to release its route as well.
  EXPECT_EQ(cleanups, 2);
}

TEST_F(CodexDriver, CodexHomeProxyOnlyMattersOnAProxyRoute) {
  ASSERT_TRUE(base::make_dirs(codex_.Home));
  ASSERT_TRUE(base::write_file_atomic(codex_.Home + "/.env", "export HTTPS_PROXY=http://127.0.0.1:3128\n"));
  // The .env file stays the same in both rounds; only the route's proxy flag differs, so that flag
  // alone decides between refusal and a normal turn.
  for (bool proxy : {true, false}) {
    SCOPED_TRACE(proxy ? "proxy" : "direct");
    ::unlink((fake_.dir + "/log.jsonl").c_str());
    codex_.Route = [proxy](const std::string&, base::Environ env, const std::string&) -> base::Result<EngineRoute> {
      return EngineRoute{std::move(env), proxy, nullptr, {}};
    };
    auto rr = run(request("x"));
    if (proxy) {
      ASSERT_FALSE(rr.ok());
      EXPECT_TRUE(rr.err->is(ErrCodexDotEnvProxy));
      EXPECT_EQ(rr.err->message(),
                "the .env file in the Codex home sets its own proxy, which would override this account's proxy - "
                "nothing was sent");
      // An empty log means that the engine was never started, since it logs its own start first.
      // This check comes earlier than the one on the server list, which needs a running engine.
      EXPECT_TRUE(fake_.log().empty());
    } else {
      EXPECT_TRUE(rr.ok()) << rr.err->message();
    }
  }
}

TEST_F(CodexDriver, RouteConfinementWordsComeFirst) {
  std::string dir_seen;
  codex_.Route = [&](const std::string&, base::Environ env, const std::string& dir) -> base::Result<EngineRoute> {
    dir_seen = dir;
    // The env program sets the variable and then runs the rest of its arguments. The fake can see
    // this proxy only if these words stand in front of its own command.
    return EngineRoute{std::move(env), false, nullptr, {"/usr/bin/env", "HTTPS_PROXY=http://confined"}};
  };
  Request req = request("x");
  auto rr = run(req);
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  // The route is given the turn's working directory, not the Codex home.
  EXPECT_EQ(dir_seen, req.Dir);
  EXPECT_EQ(fake_.log().front().at("https_proxy").as_string(), "http://confined");
}

TEST_F(CodexDriver, RouteRefusalStartsNothing) {
  codex_.Route = [](const std::string&, base::Environ, const std::string&) -> base::Result<EngineRoute> {
    return base::Failf("the account's proxy is not reachable");
  };
  auto rr = run(request("x"));
  ASSERT_FALSE(rr.ok());
  // The route's error reaches the caller word for word, with nothing put in front.
  EXPECT_EQ(rr.err->message(), "the account's proxy is not reachable");
  EXPECT_TRUE(fake_.log().empty());
}

TEST_F(CodexDriver, CancelKillsTheProcess) {
  variant("hang");
  std::string pidfile = fake_.dir + "/pid";
  fake_.env.set("ZVT_FAKE_PID", pidfile);
  // Needed again because the pid variable was set after variant had copied the environment.
  codex_.Env = fake_.env;
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  std::atomic<pid_t> pid{0};
  std::thread canceller([&, cancel = cancel] {
    // Up to 1000 rounds of 10ms, about ten seconds. If no pid turns up, the turn is cancelled all
    // the same, so Run can return and the check on the pid fails instead of the test hanging.
    for (int i = 0; i < 1000 && pid == 0; ++i) {
      // The newline at the end shows that the number is complete; without this check a
      // half-written pid could be read as another process.
      if (auto t = base::read_file(pidfile); t && !t->empty() && t->back() == '\n') pid = std::stoi(*t);
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  auto rr = run(request("forever"), ctx);
  // Joined before the first ASSERT, because an ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(rr.ok());
  EXPECT_TRUE(rr.err->is(base::ErrCanceled)) << rr.err->message();
  ASSERT_NE(pid.load(), 0);
  // The process must be gone when Run returns, not some time later.
  EXPECT_FALSE(ProcessAlive(pid));
  // The thread was created before the cancel, so its id is still reported and the window can
  // resume it.
  EXPECT_EQ(rr.result.SessionID, "thr_new");
}

TEST_F(CodexDriver, FailedTurnsAndDeadEngines) {
  variant("fail");
  auto rr = run(request("x"));
  ASSERT_FALSE(rr.ok());
  EXPECT_TRUE(rr.result.IsError);
  // The engine's message is both the summary and the error, so a caller that shows either one has
  // the reason.
  EXPECT_EQ(rr.result.Summary, "the model is unavailable");
  EXPECT_EQ(rr.err->message(), "the model is unavailable");

  variant("die");
  rr = run(request("x"));
  ASSERT_FALSE(rr.ok());
  EXPECT_NE(rr.err->message().find("exited with code 7"), std::string::npos) << rr.err->message();

  // No program exists at this path, so the failure is in the start itself and is told apart from
  // an engine that died by its "start codex" text.
  codex_.Bin = fake_.dir + "/bin/missing-codex";
  rr = run(request("x"));
  ASSERT_FALSE(rr.ok());
  EXPECT_NE(rr.err->message().find("start codex"), std::string::npos) << rr.err->message();
}

// Turns started together and left running, each on its own app-server.
struct Started {
  // Guards ended only. Each turn writes its own element of text and events, and both are sized in
  // the constructor and never grow, so turns do not touch each other's data.
  std::mutex mu;
  // In the order the turns finished, which need not be the order they were started in.
  std::vector<RunResult> ended;
  std::vector<std::string> text;
  std::vector<std::vector<AgentEvent>> events;
  explicit Started(int n) : text(n), events(n) {}
  size_t count() {
    std::lock_guard lock(mu);
    return ended.size();
  }
};

// Cancels the turns and waits for their ends, also when a check has failed.
struct EndTurns {
  base::CancelFunc cancel;
  Started& s;
  size_t n;
  // Tests declare this after the Started it refers to, so it is destroyed first. The callbacks
  // hold references to that object and must have finished before it goes.
  ~EndTurns() {
    cancel();
    (void)WaitFor([&] { return s.count() == n; });
  }
};

void startTurns(Codex& codex, Started& s, int n, const base::Context& ctx, const std::function<Request(int)>& make) {
  // Start does not wait for the turn, so the callbacks run after this loop has moved on: the index
  // is captured by value, the collection by reference.
  for (int i = 0; i < n; ++i) {
    Request req = make(i);
    req.OnAgent = [&s, i](const AgentEvent& e) { s.events[i].push_back(e); };
    codex.Start(ctx, req, [&s, i](std::string_view c) { s.text[i] += c; }, [&s](RunResult rr) {
      std::lock_guard lock(s.mu);
      s.ended.push_back(std::move(rr));
    });
  }
}

TEST_F(CodexDriver, RunningTurnsHoldNoThreadEach) {
  // The shared readers and timers start with the first turn.
  ASSERT_TRUE(run(request("warm up")).ok());
  ::unlink((fake_.dir + "/log.jsonl").c_str());
  variant("hang");
  // Counted after the warm-up turn, so threads that the turns share are already in the number.
  const int before = LiveThreads();
  constexpr int kTurns = 20;
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  Started s(kTurns);
  EndTurns ending{cancel, s, kTurns};
  startTurns(codex_, s, kTurns, ctx, [&](int i) { return request("turn " + std::to_string(i)); });
  // Once the log shows 20 turn/start calls, every turn is running, and the thread count below is
  // taken with all of them open.
  ASSERT_TRUE(WaitFor([&] {
    auto m = fake_.methods();
    return std::count(m.begin(), m.end(), "turn/start") == kTurns;
  }));
  const int running = LiveThreads();
  // One thread per turn would add 20; the allowance of two leaves room for threads that do not
  // grow with the turns.
  EXPECT_LE(running, before + 2) << "before " << before << ", with " << kTurns << " turns running " << running;
  EXPECT_EQ(s.count(), 0u);

  cancel();
  ASSERT_TRUE(WaitFor([&] { return s.count() == kTurns; }));
  // Gives a second completion of some turn time to arrive, which would make the size below larger
  // than kTurns.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(s.mu);
  ASSERT_EQ(s.ended.size(), size_t(kTurns));  // done once each
  for (auto& rr : s.ended) {
    ASSERT_FALSE(rr.ok());
    EXPECT_TRUE(rr.err->is(base::ErrCanceled)) << rr.err->message();
    EXPECT_EQ(rr.result.SessionID, "thr_new");
  }
}

// The user's answer is waited for aside: more turns than there are shared readers can all
// wait for theirs at once, and what the engine says after it still comes in order.
TEST_F(CodexDriver, ApprovalsWaitAsideOfTheReaders) {
  variant("approval");
  constexpr int kTurns = 5;
  std::mutex mu;
  std::condition_variable cv;
  int asking = 0;
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  Started s(kTurns);
  EndTurns ending{cancel, s, kTurns};
  startTurns(codex_, s, kTurns, ctx, [&](int) {
    Request req = request("test it");
    req.OnApproval = [&](const std::string&, const std::string&, const std::string&) {
      std::unique_lock lock(mu);
      ++asking;
      cv.notify_all();
      // Each question holds its thread until all five are being asked. If some had to wait for
      // others to finish, the count would stay below five, the wait would return false after 30s,
      // and the summary would not say accept.
      return cv.wait_for(lock, 30s, [&] { return asking >= kTurns; });
    };
    return req;
  });
  ASSERT_TRUE(WaitFor([&] { return s.count() == kTurns; }));
  std::lock_guard lock(s.mu);
  // The index means finishing order in ended but the turn's number in text and events. Mixing them
  // works because all the turns send the same prompt and expect the same outcome.
  for (int i = 0; i < kTurns; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(s.ended[i].ok()) << s.ended[i].err->message();
    EXPECT_EQ(s.ended[i].result.Summary, "echo: test it (accept)");
    EXPECT_EQ(s.text[i], "echo: test it (accept)");
    ASSERT_EQ(s.events[i].size(), 2u);
    EXPECT_EQ(s.events[i][0].Status, "running");
    EXPECT_EQ(s.events[i][1].Status, "done");
  }
}

// A cancel while the user is being asked ends the turn once the question returns.
TEST_F(CodexDriver, CancelWhileAskingEndsTheTurnOnce) {
  variant("approval");
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  std::atomic<bool> asked{false};
  Request req = request("test it");
  req.OnApproval = [&, ctx = ctx](const std::string&, const std::string&, const std::string&) {
    asked = true;
    // Blocks until the cancel, so the approval is returned only when the turn is already over and
    // must not be acted on.
    ctx.wait();
    return true;
  };
  Started s(1);
  EndTurns ending{cancel, s, 1};
  startTurns(codex_, s, 1, ctx, [&](int) { return req; });
  ASSERT_TRUE(WaitFor([&] { return asked.load(); }));
  cancel();
  ASSERT_TRUE(WaitFor([&] { return s.count() == 1; }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(s.mu);
  ASSERT_EQ(s.ended.size(), 1u);
  ASSERT_FALSE(s.ended[0].ok());
  EXPECT_TRUE(s.ended[0].err->is(base::ErrCanceled)) << s.ended[0].err->message();
  // Nothing of the turn came after its question.
  EXPECT_EQ(s.text[0], "");
  // Only the event from before the question is there; an answered approval would have brought a
  // second one.
  ASSERT_EQ(s.events[0].size(), 1u);
}

TEST_F(CodexDriver, ListsModelsWithTheirEfforts) {
  auto models = codex_.Models(base::Context::Background());
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "gpt-fake");
  EXPECT_EQ(models[0].name, "GPT Fake");
  EXPECT_EQ(models[0].efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(models[1].id, "gpt-mini");
  // A model listed without efforts gets an empty list and is still offered.
  EXPECT_TRUE(models[1].efforts.empty());
}

}  // namespace
}  // namespace zvt::executor
