// The per-turn driver against the fake engine, run through a link named "claude".
#include "server/executor/claude.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/executor/claude_config.hpp"
#include "server/executor/claude_input.hpp"

namespace zvt::executor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Gives each test its own directory with the engine link, the hook script, the script for the fake
// engine and its log. env_ is the working copy of the environment: a change to it reaches the
// engine only after it is assigned to claude_.Env again.
class ClaudeDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zvt-claude-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(base::make_dirs(dir_ + "/bin"));
    ASSERT_EQ(::symlink(FAKEENGINE_BIN, (dir_ + "/bin/claude").c_str()), 0);
    // The hook command: records its arguments and input, answers allow.
    hook_ = dir_ + "/hook.sh";
    // The script writes its arguments one per line to "$0.args" and its input to "$0.stdin", next
    // to itself, where the tests read them. Mode 0700 makes it executable.
    ASSERT_TRUE(base::write_file_atomic(hook_,
                                        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
                                        "cat > \"$0.stdin\"\necho '{\"ok\":true}'\n",
                                        0700));
    claude_.Bin = dir_ + "/bin/claude";
    claude_.QuorrelBin = hook_;
    claude_.HookSock = dir_ + "/hook.sock";
    claude_.ConfigDir = dir_ + "/acct";
    claude_.ExecForm = true;
    // Short graces keep the tests quick that must wait for a stubborn or leftover process.
    claude_.Settings.kill_grace = 300ms;
    claude_.Settings.drain_grace = 200ms;
    env_ = base::Environ::current();
    env_.set("ZVT_FAKE_LOG", dir_ + "/log.jsonl");
    // A value that must not win: the first test checks that ConfigDir replaces it in the engine's
    // environment.
    env_.set("CLAUDE_CONFIG_DIR", "/inherited");
    claude_.Env = env_;
  }
  void TearDown() override {
    std::string cmd = "rm -rf " + dir_;
    (void)!std::system(cmd.c_str());
  }

  // Sets what the fake engine does in the next run. Without a script it falls back to a turn that
  // echoes the prompt.
  void script(const std::string& text) {
    ASSERT_TRUE(base::write_file_atomic(dir_ + "/script", text));
    env_.set("ZVT_FAKE_SCRIPT", dir_ + "/script");
    claude_.Env = env_;
  }

  RunResult run(Request req, const base::Context& ctx = base::Context::Background()) {
    // Several tests run more than one turn, so the chunks of the last turn must go first.
    chunks_.clear();
    return claude_.Run(ctx, req, [this](std::string_view c) { chunks_.emplace_back(c); });
  }

  // Reads the fake engine's log as one JSON object per line. A missing file gives an empty list,
  // so a caller must check the size before it indexes.
  std::vector<json::object> log() {
    std::vector<json::object> out;
    auto text = base::read_file(dir_ + "/log.jsonl");
    if (!text) return out;
    for (auto line : base::split(*text, '\n'))
      if (!line.empty()) out.push_back(json::parse(json::string_view(line.data(), line.size())).as_object());
    return out;
  }

  std::string dir_, hook_;
  base::Environ env_;
  Claude claude_;
  std::vector<std::string> chunks_;
};

TEST_F(ClaudeDriver, TurnStreamsInOrder) {
  script(R"(expect "type":"user"
emit {"type":"system","subtype":"init","session_id":"s-1","model":"fake-model"}
emit {"type":"assistant","uuid":"u1","message":{"id":"m1","content":[{"type":"text","text":"Hello"}],"usage":{"input_tokens":3,"output_tokens":4}}}
emit {"type":"assistant","uuid":"u2","message":{"id":"m2","content":[{"type":"text","text":"\u0000zvt-uid:x"},{"type":"tool_use","id":"t1","name":"Task","input":{"description":"look"}}]}}
emit {"type":"rate_limit_event","rate_limit_info":{"status":"allowed","rateLimitType":"five_hour"}}
emit {"type":"user","uuid":"u3","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"seen"}]}}
emit {"type":"result","subtype":"success","is_error":false,"result":"Hello","session_id":"s-1","total_cost_usd":0.25,"usage":{"input_tokens":3,"output_tokens":4}}
read-eof
)");
  std::vector<std::string> statuses;
  std::vector<std::pair<std::string, std::vector<RateLimitWindow>>> limits;
  // Rate limits are reported through the Claude object and not the request, so the window id comes
  // along to tell whose turn it was.
  claude_.OnRateLimit = [&](const std::string& w, const std::vector<RateLimitWindow>& l) { limits.push_back({w, l}); };
  Request req;
  req.WindowID = "w1";
  req.Prompt = "do it";
  req.Dir = dir_;
  req.MCPConfig = R"({"mcpServers":{"lead":{"command":"x","env":{"TOKEN":"secret"}}}})";
  req.CompactKeep = {dir_ + "/keep", 1000};
  req.OnAgent = [&](const AgentEvent& e) { statuses.push_back(e.ID + ":" + e.Status); };
  auto rr = run(req);
  ASSERT_TRUE(rr.ok()) << rr.err->message();

  // The text of u2 began with a NUL that is gone here. A chunk that starts with one can then only
  // be a marker made by the driver itself.
  EXPECT_EQ(chunks_, (std::vector<std::string>{"Hello", UidMarker("u1"), "zvt-uid:x", UidMarker("u2")}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"t1:running", "t1:done"}));
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0].first, "w1");
  // The event gave neither a utilization nor a reset time, hence -1 and 0.
  EXPECT_EQ(limits[0].second, (std::vector<RateLimitWindow>{{"five_hour", -1, 0, false}}));
  EXPECT_EQ(rr.result.SessionID, "s-1");
  EXPECT_EQ(rr.result.LastUid, "u3");
  EXPECT_DOUBLE_EQ(rr.result.CostUSD, 0.25);

  auto records = log();
  ASSERT_GE(records.size(), 2u);
  // The first record describes the start of the engine: directory, arguments, environment and the
  // files named on the command line. The second holds the first line it read from standard input.
  auto& start = records[0];
  EXPECT_EQ(json::value_to<std::string>(start.at("cwd")), dir_);
  std::vector<std::string> argv = json::value_to<std::vector<std::string>>(start.at("argv"));
  for (auto& a : argv) {
    EXPECT_EQ(a.find("do it"), std::string::npos) << "the prompt goes on standard input";
    EXPECT_EQ(a.find("secret"), std::string::npos) << "tokens never go on the command line";
  }
  auto env = base::Environ::from_list(json::value_to<std::vector<std::string>>(start.at("env")));
  EXPECT_EQ(env.get("CLAUDE_CONFIG_DIR").value_or(""), dir_ + "/acct");
  auto& files = start.at("files").as_object();
  // The contents come from the engine's log, because the file itself is already removed when the
  // turn is over.
  EXPECT_EQ(json::value_to<std::string>(files.at("--mcp-config")), req.MCPConfig);
  // The MCP configuration can carry tokens, as it does here, so its file must be readable by the
  // owner alone.
  EXPECT_EQ(json::value_to<std::string>(files.at("--mcp-config.mode")), "600");
  EXPECT_EQ(json::value_to<std::string>(files.at("--settings.mode")), "600");
  std::string settings = json::value_to<std::string>(files.at("--settings"));
  // The window id is the last argument of the hook command, which is how a hook call is tied to
  // its turn.
  EXPECT_NE(settings.find(R"("args":["__hook",")" + claude_.HookSock + R"(","w1"],"timeout":180)"), std::string::npos)
      << settings;
  EXPECT_NE(settings.find(R"("SessionStart":[{"matcher":"compact")"), std::string::npos);
  // The private files live only as long as the turn.
  for (auto& a : argv)
    if (a.find("/zvt-settings-") != std::string::npos || a.find("/zvt-mcp-") != std::string::npos) {
      EXPECT_NE(::access(a.c_str(), F_OK), 0) << a;
    }
  std::string first_in = json::value_to<std::string>(records[1].at("stdin"));
  // The log keeps the line without its newline, and userEnvelope includes it, so one is added
  // back.
  EXPECT_EQ(first_in + "\n", userEnvelope("do it"));
}

TEST_F(ClaudeDriver, HookCommandsRunWithTheirArguments) {
  struct {
    bool exec_form;
    // The space and the "$(id)" would be changed by a shell that split or expanded the words. The
    // hook must get the id unchanged as one argument in both forms.
    std::string window;
  } cases[] = {{true, "w 1$(id)"}, {false, "w 1$(id)"}};
  for (auto& c : cases) {
    script(R"(hook PreToolUse {"tool_name":"Bash","tool_use_id":"t1"}
emit {"type":"result","subtype":"success","is_error":false,"result":"ok"}
)");
    claude_.ExecForm = c.exec_form;
    Request req;
    req.WindowID = c.window;
    ASSERT_TRUE(run(req).ok());
    auto args = base::read_file(hook_ + ".args");
    ASSERT_TRUE(args) << c.exec_form;
    EXPECT_EQ(*args, "__hook\n" + claude_.HookSock + "\n" + c.window + "\n") << c.exec_form;
    EXPECT_EQ(base::read_file(hook_ + ".stdin").value_or(""), R"({"tool_name":"Bash","tool_use_id":"t1"})");
    auto records = log();
    // What the hook printed must come back to the engine, newline included. It is in the last
    // record, so the log is removed after each case.
    EXPECT_EQ(json::value_to<std::string>(records.back().at("stdout")), "{\"ok\":true}\n");
    ::unlink((dir_ + "/log.jsonl").c_str());
  }
}

TEST_F(ClaudeDriver, FailuresCarryTheirCause) {
  // 1 << 20 is 1,048,576 bytes, below the 2,000,000 that the last case emits and the same number
  // its message quotes.
  claude_.Settings.max_line = 1 << 20;
  struct {
    const char* name;
    std::string script;
    std::string want;
  } cases[] = {
      {"stderr tail", "stderr starting\nstderr Error: Not logged in\nexit 1\n",
       "claude exited with code 1: starting\nError: Not logged in"},
      {"no result", "emit {\"type\":\"system\",\"subtype\":\"init\"}\n", "claude ended without a result"},
      {"error answer",
       "emit {\"type\":\"result\",\"subtype\":\"success\",\"is_error\":true,\"result\":\"API Error: 401\"}\n",
       "API Error: 401"},
      {"line too long", "emit-big 2000000\n", "engine output line longer than 1048576 bytes"},
  };
  for (auto& c : cases) {
    script(c.script);
    auto rr = run(Request{});
    ASSERT_FALSE(rr.ok()) << c.name;
    // The messages are compared in full: the exit code is followed by the end of standard error,
    // while an error in the result line stands alone.
    EXPECT_EQ(rr.err->message(), c.want) << c.name;
  }
  ::unlink((dir_ + "/log.jsonl").c_str());
  Request bad;
  bad.WindowID = "w'1";
  // A window id with a single quote is refused before the launch. The log was removed just above,
  // so its absence shows that no engine ran.
  EXPECT_FALSE(run(bad).ok());
  EXPECT_FALSE(base::read_file(dir_ + "/log.jsonl")) << "nothing was started";
  claude_.Bin = dir_ + "/bin/missing";
  auto rr = run(Request{});
  ASSERT_FALSE(rr.ok());
  // A failed launch is reported as an error of the run, with "start claude" in front.
  EXPECT_TRUE(rr.err->message().starts_with("start claude")) << rr.err->message();
}

TEST_F(ClaudeDriver, LargeLinesAndPrompts) {
  // The text alone is 8 MiB, and the JSON around it makes the line longer still, so the default
  // limit on a line must lie above that.
  script("emit-big 8388608\nemit {\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"ok\"}\n");
  auto rr = run(Request{});
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  ASSERT_EQ(chunks_.size(), 2u);
  EXPECT_EQ(chunks_[0].size(), 8388608u);

  // A prompt beyond one argument's limit reaches the default echo turn whole.
  env_.unset("ZVT_FAKE_SCRIPT");
  claude_.Env = env_;
  Request req;
  // 307,200 bytes, where Linux allows 131,072 for a single argument. The prompt arrives whole only
  // because it goes through standard input.
  req.Prompt = std::string(300 * 1024, 'p');
  rr = run(req);
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(rr.result.Summary, "echo: " + req.Prompt);
}

TEST_F(ClaudeDriver, CancelEndsTheWholeGroup) {
  // The engine ignores the polite signal and has a child of its own, so cancelling must go on to a
  // forced kill and must reach the whole process group.
  script("ignore-sigterm\ngrandchild " + dir_ + "/gc.pid\nemit {\"type\":\"system\",\"subtype\":\"init\"}\nsleep 30000\n");
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  std::optional<RunResult> rr;
  // Run blocks until the turn is over, so it needs its own thread while this one cancels. rr may
  // be read only after the join.
  std::thread t([&, c = ctx] { rr = run(Request{}, c); });
  pid_t gc = 0;
  // Waits up to 500 * 10 ms = 5 seconds for the pid file. A file that is missing or still empty
  // leaves gc at 0, and the loop tries again.
  for (int i = 0; i < 500 && gc == 0; ++i) {
    std::ifstream f(dir_ + "/gc.pid");
    if (!(f >> gc)) gc = 0;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(gc, 0);
  cancel();
  t.join();
  ASSERT_TRUE(rr);
  ASSERT_FALSE(rr->ok());
  EXPECT_TRUE(rr->err->is(base::ErrCanceled)) << rr->err->message();
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // Signal 0 delivers nothing and only asks whether the process exists.
    gone = ::kill(gc, 0) != 0;
    if (!gone) {
      // A zombie waiting for its new parent counts as ended.
      std::ifstream st("/proc/" + std::to_string(gc) + "/stat");
      std::string pid, comm, state;
      st >> pid >> comm >> state;
      gone = state == "Z";
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "grandchild " << gc << " still runs";
}

TEST_F(ClaudeDriver, AnswersQuestionsWhileTheTurnRuns) {
  // Each expect holds the script until the matching reply has arrived, so the turn can finish only
  // if the answers are written while it is still running.
  script(R"(expect "type":"user"
emit {"type":"control_request","request_id":"c9","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"tool_use_id":"t1"}}
expect "behavior":"allow"
emit {"type":"control_request","request_id":"c10","request":{"subtype":"can_use_tool","tool_name":"Write","input":{},"tool_use_id":"t2"}}
expect "behavior":"deny"
emit {"type":"result","subtype":"success","is_error":false,"result":"ok"}
)");
  std::vector<std::string> asked;
  Request req;
  req.OnApproval = [&](const std::string& id, const std::string& tool, const std::string&) {
    asked.push_back(id + " " + tool);
    // The answer depends on the tool, so one turn shows both outcomes: Bash is allowed and Write
    // is denied.
    return tool == "Bash";
  };
  auto rr = run(req);
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(asked, (std::vector<std::string>{"t1 Bash", "t2 Write"}));
}

TEST_F(ClaudeDriver, ReturnsWhenALeftoverHoldsTheOutput) {
  // Something the agent left behind keeps its standard output open after it has exited:
  // the turn still ends, and nothing is delivered after Run returns.
  script("emit {\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"ok\"}\ngrandchild-keep " +
         dir_ + "/keep.pid\n");
  // Both are atomic because output might be delivered on another thread while this one sets the
  // flag.
  std::atomic<bool> returned{false};
  std::atomic<int> late{0};
  Request req;
  auto rr = claude_.Run(base::Context::Background(), req, [&](std::string_view) {
    if (returned) ++late;
  });
  returned = true;
  EXPECT_TRUE(rr.ok());
  pid_t gc = 0;
  std::ifstream(dir_ + "/keep.pid") >> gc;
  // A pid of 0 would make the kill below signal the test's own process group.
  ASSERT_GT(gc, 0);
  ::kill(gc, SIGKILL);
  EXPECT_EQ(late, 0);
}

TEST_F(ClaudeDriver, ModelsAndExecFormProbe) {
  auto models = claude_.Models(base::Context::Background());
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "sonnet");
  EXPECT_EQ(models[0].name, "Sonnet");
  EXPECT_EQ(models[0].efforts, (std::vector<std::string>{"low", "high"}));
  // A fixed list takes the place of the one the engine reports.
  claude_.StaticModels = {ModelChoice{"glm-4", "GLM", {}}};
  EXPECT_EQ(claude_.Models(base::Context::Background()).at(0).id, "glm-4");

  struct {
    const char* version;
    bool want;
  } cases[] = {{"2.1.328", true}, {"2.2.0", true}, {"2.1.99", false}, {"garbage", false}};
  // The parts are compared as numbers: 328 is above 99, although "99" sorts after "328" as text.
  // In 2.2.0 the middle number decides, and its last number does not matter. A version that cannot
  // be parsed counts as too old.
  for (auto& c : cases) {
    // A new object for each version, with ExecForm left unset, so that the answer comes from
    // asking the binary.
    Claude probe;
    probe.Bin = claude_.Bin;
    auto env = env_;
    env.set("ZVT_FAKE_VERSION", c.version);
    probe.Env = env;
    EXPECT_EQ(probe.execForm(), c.want) << c.version;
  }
  int v[3];
  ASSERT_TRUE(ParseClaudeVersion("claude 10.20.30 (Claude Code)", v));
  // Packs the three numbers into one: 10 * 10000 + 20 * 100 + 30 = 102030. Two numbers are not
  // enough, as the next check shows.
  EXPECT_EQ(v[0] * 10000 + v[1] * 100 + v[2], 102030);
  EXPECT_FALSE(ParseClaudeVersion("1.2", v));
}

}  // namespace
}  // namespace zvt::executor
