// A new user's road through a turn: the server on a temporary home with the fake claude
// first on PATH, a phone over the sealed WebSocket, a message and its reply, a restart,
// and queued messages that run in order and resume after a restart.
#include <gtest/gtest.h>

#include "testing/agenthome/agent_home.hpp"
#include "zvt/e2e_fixture.hpp"
#include "zvt/lock.hpp"

namespace zvt::cli {
namespace {

using namespace e2e;

TEST(TurnE2E, MessageRunsEndToEndAndSurvivesARestart) {
  testing::TempHome home;
  seedWindow(home, home.path() + "/project");
  Server s(home, FAKEENGINE_BIN);
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  {
    auto c = s.dial(ctx);
    ASSERT_TRUE(c);
    Reader r{*c, ctx, {}};
    ASSERT_TRUE(r.until("windows", ""));
    ASSERT_TRUE(c->Send(ctx, R"({"type":"hello","clientId":"phone"})"));
    ASSERT_TRUE(c->Send(ctx, command("hello", "c1")));
    auto done = r.until("turnDone");
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->flag("ok"));
    EXPECT_EQ(done->str("summary"), "echo: hello");

    std::vector<std::string> order;
    std::string text;
    int64_t lastSeq = 0;
    for (const auto& f : r.seen) {
      if (f.str("windowId") != "w1" || f.type == "tokens") continue;
      if (order.empty() || order.back() != f.type) order.push_back(f.type);
      if (f.type == "output") {
        text += f.str("data");
        EXPECT_EQ(f.num("seq"), lastSeq + 1);
        lastSeq = f.num("seq");
      }
    }
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order[0], "commandAck");
    EXPECT_EQ(order[1], "windowState");
    EXPECT_EQ(order[order.size() - 2], "windowState");
    EXPECT_EQ(order.back(), "turnDone");
    EXPECT_NE(std::find(order.begin(), order.end(), "output"), order.end());
    EXPECT_EQ(text, "echo: hello");
    EXPECT_EQ(done->num("finalSeq"), lastSeq);

    // Attachments only: the paper-clip line for people, the paths for the engine.
    ASSERT_TRUE(c->Send(ctx, R"({"type":"command","windowId":"w1","attachments":["/a/b/report.pdf","/c/notes.txt"],"cmdId":"c3"})"));
    ASSERT_TRUE(r.until("turnDone"));
    auto prompts = s.prompts();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[1], "\n\n[The user attached files; please read/view them]:\n/a/b/report.pdf\n/c/notes.txt");

    // Unknown windows are refused without an acknowledgement.
    ASSERT_TRUE(c->Send(ctx, R"({"type":"command","windowId":"nope","payload":"x","cmdId":"c9"})"));
    auto err = r.until("error", "nope");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->str("message"), "窗口不存在");
    for (const auto& f : r.seen) EXPECT_FALSE(f.type == "commandAck" && f.str("cmdId") == "c9");
  }
  s.stop();

  // The ledger line of the message, private to the user.
  const std::string ledger = home.state_dir() + "/transcripts/w1.jsonl";
  auto first = base::read_file(ledger).value_or("");
  EXPECT_NE(first.find(R"("kind":"command","text":"hello")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("cmdId":"c1")"), std::string::npos);
  EXPECT_NE(first.find(R"("text":"📎 report.pdf, notes.txt")"), std::string::npos) << first;
  struct stat st{};
  ASSERT_EQ(::stat(ledger.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // After a restart the window remembers its session and how its last turn ended, and the
  // ledger is read back rather than started again.
  ASSERT_TRUE(s.start()) << s.log();
  {
    auto c = s.dial(ctx);
    ASSERT_TRUE(c);
    Reader r{*c, ctx, {}};
    auto list = r.until("windows", "");
    ASSERT_TRUE(list);
    const auto& w = list->o.at("windows").as_array().at(0).as_object();
    EXPECT_EQ(w.at("lastTurnEnd").as_string(), "done");
    EXPECT_EQ(w.at("session").as_string(), "fake-session");
    ASSERT_TRUE(c->Send(ctx, command("hello again", "c2")));
    ASSERT_TRUE(r.until("turnDone"));
  }
  s.stop();
  auto second = base::read_file(ledger).value_or("");
  ASSERT_EQ(second.rfind(first, 0), 0u) << "the ledger is only appended to";
  EXPECT_NE(second.find(R"("text":"hello again","ts")"), std::string::npos);
  EXPECT_NE(second.find(R"("seq":3)"), std::string::npos) << second;
}

TEST(TurnE2E, QueuedMessagesRunInOrderAndResumeAfterARestart) {
  testing::TempHome home;
  seedWindow(home, home.path() + "/project");
  // Every turn takes a while, so that messages sent meanwhile queue up.
  const std::string script = home.path() + "/slow.script";
  EXPECT_TRUE(base::write_file_atomic(script,
                          "read\nsleep 1500\n"
                          R"(emit {"type":"assistant","uuid":"a1","session_id":"fake-session","message":{"id":"m1","role":"assistant","model":"fake-model","content":[{"type":"text","text":"slow reply"}]}})" "\n"
                          R"(emit {"type":"result","subtype":"success","is_error":false,"result":"slow reply","session_id":"fake-session","duration_ms":5,"total_cost_usd":0.01,"usage":{"input_tokens":1,"output_tokens":1}})" "\n",
                          0644));
  Server s(home, FAKEENGINE_BIN, {scriptEnv(script)});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  {
    auto c = s.dial(ctx);
    ASSERT_TRUE(c);
    Reader r{*c, ctx, {}};
    ASSERT_TRUE(r.until("windows", ""));
    ASSERT_TRUE(c->Send(ctx, command("m1", "c1")));
    ASSERT_TRUE(r.until("windowState"));  // the first turn is under way
    for (auto m : {"m2", "m3", "m4"}) ASSERT_TRUE(c->Send(ctx, command(m, std::string("c") + m)));
    std::optional<Frame> state;
    while ((state = r.until("windowState")) && state->o.at("pending").as_array().size() < 3) {
    }
    ASSERT_TRUE(state);
    auto pending = state->o.at("pending").as_array();
    EXPECT_EQ(pending.at(0).as_string(), "m2");
    EXPECT_EQ(pending.at(2).as_string(), "m4");
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.until("turnDone")) << i;
  }
  EXPECT_EQ(s.prompts(), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));

  // A stop in the middle of a turn with two messages behind it: after the restart the
  // interrupted message runs again first, then the queue in order.
  {
    auto c = s.dial(ctx);
    ASSERT_TRUE(c);
    Reader r{*c, ctx, {}};
    ASSERT_TRUE(r.until("windows", ""));
    ASSERT_TRUE(c->Send(ctx, command("r1", "d1")));
    ASSERT_TRUE(r.until("windowState"));
    ASSERT_TRUE(c->Send(ctx, command("r2", "d2")));
    ASSERT_TRUE(c->Send(ctx, command("r3", "d3")));
    std::optional<Frame> state;
    while ((state = r.until("windowState")) && state->o.at("pending").as_array().size() < 2) {
    }
    ASSERT_TRUE(state);
    // The stop must find r1 with the engine, not still on its way to a starting process.
    ASSERT_TRUE(wait_for([&] { return s.prompts().size() >= 5; }, 1200));
  }
  s.stop();
  ASSERT_TRUE(s.start()) << s.log();
  ASSERT_TRUE(wait_for([&] { return s.prompts().size() >= 4 + 1 + 3; }, 1200)) << ::testing::PrintToString(s.prompts());
  {
    auto c = s.dial(ctx);
    ASSERT_TRUE(c);
    Reader r{*c, ctx, {}};
    ASSERT_TRUE(wait_for([&] {
      auto saved = base::read_file(home.state_dir() + "/windows.json").value_or("");
      return saved.find("\"pending\"") == std::string::npos && s.prompts().size() >= 8;
    }, 1200));
  }
  auto got = s.prompts();
  EXPECT_EQ(std::vector<std::string>(got.begin() + 4, got.end()),
            (std::vector<std::string>{"r1", "r1", "r2", "r3"}));
  s.stop();
}

// A stop tapped on the phone ends the running turn as cancelled; the engine's reply after
// its long pause never reaches anyone.
TEST(TurnE2E, AnACPWindowsConversationComesBackFromItsChatLogAfterARestart) {
  testing::TempHome home;
  const std::string project = home.path() + "/project";
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(home.state_dir());
  ::chmod(home.state_dir().c_str(), 0700);
  ASSERT_TRUE(base::write_file_atomic(home.state_dir() + "/windows.json",
                                      R"([{"id":"wg","dir":")" + project + R"(","title":"G","engine":"grok"}])"));
  Server s(home, FAKEENGINE_BIN);
  s.link("grok", FAKEENGINE_BIN);
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  {
    auto c = s.dial(ctx);
    ASSERT_TRUE(c);
    Reader r{*c, ctx, {}};
    ASSERT_TRUE(r.until("windows", ""));
    ASSERT_TRUE(c->Send(ctx, R"({"type":"command","windowId":"wg","payload":"hello","cmdId":"g1","consent":"grok"})"));
    auto done = r.until("turnDone", "wg");
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->flag("ok")) << done->str("message");
  }
  s.stop();
  // The agent keeps no transcript the server reads; the server's own log holds the turn.
  const std::string log = base::read_file(home.state_dir() + "/chatlogs/wg.jsonl").value_or("");
  EXPECT_NE(log.find(R"("t":"hello")"), std::string::npos) << log;
  EXPECT_NE(log.find("echo: hello"), std::string::npos) << log;

  ASSERT_TRUE(s.start()) << s.log();
  {
    auto c = s.dial(ctx);
    ASSERT_TRUE(c);
    Reader r{*c, ctx, {}};
    ASSERT_TRUE(r.until("windows", ""));
    ASSERT_TRUE(c->Send(ctx, R"({"type":"openWindow","windowId":"wg"})"));
    auto hist = r.until("history", "wg");
    ASSERT_TRUE(hist);
    ASSERT_TRUE(hist->o.contains("events"));
    bool asked = false, answered = false;
    for (const auto& e : hist->o.at("events").as_array()) {
      const auto& eo = e.as_object();
      asked |= eo.at("kind").as_string() == "command" && eo.at("text").as_string() == "hello";
      answered |= eo.at("kind").as_string() == "output" &&
                  std::string_view(eo.at("text").as_string()).find("echo: hello") != std::string_view::npos;
    }
    EXPECT_TRUE(asked) << json::serialize(hist->o);
    EXPECT_TRUE(answered) << json::serialize(hist->o);
  }
  s.stop();
  // Nothing was written twice by the open after the restart.
  const std::string again = base::read_file(home.state_dir() + "/chatlogs/wg.jsonl").value_or("");
  EXPECT_EQ(again, log);
}

TEST(TurnE2E, CancelOverTheProtocolEndsTheTurnCancelled) {
  testing::TempHome home;
  seedWindow(home, home.path() + "/project");
  const std::string script = home.path() + "/stuck.script";
  EXPECT_TRUE(base::write_file_atomic(script,
                          "read\nsleep 30000\n"
                          R"(emit {"type":"assistant","uuid":"a1","session_id":"fake-session","message":{"id":"m1","role":"assistant","model":"fake-model","content":[{"type":"text","text":"late reply"}]}})" "\n",
                          0644));
  Server s(home, FAKEENGINE_BIN, {scriptEnv(script)});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  auto c = s.dial(ctx);
  ASSERT_TRUE(c);
  Reader r{*c, ctx, {}};
  ASSERT_TRUE(r.until("windows", ""));
  ASSERT_TRUE(c->Send(ctx, command("wait for me", "c1")));
  ASSERT_TRUE(r.until("windowState"));  // running
  ASSERT_TRUE(wait_for([&] { return !s.prompts().empty(); }));
  ASSERT_TRUE(c->Send(ctx, R"({"type":"cancel","windowId":"w1"})"));
  auto done = r.until("turnDone");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->flag("ok"));
  for (const auto& f : r.seen) EXPECT_EQ(f.str("data").find("late reply"), std::string::npos);
  EXPECT_TRUE(wait_for([&] {
    auto saved = base::read_file(home.state_dir() + "/windows.json").value_or("");
    return saved.find(R"("lastTurnEnd": "cancelled")") != std::string::npos ||
           saved.find(R"("lastTurnEnd":"cancelled")") != std::string::npos;
  }));
  s.stop();
}


// A workflow the engine runs during its turn reaches the client as a sub-agent row:
// running, then done with its label and the largest count of its one message.
TEST(TurnE2E, WorkflowSubAgentsShowAsAgentRows) {
  testing::TempHome home;
  const std::string project = home.path() + "/project";
  seedWindow(home, project);
  const std::string run = claudeProjectDir(home, project) + "/fake-session/subagents/workflows/wf_7";
  auto usageOf = [](int n) {
    return R"({"type":"assistant","message":{"id":"msg_1","usage":{"output_tokens":)" + std::to_string(n) + "}}}";
  };
  std::string script = std::string("read\nemit ") + kInit + "\nappend " + run +
                       R"(/journal.jsonl {"type":"started","agentId":"a1"})" "\nappend " + run + "/agent-a1.jsonl " +
                       usageOf(10) + "\nsleep 2500\nappend " + run + "/agent-a1.jsonl " + usageOf(25) + "\nappend " +
                       run + R"(/journal.jsonl {"type":"result","agentId":"a1"})" "\nsleep 2500\nemit " +
                       assistantLine("u1", "all done") + "\nemit " + kResult + "\nread\n";
  Server s(home, FAKEENGINE_BIN, {scriptEnv(writeScript(home, script))});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  auto c = s.dial(ctx);
  ASSERT_TRUE(c);
  Reader r{*c, ctx, {}};
  ASSERT_TRUE(r.until("windows", ""));
  ASSERT_TRUE(c->Send(ctx, command("run the workflow", "c1")));
  ASSERT_TRUE(r.until("turnDone"));
  std::vector<std::pair<std::string, int64_t>> rows;
  for (const auto& f : r.seen) {
    if (f.type != "agent") continue;
    const auto& a = f.o.at("agent").as_object();
    EXPECT_EQ(a.at("id").as_string(), "wf:wf_7:a1");
    EXPECT_EQ(a.at("description").as_string(), "Subtask 1");
    auto* t = a.if_contains("tokens");
    rows.emplace_back(std::string(a.at("status").as_string()), t != nullptr && t->is_int64() ? t->as_int64() : 0);
  }
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows.front(), (std::pair<std::string, int64_t>{"running", 10}));
  EXPECT_EQ(rows.back(), (std::pair<std::string, int64_t>{"done", 25}));
  s.stop();
}

// The engine streams one text and writes another final reply into its session file: once
// the turn has settled, one history frame brings the file's text.
TEST(TurnE2E, TheSettledTurnShowsTheSessionFilesReply) {
  testing::TempHome home;
  const std::string project = home.path() + "/project";
  seedWindow(home, project);
  const std::string file = claudeProjectDir(home, project) + "/fake-session.jsonl";
  std::string stored = assistantLine("u1", "final from file");
  stored.insert(stored.size() - 1, R"(,"timestamp":"2026-01-02T03:04:05.000Z")");
  std::string script = std::string("read\nemit ") + kInit + "\nappend " + file +
                       R"( {"type":"user","uuid":"u0","timestamp":"2026-01-02T03:04:00.000Z","message":{"role":"user","content":"hello"}})" +
                       "\nemit " + assistantLine("u1", "streamed text") + "\nemit " + kResult + "\nsleep 300\nappend " +
                       file + " " + stored + "\nread\n";
  Server s(home, FAKEENGINE_BIN, {scriptEnv(writeScript(home, script))});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  auto c = s.dial(ctx);
  ASSERT_TRUE(c);
  Reader r{*c, ctx, {}};
  ASSERT_TRUE(r.until("windows", ""));
  ASSERT_TRUE(c->Send(ctx, command("hello", "c1")));
  ASSERT_TRUE(r.until("turnDone"));
  auto hist = r.until("history");
  ASSERT_TRUE(hist);
  std::vector<std::string> outputs;
  for (const auto& e : hist->o.at("events").as_array())
    if (e.as_object().at("kind").as_string() == "output") outputs.emplace_back(e.as_object().at("text").as_string());
  EXPECT_EQ(outputs, std::vector<std::string>{"final from file"});
  s.stop();
}

// The installed claude agent runs a tool: what it wrote into its own session file (the tool
// use and the answer after it) reaches the viewer once the turn has settled.
TEST(TurnE2E, RealAgentsToolTurnReachesViewersAfterTheTurn) {
  std::string agent = testing::ClaudeAgentBin();
  if (auto why = testing::AgentMissing("claude", agent); !why.empty()) GTEST_SKIP() << why;
  testing::FakeMessagesAPI api;
  testing::TempHome home;
  const std::string project = home.path() + "/project";
  seedWindow(home, project);
  Server s(home, std::filesystem::canonical(agent).string(), fakeAPIEnv(api));
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  auto c = s.dial(ctx);
  ASSERT_TRUE(c);
  Reader r{*c, ctx, {}};
  ASSERT_TRUE(r.until("windows", ""));
  ASSERT_TRUE(c->Send(ctx, command(std::string("please ") + testing::FakeMessagesAPI::kToolWord, "c1")));
  // The viewer allows the tool when the agent asks.
  auto ask = r.until("permissionAsk", "");
  ASSERT_TRUE(ask);
  ASSERT_TRUE(c->Send(ctx, R"({"type":"permissionResponse","reqId":")" + ask->str("reqId") + R"(","behavior":"allow"})"));
  auto done = r.until("turnDone");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->flag("ok")) << done->str("message");
  auto hist = r.until("history");
  ASSERT_TRUE(hist);
  std::string shown;
  for (const auto& e : hist->o.at("events").as_array())
    if (e.as_object().at("kind").as_string() == "output") shown += std::string(e.as_object().at("text").as_string()) + "\n";
  EXPECT_NE(shown.find("●"), std::string::npos) << shown;
  EXPECT_NE(shown.find(testing::FakeMessagesAPI::kToolDone), std::string::npos) << shown;
  s.stop();
  // The lines came from the agent's own session file under the temporary home.
  bool inFile = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.path() + "/.claude/projects"))
    if (e.path().extension() == ".jsonl")
      inFile |= base::read_file(e.path().string()).value_or("").find(testing::FakeMessagesAPI::kToolDone) != std::string::npos;
  EXPECT_TRUE(inFile);
}

// The same road with the installed claude agent against the loopback Messages API.
TEST(TurnE2E, RealAgentAnswersThroughTheServer) {
  std::string agent = testing::ClaudeAgentBin();
  if (auto why = testing::AgentMissing("claude", agent); !why.empty()) GTEST_SKIP() << why;
  testing::FakeMessagesAPI api;
  testing::TempHome home;
  const std::string project = home.path() + "/project";
  seedWindow(home, project);
  Server s(home, std::filesystem::canonical(agent).string(), fakeAPIEnv(api));
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  std::string session;
  {
    auto c = s.dial(ctx);
    ASSERT_TRUE(c);
    Reader r{*c, ctx, {}};
    ASSERT_TRUE(r.until("windows", ""));
    ASSERT_TRUE(c->Send(ctx, command("hello", "c1")));
    auto done = r.until("turnDone");
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->flag("ok")) << done->str("message");
    std::string text;
    bool acked = false;
    for (const auto& f : r.seen) {
      acked |= f.type == "commandAck" && f.str("cmdId") == "c1";
      if (f.type == "output") text += f.str("data");
    }
    EXPECT_TRUE(acked);
    EXPECT_NE(text.find(testing::FakeMessagesAPI::kAnswer), std::string::npos) << text;
  }
  s.stop();
  ASSERT_TRUE(s.start()) << s.log();
  {
    auto c = s.dial(ctx);
    ASSERT_TRUE(c);
    Reader r{*c, ctx, {}};
    auto list = r.until("windows", "");
    ASSERT_TRUE(list);
    const auto& w = list->o.at("windows").as_array().at(0).as_object();
    EXPECT_EQ(w.at("lastTurnEnd").as_string(), "done");
    ASSERT_TRUE(w.contains("session"));
    session = std::string(w.at("session").as_string());

    // Opening the window shows the same conversation, read back from the agent's record
    // and numbered by the ledger.
    ASSERT_TRUE(c->Send(ctx, R"({"type":"openWindow","windowId":"w1"})"));
    auto hist = r.until("history");
    ASSERT_TRUE(hist);
    ASSERT_TRUE(hist->o.contains("events"));
    std::vector<std::pair<std::string, std::string>> events;
    int64_t maxLogSeq = 0;
    for (const auto& e : hist->o.at("events").as_array()) {
      const auto& eo = e.as_object();
      events.emplace_back(std::string(eo.at("kind").as_string()), std::string(eo.at("text").as_string()));
      if (auto* ls = eo.if_contains("logSeq")) maxLogSeq = std::max(maxLogSeq, ls->as_int64());
    }
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"command", "hello"}));
    bool answered = false;
    for (const auto& [kind, text] : events)
      answered |= kind == "output" && text.find(testing::FakeMessagesAPI::kAnswer) != std::string::npos;
    EXPECT_TRUE(answered);
    EXPECT_GT(maxLogSeq, 0);
  }
  s.stop();
  // The agent's own record of the conversation lies under the temporary home.
  bool found = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.path() + "/.claude/projects"))
    found |= e.path().filename() == session + ".jsonl";
  EXPECT_TRUE(found) << session;
}


std::vector<Frame> framesOfTypes(const std::vector<Frame>& seen, std::initializer_list<std::string_view> types) {
  std::vector<Frame> out;
  for (const auto& f : seen)
    if (std::find(types.begin(), types.end(), f.type) != types.end()) out.push_back(f);
  return out;
}

TEST(ForgetE2E, ForgettingTheSecondTurnOverTheProtocol) {
  testing::TempHome home;
  const std::string project = home.path() + "/project";
  const std::string sid = "0a1b2c3d-0000-4000-8000-000000000001";
  seedWindow(home, project, sid);
  auto line = [&](const std::string& type, const std::string& uuid, const std::string& parent,
                  const std::string& content) {
    return R"({"parentUuid":)" + (parent.empty() ? std::string("null") : "\"" + parent + "\"") + R"(,"sessionId":")" +
           sid + R"(","type":")" + type + R"(","uuid":")" + uuid + R"(","message":{"content":)" + content + "}}\n";
  };
  const std::string think = R"([{"type":"thinking","thinking":"t"},{"type":"text","text":"r"}])";
  const std::string turn1 = line("user", "u1", "", R"("alpha")") + line("assistant", "a1", "u1", think);
  const std::string data = turn1 + line("user", "u2", "a1", R"("beta")") + line("assistant", "a2", "u2", think) +
                           line("user", "u3", "a2", R"("gamma")") + line("assistant", "a3", "u3", think);
  const std::string folder = claudeProjectDir(home, project);
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(base::write_file_atomic(folder + "/" + sid + ".jsonl", data, 0600));

  Server s(home, FAKEENGINE_BIN);
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  auto c = s.dial(ctx);
  ASSERT_TRUE(c);
  Reader r{*c, ctx, {}};
  ASSERT_TRUE(r.until("windows", ""));
  // Refused: a taken new window id, and an assistant reply.
  ASSERT_TRUE(c->Send(ctx, R"({"type":"forgetTurns","reqId":"f0","windowId":"w1","turns":[["u2"]],"newWindowId":"w1"})"));
  auto taken = r.until("error");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->str("message"), "新窗口 id 不对");
  ASSERT_TRUE(c->Send(ctx, R"({"type":"forgetFrom","reqId":"f1","windowId":"w1","uids":["a2"],"newWindowId":"w2"})"));
  auto notOwn = r.until("error");
  ASSERT_TRUE(notOwn);
  EXPECT_EQ(notOwn->str("message"), "只能从你自己发的消息处删除");
  r.seen.clear();

  ASSERT_TRUE(c->Send(ctx, R"({"type":"forgetTurns","reqId":"f2","windowId":"w1","turns":[["u2"]],"newWindowId":"w2"})"));
  ASSERT_TRUE(r.until("forgotFrom"));
  ASSERT_TRUE(r.until("windows", ""));
  // A window list may also come from elsewhere before; the forget ends with these three.
  auto frames = framesOfTypes(r.seen, {"windows", "forgotFrom", "error"});
  ASSERT_GE(frames.size(), 3u);
  frames.erase(frames.begin(), frames.end() - 3);
  EXPECT_EQ(frames[0].type, "windows");
  EXPECT_EQ(frames[1].type, "forgotFrom");
  EXPECT_EQ(frames[1].str("newWindowId"), "w2");
  EXPECT_EQ(frames[1].str("reqId"), "f2");
  ASSERT_EQ(frames[2].type, "windows");
  const auto& list = frames[2].o.at("windows").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].as_object().at("id").as_string(), "w2");
  std::string newSid(list[0].as_object().at("session").as_string());
  ASSERT_NE(newSid, sid);

  std::string rewritten = base::read_file(folder + "/" + newSid + ".jsonl").value_or("");
  std::string want1 = turn1;
  for (size_t p; (p = want1.find(sid)) != std::string::npos;) want1.replace(p, sid.size(), newSid);
  EXPECT_TRUE(rewritten.starts_with(want1)) << rewritten;
  EXPECT_NE(rewritten.find(R"("parentUuid":"a1","sessionId":")" + newSid + R"(","type":"user","uuid":"u3")"),
            std::string::npos)
      << rewritten;
  EXPECT_EQ(rewritten.find("beta"), std::string::npos);
  EXPECT_EQ(rewritten.find("thinking", want1.size()), std::string::npos);
  // The old file goes to the trash just after forgotFrom is sent.
  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = !std::filesystem::exists(folder + "/" + sid + ".jsonl");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(gone);
  bool trashed = false;
  for (const auto& e : std::filesystem::directory_iterator(home.state_dir() + "/trash"))
    trashed |= e.path().filename().string().ends_with(sid + ".jsonl");
  EXPECT_TRUE(trashed);

  // The new window's conversation goes to the memory library and back into another folder.
  ASSERT_TRUE(c->Send(ctx, R"({"type":"memorySave","reqId":"m1","windowId":"w2"})"));
  auto lib = r.until("memoryLib", "");
  ASSERT_TRUE(lib);
  std::string saved = lib->str("data");
  ASSERT_TRUE(saved.starts_with("Project-")) << saved;
  const std::string other = home.path() + "/other";
  ASSERT_TRUE(c->Send(ctx, R"({"type":"importMemory","reqId":"m2","dir":")" + other + R"(","name":")" + saved + R"("})"));
  auto imported = r.until("memoryImported", "");
  ASSERT_TRUE(imported);
  EXPECT_NE(imported->str("data"), newSid);  // the id is taken by w2's file
  EXPECT_TRUE(std::filesystem::exists(claudeProjectDir(home, other) + "/" + imported->str("data") + ".jsonl"));
  c.reset();
  s.stop();
}

// The real agent forgets what was cut: its next request no longer carries the forgotten
// message, and a saved memory resumes in another folder.
TEST(ForgetE2E, RealAgentForgetsAndAMemoryResumesElsewhere) {
  std::string agent = testing::ClaudeAgentBin();
  if (auto why = testing::AgentMissing("claude", agent); !why.empty()) GTEST_SKIP() << why;
  testing::FakeMessagesAPI api;
  testing::TempHome home;
  seedWindow(home, home.path() + "/project");
  Server s(home, std::filesystem::canonical(agent).string(), fakeAPIEnv(api));
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(180s);
  auto lastBodyWith = [&](const std::string& word) {
    std::string found;
    for (auto& b : api.messageBodies())
      if (b.find(word) != std::string::npos) found = b;
    return found;
  };
  auto c = s.dial(ctx);
  ASSERT_TRUE(c);
  Reader r{*c, ctx, {}};
  ASSERT_TRUE(r.until("windows", ""));
  for (auto [text, cmd] : {std::pair{"alpha", "c1"}, std::pair{"beta", "c2"}}) {
    ASSERT_TRUE(c->Send(ctx, command(text, cmd)));
    auto done = r.until("turnDone");
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->flag("ok")) << done->str("message");
  }
  ASSERT_TRUE(c->Send(ctx, R"({"type":"forgetFrom","reqId":"f1","windowId":"w1","uids":["c2"],"newWindowId":"w2"})"));
  auto forgot = r.until("forgotFrom");
  ASSERT_TRUE(forgot) << (r.seen.empty() ? "" : r.seen.back().str("message"));
  ASSERT_TRUE(c->Send(ctx, R"({"type":"command","windowId":"w2","payload":"gamma","cmdId":"c3"})"));
  auto done = r.until("turnDone", "w2");
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->flag("ok")) << done->str("message");
  std::string body = lastBodyWith("gamma");
  EXPECT_NE(body.find("alpha"), std::string::npos) << body;
  EXPECT_EQ(body.find("beta"), std::string::npos) << body;

  ASSERT_TRUE(c->Send(ctx, R"({"type":"memorySave","reqId":"m1","windowId":"w2"})"));
  auto lib = r.until("memoryLib", "");
  ASSERT_TRUE(lib);
  const std::string other = home.path() + "/elsewhere";
  ASSERT_TRUE(c->Send(ctx, R"({"type":"importMemory","reqId":"m2","dir":")" + other + R"(","name":")" +
                               lib->str("data") + R"("})"));
  auto imported = r.until("memoryImported", "");
  ASSERT_TRUE(imported);
  ASSERT_TRUE(c->Send(ctx, R"({"type":"newWindow","windowId":"w3","dir":")" + other + R"(","session":")" +
                               imported->str("data") + R"("})"));
  // Default approvals, as for the seeded window: skipping them is refused to root.
  ASSERT_TRUE(c->Send(ctx, R"({"type":"setWindowOpts","windowId":"w3"})"));
  ASSERT_TRUE(c->Send(ctx, R"({"type":"command","windowId":"w3","payload":"delta","cmdId":"c4"})"));
  auto resumed = r.until("turnDone", "w3");
  ASSERT_TRUE(resumed);
  ASSERT_TRUE(resumed->flag("ok")) << resumed->str("message");
  body = lastBodyWith("delta");
  EXPECT_NE(body.find("alpha"), std::string::npos) << body;
  EXPECT_EQ(body.find("beta"), std::string::npos) << body;
  c.reset();
  s.stop();
}

}  // namespace
}  // namespace zvt::cli
