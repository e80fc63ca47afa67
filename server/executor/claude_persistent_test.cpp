// The persistent stream against the fake engine in its stream mode, run through a link
// named "claude".
#include "server/executor/claude_persistent.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/executor/claude_persistent_fixture.hpp"

namespace zvt::executor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using stream_test::eventually;
using stream_test::PersistentStream;

// Both turns go to the same window, so the second is placed on the process the first one left
// running. An unchanged pid and a single entry in starts() show that nothing was launched in
// between.
TEST_F(PersistentStream, OneProcessServesTurnAfterTurn) {
  auto first = run(req("hello"));
  ASSERT_TRUE(first.ok()) << first.err->message();
  EXPECT_EQ(first.result.Summary, "echo: hello");
  int pid = engine_->PidOf("w1");
  ASSERT_NE(pid, 0);

  auto second = run(req("again"));
  ASSERT_TRUE(second.ok()) << second.err->message();
  EXPECT_EQ(second.result.Summary, "echo: again");
  EXPECT_TRUE(saw("echo: again"));
  EXPECT_EQ(engine_->PidOf("w1"), pid);
  EXPECT_EQ(starts().size(), 1u);
  // The engine sums its cost over the connection; each turn gets its own share.
  EXPECT_NEAR(first.result.CostUSD, 0.01, 1e-9);
  // settleTurn keeps the last running total in cost_total and reports only the difference. After
  // the first turn it holds 0.01; the second result carries 0.02, so this turn is charged 0.02 -
  // 0.01 = 0.01.
  EXPECT_NEAR(second.result.CostUSD, 0.01, 1e-9);

  auto argv = starts()[0];
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--input-format"), argv.end());
  for (auto& a : argv) EXPECT_EQ(a.find("hello"), std::string::npos) << "the prompt goes on standard input";
  // Each prompt is one user message with an id of its own.
  auto in = inputs();
  ASSERT_EQ(in.size(), 2u);
  auto m0 = json::parse(in[0]).as_object(), m1 = json::parse(in[1]).as_object();
  EXPECT_EQ(m0.at("message").at("content").as_string(), "hello");
  EXPECT_NE(m0.at("uuid").as_string(), m1.at("uuid").as_string());
}

// Numbers of the engine's own choosing (a fraction, one beyond 64 bits) end the turn as any
// result does, and the process stays for the next turn.
TEST_F(PersistentStream, ResultWithOddNumbersEndsTheTurn) {
  auto odd = run(req("odd-numbers"));
  ASSERT_TRUE(odd.ok()) << odd.err->message();
  EXPECT_EQ(odd.result.Summary, "odd");
  int pid = engine_->PidOf("w1");
  ASSERT_NE(pid, 0);
  // The turn ends only if the odd result was recognised as its last line. A second turn on the
  // same pid also shows that the end came from that result and not from the process going away,
  // which would have sent the turn through closeTurn.
  auto next = run(req("again"));
  ASSERT_TRUE(next.ok()) << next.err->message();
  EXPECT_EQ(engine_->PidOf("w1"), pid);
}

// Each case runs a base request in a window of its own, changes one thing in a copy and runs
// again. The pid before and after tells whether acquire took the change for one that needs a new
// process.
TEST_F(PersistentStream, ChangedLaunchConfigurationRestartsTheProcess) {
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    bool restarts;
    bool with_bg = false;  // the process has a background task running
  } cases[] = {
      {"unchanged", [](Request&) {}, false},
      {"mcp", [](Request& r) { r.MCPConfig = R"({"mcpServers":{"lead":{"command":"y"}}})"; }, true},
      {"model", [](Request& r) { r.Model = "opus"; }, true},
      {"permission", [](Request& r) { r.PermissionMode = "plan"; }, true},
      {"new conversation", [](Request& r) { r.SessionID.clear(); }, true},
      {"fork", [](Request& r) { r.Fork = true; }, true},
      {"keep budget", [](Request& r) { r.CompactKeep = {"/tmp/keep", 500}; }, true},
      {"compaction window", [](Request& r) { r.CompactWindow = 90000; }, true},
      {"compaction window while a task runs", [](Request& r) { r.CompactWindow = 90000; }, false, true},
  };
  for (auto& c : cases) {
    // Start refuses a window id that SafeWindowID does not accept, so the case name is made plain
    // first: "new conversation" becomes "w-new-conversation". A separate window per case also
    // keeps one case's process out of the next.
    std::string w = "w-" + c.name;
    for (auto& ch : w)
      if (ch == ' ') ch = '-';
    Request base = req(c.with_bg ? "bg" : "hi", w);
    base.MCPConfig = R"({"mcpServers":{"lead":{"command":"x"}}})";
    ASSERT_TRUE(run(base).ok()) << c.name;
    int old_pid = engine_->PidOf(w);
    Request next = base;
    next.Prompt = "next";
    // The second request must continue the session the first one opened. With the id left out it
    // would look like a new conversation, which is a restart case of its own, and "unchanged"
    // could not hold.
    next.SessionID = sessions_[w];
    c.change(next);
    auto rr = run(next);
    ASSERT_TRUE(rr.ok()) << c.name << ": " << rr.err->message();
    // The text has to match the logged line to the letter. The cases that keep their process check
    // that it is absent, and a reworded log message would let those checks pass without testing
    // anything.
    std::string line = fmt::format(
        "stream: window {} launch configuration changed — restarting the persistent process (old pid {})", w, old_pid);
    if (c.restarts) {
      EXPECT_NE(engine_->PidOf(w), old_pid) << c.name;
      EXPECT_NE(serverLog().find(line), std::string::npos) << c.name;
      // Signal 0 delivers nothing and only asks whether the pid exists. A process that has exited
      // but has not been waited for still exists, so this also shows that the old one was reaped.
      EXPECT_NE(::kill(old_pid, 0), 0) << c.name << ": the old process is gone";
    } else {
      EXPECT_EQ(engine_->PidOf(w), old_pid) << c.name;
      EXPECT_EQ(serverLog().find(line), std::string::npos) << c.name;
    }
  }
  // The MCP configuration went to a private file named on the command line.
  for (auto& argv : starts()) {
    auto it = std::find(argv.begin(), argv.end(), "--mcp-config");
    ASSERT_NE(it, argv.end());
    EXPECT_NE((it + 1)->find("/zvt-mcp-"), std::string::npos);
  }
}

// In the table above a different model restarts the process. Here the live process is told first
// and the model is then adopted, so a request that names opus agrees with what is running.
TEST_F(PersistentStream, AdoptedModelKeepsTheProcess) {
  ASSERT_TRUE(run(req("hi")).ok());
  int pid = engine_->PidOf("w1");
  ASSERT_TRUE(engine_->SetModel("w1", "opus"));
  engine_->AdoptModel("w1", "opus");
  Request next = req("next");
  next.Model = "opus";
  auto rr = run(next);
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(engine_->PidOf("w1"), pid);
  EXPECT_TRUE(wrote(R"("subtype":"set_model","model":"opus")"));
  ASSERT_TRUE(engine_->SetModel("w1", "default"));
  // The name "default" goes to the engine as a JSON null, not as a string. No turn follows this
  // request to show that the engine has read it, so the check polls.
  EXPECT_TRUE(eventually([&] { return wrote(R"("subtype":"set_model","model":null)"); }));
}

TEST_F(PersistentStream, RouteChurnWhileAcquiringRefusesTheTurn) {
  std::atomic<int64_t> epoch{0};
  std::atomic<int> moves{0};  // how many more reads see a change
  // While moves is above zero, every read of the epoch returns a new value, as if the proxy
  // settings had changed again. Once it reaches zero the value stands still and an attempt can
  // succeed.
  engine_->Epoch = [&] {
    if (moves > 0) {
      --moves;
      return ++epoch;
    }
    return epoch.load();
  };
  moves = 1;  // one change: the second attempt goes through
  auto ok = run(req("hi"));
  ASSERT_TRUE(ok.ok()) << ok.err->message();

  // More changes than the retries use up, so acquire gives up. placeTurn then refuses the turn
  // before beginTurn is reached, which is why no prompt is written.
  moves = 1000;
  auto rr = run(req("again"));
  ASSERT_FALSE(rr.ok());
  EXPECT_TRUE(rr.err->is(ErrRouteChanged));
  EXPECT_EQ(rr.err->message(), "the proxy settings of this account kept changing while the turn was starting - send it again");
  // The one input is the "hi" of the turn that went through.
  EXPECT_EQ(inputs().size(), 1u) << "nothing was sent";
}

TEST_F(PersistentStream, RouteChangeRestartsIdleAndCountsBusyProcesses) {
  std::atomic<int> route{1};
  // The callback reads route each time it is called, so storing a new number is enough to move the
  // route: 9000 + 1 gives port 9001 before the change, and 9000 + 2 gives 9002 after it.
  engine_->Route = [&](const std::string&, base::Environ env, std::string settings) -> base::Result<RouteSetup> {
    env.set("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", 9000 + route.load()));
    RouteSetup s;
    s.env = std::move(env);
    s.settings = std::move(settings);
    s.cleanup = [] {};
    s.prefix = {"/usr/bin/env", "ZVT_CONFINED=yes"};  // stands in for a confinement command
    return s;
  };
  ASSERT_TRUE(run(req("hi", "idle")).ok());
  ASSERT_TRUE(run(req("bg", "busy")).ok());  // its background task keeps it busy
  // With the route unchanged, a refresh stops nothing and counts nothing. This is the baseline for
  // the count of one below.
  EXPECT_TRUE(engine_->RefreshRoutes().empty());

  route = 2;
  auto counts = engine_->RefreshRoutes();
  // The key is the link's name and the number is the processes still on the old route. Only the
  // busy window is counted, since the idle one was stopped by the same call.
  EXPECT_EQ(counts, (std::map<std::string, int>{{"claude", 1}}));
  EXPECT_EQ(engine_->PidOf("idle"), 0) << "the idle process on the old route is stopped";
  EXPECT_NE(engine_->PidOf("busy"), 0);
  // The next turn of the busy window starts on the new route.
  int old = engine_->PidOf("busy");
  ASSERT_TRUE(run(req("next", "busy")).ok());
  // A running background task spares a process from the refresh but not from the window's next
  // turn. That differs from the compaction window case, where the task keeps the old process in
  // use.
  EXPECT_NE(engine_->PidOf("busy"), old);
  ASSERT_EQ(starts().size(), 3u);
  std::vector<std::string> proxies;
  // Entries that carry an environment are the process starts. There are three, in order: idle and
  // busy on port 9001, then busy again on 9002.
  for (auto& r : log())
    if (r.contains("env")) {
      auto env = base::Environ::from_list(json::value_to<std::vector<std::string>>(r.at("env")));
      // Only the prefix command sets this variable, so finding it in the engine's own environment
      // shows that the process was launched through the prefix.
      EXPECT_EQ(env.get("ZVT_CONFINED").value_or(""), "yes");
      proxies.push_back(env.get("HTTPS_PROXY").value_or(""));
    }
  EXPECT_EQ(proxies, (std::vector<std::string>{"http://127.0.0.1:9001", "http://127.0.0.1:9001", "http://127.0.0.1:9002"}));
}

TEST_F(PersistentStream, InterruptEndsTheTurnAndKeepsTheProcess) {
  EXPECT_FALSE(engine_->Interrupt("w1")) << "no process yet";
  auto st = engine_->SetModel("w1", "opus");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no live engine process for this window");
  EXPECT_TRUE(st.error().is(ErrNoLiveProcess));
  EXPECT_FALSE(engine_->StopBgTask("w1", "t1"));

  ASSERT_TRUE(run(req("hi")).ok());
  int pid = engine_->PidOf("w1");
  // Between turns the engine would read the interrupt before the next message and then run
  // that message to its end; the caller cancels instead.
  EXPECT_FALSE(engine_->Interrupt("w1"));
  EXPECT_FALSE(wrote(R"("subtype":"interrupt")"));
  // run() returns only when the turn is over, so the turn needs a thread of its own for the
  // interrupt to reach it midway.
  auto turn = std::async(std::launch::async, [&] { return run(req("slow")); });
  // The output shows that the prompt was sent and the engine is at work on it. An interrupt made
  // earlier could still be turned down, as the one between turns was.
  ASSERT_TRUE(eventually([&] { return saw("working"); }));
  EXPECT_TRUE(engine_->Interrupt("w1"));
  auto rr = turn.get();
  ASSERT_FALSE(rr.ok());
  // settleTurn copies the interrupting mark into the turn, and reportTurn looks at it before the
  // reader's own error. The caller therefore gets ErrInterrupted whatever the engine's result line
  // said.
  EXPECT_TRUE(rr.err->is(ErrInterrupted));
  EXPECT_EQ(rr.err->message(), "turn interrupted by user");
  EXPECT_TRUE(wrote(R"("subtype":"interrupt")"));
  EXPECT_EQ(engine_->PidOf("w1"), pid);
  auto after = run(req("after"));
  ASSERT_TRUE(after.ok()) << after.err->message();
  EXPECT_EQ(after.result.Summary, "echo: after");
}

// Unlike an interrupt, a cancel ends the process too. cancelTurn marks the turn over and closeTurn
// takes the process out of the window and closes it before the turn is reported, so the checks
// after get() need no polling.
TEST_F(PersistentStream, CancelledContextKillsTheProcess) {
  ASSERT_TRUE(run(req("hi")).ok());
  int pid = engine_->PidOf("w1");
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  auto turn = std::async(std::launch::async, [&, c = ctx] { return run(req("slow"), c); });
  ASSERT_TRUE(eventually([&] { return saw("working"); }));
  cancel();
  auto rr = turn.get();
  ASSERT_FALSE(rr.ok());
  EXPECT_TRUE(rr.err->is(base::ErrCanceled));
  EXPECT_EQ(engine_->PidOf("w1"), 0);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(PersistentStream, ToolQuestionsGoToTheAskCallback) {
  struct Call {
    std::string window, tool_use, tool, input;
  };
  std::vector<Call> calls;
  std::mutex mu;
  AskAnswer answer;
  engine_->OnAsk = [&](const base::Context&, const std::string& w, const std::string& id, const std::string& tool,
                       const std::string& input) {
    std::lock_guard lock(mu);
    calls.push_back({w, id, tool, input});
    return answer;
  };
  // An allow with no input of its own sends the tool's original input back as updatedInput, here
  // "ls". An allow with one replaces it by "ls -la". A deny carries the message and no input.
  struct {
    AskAnswer answer;
    std::string reply;
  } cases[] = {
      {{true, "", ""}, R"(answer: {"behavior":"allow","updatedInput":{"command":"ls"}})"},
      {{true, "", R"({"command":"ls -la"})"}, R"(answer: {"behavior":"allow","updatedInput":{"command":"ls -la"}})"},
      {{false, "not now", ""}, R"(answer: {"behavior":"deny","message":"not now"})"},
  };
  for (auto& c : cases) {
    // The answer changes only between turns, when no question is open that could be reading it.
    answer = c.answer;
    auto rr = run(req("ask Bash"));
    ASSERT_TRUE(rr.ok()) << rr.err->message();
    EXPECT_TRUE(saw(c.reply)) << c.reply;
  }
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].window, "w1");
  EXPECT_EQ(calls[0].tool, "Bash");
  EXPECT_EQ(calls[0].tool_use, "toolu_1");
  EXPECT_EQ(calls[0].input, R"({"command":"ls"})");
  auto argv = starts().at(0);
  auto it = std::find(argv.begin(), argv.end(), "--permission-prompt-tool");
  ASSERT_NE(it, argv.end());
  EXPECT_EQ(*(it + 1), "stdio");
  it = std::find(argv.begin(), argv.end(), "--disallowedTools");
  ASSERT_NE(it, argv.end());
  EXPECT_EQ(*(it + 1), "EnterPlanMode");
}

// The engine may ask even when no callback is set. It then gets a denial with a fixed text, so the
// turn goes on instead of waiting for an answer that cannot come.
TEST_F(PersistentStream, WithoutAnAskCallbackNoOneAnswers) {
  auto rr = run(req("ask Bash"));
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_TRUE(saw(R"(answer: {"behavior":"deny","message":"No one is available to answer this right now."})"));
  auto argv = starts().at(0);
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--permission-prompt-tool"), argv.end());

  // A callback that the window's setting turns off is not offered to the engine either.
  engine_->OnAsk = [](const base::Context&, const std::string&, const std::string&, const std::string&,
                      const std::string&) { return AskAnswer{true, "", ""}; };
  engine_->AskToolsOff = [] { return true; };
  ASSERT_TRUE(run(req("ask Bash", "w2")).ok());
  EXPECT_TRUE(saw(R"(answer: {"behavior":"deny","message":"No one is available to answer this right now."})"));
}

TEST_F(PersistentStream, WithdrawnQuestionGetsNoAnswer) {
  std::promise<void> called;
  std::atomic<bool> saw_cancel{false};
  engine_->OnAsk = [&](const base::Context& ctx, const std::string&, const std::string&, const std::string&,
                       const std::string&) {
    called.set_value();
    // Holds the question open until its context ends. The allow returned afterwards comes too late
    // and must not be written to the engine.
    ctx.wait();
    saw_cancel = true;
    return AskAnswer{true, "", ""};
  };
  auto rr = run(req("ask-cancel Bash"));
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  // The turn does not wait for the callback, so it can be over before the callback has been
  // entered.
  called.get_future().wait();
  ASSERT_TRUE(eventually([&] { return saw_cancel.load(); }));
  // Close waits for the question's task, so a late answer would have been written by the time it
  // returns. Without this step the check below could simply be too early.
  engine_->Close("w1");
  EXPECT_FALSE(wrote(R"("request_id":"ask1")")) << "the engine withdrew it";
}

TEST_F(PersistentStream, ClosingTheWindowCancelsAQuestionInProgress) {
  std::promise<void> called;
  std::atomic<bool> cancelled{false};
  engine_->OnAsk = [&](const base::Context& ctx, const std::string&, const std::string&, const std::string&,
                       const std::string&) {
    called.set_value();
    ctx.wait();
    cancelled = true;
    return AskAnswer{true, "", ""};
  };
  auto turn = std::async(std::launch::async, [&] { return run(req("ask Bash")); });
  called.get_future().wait();
  engine_->Close("w1");
  EXPECT_TRUE(cancelled) << "the close waits for the question's task";
  turn.get();
  EXPECT_FALSE(wrote(R"("request_id":"ask1")"));
  EXPECT_EQ(engine_->PidOf("w1"), 0);
}

class PersistentFollowUps : public PersistentStream {
 protected:
  // The base SetUp comes first because it makes the engine_ that the callback is set on. Each
  // report is kept as one string, such as "w1 f3 queued".
  void SetUp() override {
    PersistentStream::SetUp();
    engine_->OnFollowUp = [this](const std::string& w, const std::string& id, const std::string& state) {
      std::lock_guard lock(fmu_);
      reports_.push_back(w + " " + id + " " + state);
    };
  }
  bool reported(const std::string& r) {
    std::lock_guard lock(fmu_);
    return std::find(reports_.begin(), reports_.end(), r) != reports_.end();
  }
  // Guards reports_, which the driver's threads add to while the test polls it.
  std::mutex fmu_;
  std::vector<std::string> reports_;
};

TEST_F(PersistentFollowUps, StatesReachTheCallbackAndTakenOnesComeAsMarkers) {
  // The capabilities reach the fake through the environment it is started with, so they must be
  // set before the first run in the window.
  caps("msg_lifecycle_v1,interrupt_send_now_v1");
  ASSERT_FALSE(engine_->SubmitFollowUp("w1", "x", "f0")) << "no process";
  ASSERT_TRUE(run(req("hi")).ok());
  EXPECT_FALSE(engine_->SubmitFollowUp("w1", "x", "f0")) << "no turn running";

  auto turn = std::async(std::launch::async, [&] { return run(req("slow")); });
  ASSERT_TRUE(eventually([&] { return saw("working"); }));
  EXPECT_FALSE(engine_->SubmitFollowUp("w1", "x", "")) << "no id";

  ASSERT_TRUE(engine_->SubmitFollowUp("w1", "take me", "f1"));
  ASSERT_TRUE(eventually([&] { return saw(FollowUpMarker("f1")); }));
  EXPECT_TRUE(eventually([&] { return saw("took: take me"); }));

  ASSERT_TRUE(engine_->SubmitFollowUp("w1", "queue:drop", "f3"));
  // The cancel must find the message in the engine's queue, so the test waits for that state
  // first. The same wait comes before f5 is sent on and before f2 is left to run later.
  ASSERT_TRUE(eventually([&] { return reported("w1 f3 queued"); }));
  ASSERT_TRUE(engine_->CancelFollowUp("w1", "f3"));
  ASSERT_TRUE(eventually([&] { return reported("w1 f3 cancelled"); }));

  ASSERT_TRUE(engine_->SubmitFollowUp("w1", "refuse:no", "f4"));
  ASSERT_TRUE(eventually([&] { return reported("w1 f4 refused"); }));

  ASSERT_TRUE(engine_->SubmitFollowUp("w1", "queue:now", "f5"));
  ASSERT_TRUE(eventually([&] { return reported("w1 f5 queued"); }));
  ASSERT_TRUE(engine_->SendFollowUpNow("w1", "f5"));
  ASSERT_TRUE(eventually([&] { return saw(FollowUpMarker("f5")); }));
  EXPECT_TRUE(eventually([&] { return saw("now: now"); }));
  EXPECT_FALSE(engine_->SendFollowUpNow("w1", "f5")) << "already taken";

  // A message still queued when the turn's first result comes runs on inside the turn.
  ASSERT_TRUE(engine_->SubmitFollowUp("w1", "queue:later", "f2"));
  ASSERT_TRUE(eventually([&] { return reported("w1 f2 queued"); }));
  // f2 is already queued when this message ends the slow answer, so the first result leaves work
  // behind and the turn stays open for a second one.
  ASSERT_TRUE(engine_->SubmitFollowUp("w1", "finish", "f6"));
  auto rr = turn.get();
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(rr.result.Summary, "took: later");
  EXPECT_EQ(rr.result.OutputTokens, 6) << "both results of the turn count";
  // The cost is a running total and is not added up like the tokens. "hi" left it at 0.01 and the
  // two results here bring it to 0.03, so the turn's share is 0.03 - 0.01 = 0.02.
  EXPECT_NEAR(rr.result.CostUSD, 0.02, 1e-9);
  EXPECT_FALSE(reported("w1 f2 lost"));
  EXPECT_FALSE(engine_->IdleTurnActive("w1"));

  // Markers come in output order, after the text they follow.
  auto c = chunks();
  // A string that is not found gives c.size(), the highest possible value, so a comparison fails
  // when its left side never came.
  auto at = [&](const std::string& s) { return std::find(c.begin(), c.end(), s) - c.begin(); };
  EXPECT_LT(at("working"), at(FollowUpMarker("f1")));
  EXPECT_LT(at(FollowUpMarker("f1")), at("took: take me"));
  EXPECT_LT(at("took: finish"), at(FollowUpMarker("f2")));
  EXPECT_LT(at(FollowUpMarker("f2")), at("took: later"));
  // A taken message is told by its marker alone, which fixes its place in the output. A state sent
  // through the callback could not do that.
  for (auto id : {"f1", "f2", "f5", "f6"}) EXPECT_FALSE(reported(std::string("w1 ") + id + " started")) << id;
}

TEST_F(PersistentFollowUps, AnInterruptedTurnLosesWhatTheEngineHadNotRead) {
  caps("msg_lifecycle_v1,interrupt_cancel_queued_v1");
  std::atomic<int> idle_turns{0};
  engine_->OnIdleTurnStart = [&](const std::string&) { ++idle_turns; };
  std::vector<std::string> seen_at_return;
  auto turn = std::async(std::launch::async, [&] {
    auto rr = run(req("slow"));
    // Read on the turn's own thread as soon as run() returns. reportTurn must send the "lost"
    // states before it calls done, and a check made later would not notice the wrong order.
    seen_at_return.push_back(reported("w1 f2 lost") ? "lost" : "missing");
    return rr;
  });
  ASSERT_TRUE(eventually([&] { return saw("working"); }));
  ASSERT_TRUE(engine_->SubmitFollowUp("w1", "queue:later", "f2"));
  ASSERT_TRUE(eventually([&] { return reported("w1 f2 queued"); }));
  ASSERT_TRUE(engine_->Interrupt("w1"));
  auto rr = turn.get();
  ASSERT_FALSE(rr.ok());
  EXPECT_TRUE(rr.err->is(ErrInterrupted));
  EXPECT_EQ(seen_at_return, (std::vector<std::string>{"lost"}));
  EXPECT_TRUE(wrote(R"("subtype":"interrupt","cancel_queued":true)"));
  // The engine dropped it, so it never comes back as a turn of its own.
  auto next = run(req("next"));
  ASSERT_TRUE(next.ok()) << next.err->message();
  EXPECT_EQ(idle_turns, 0);
}

TEST_F(PersistentFollowUps, RefusedWithoutTheLifecycleCapability) {
  // A follow-up needs both the lifecycle capability and a callback to report its states to. The
  // first three cases lack the capability; in the last, bound is false and the callback is taken
  // away.
  struct {
    std::string caps;
    bool bound;
  } cases[] = {{"-", true}, {"", true}, {"interrupt_send_now_v1", true}, {"msg_lifecycle_v1", false}};
  for (auto& c : cases) {
    if (c.caps == "-") {
      env_.unset("ZVT_FAKE_CAPS");  // no announcement at all
      // The engine holds its own copy of the environment, so the changed one has to be handed over
      // again.
      engine_->Env = env_;
    } else {
      caps(c.caps);
    }
    // Nothing sets the callback again, so this case has to stay last in the table.
    if (!c.bound) engine_->OnFollowUp = nullptr;
    // The index gives windows w0 to w3. A new window starts a new process, which is what makes the
    // changed capabilities take effect.
    std::string w = "w" + std::to_string(&c - cases);
    // Output from the case before would satisfy the wait for "working" before this turn had
    // started.
    clear();
    auto turn = std::async(std::launch::async, [&] { return run(req("slow", w)); });
    ASSERT_TRUE(eventually([&] { return saw("working"); }));
    auto st = engine_->SubmitFollowUp(w, "more", "f1");
    ASSERT_FALSE(st) << c.caps;
    EXPECT_EQ(st.error().message(), "follow-up not accepted by the engine");
    EXPECT_TRUE(st.error().is(ErrFollowUpRefused));
    EXPECT_FALSE(engine_->SendFollowUpNow(w, "f1"));
    // The slow turn does not end by itself, and turn.get() would wait for it.
    ASSERT_TRUE(engine_->Interrupt(w));
    auto rr = turn.get();
    EXPECT_TRUE(rr.err && rr.err->is(ErrInterrupted));
  }
}

TEST_F(PersistentStream, BackgroundTasksSelfStartedTurnsAndClose) {
  std::mutex mu;
  std::vector<std::vector<BgTask>> reports;
  std::vector<std::string> events;
  std::vector<Result> idle_done;
  engine_->OnBgTasks = [&](const std::string& w, const std::vector<BgTask>& l) {
    std::lock_guard lock(mu);
    EXPECT_EQ(w, "w1");
    reports.push_back(l);
  };
  engine_->OnIdleTurnStart = [&](const std::string& w) {
    std::lock_guard lock(mu);
    events.push_back("start " + w);
  };
  engine_->OnIdleOutput = [&](const std::string&, std::string_view c) {
    std::lock_guard lock(mu);
    // Chunks that begin with a zero byte are not plain text and are left out. The length must be
    // given: built from "\0" alone the view would be empty, and every chunk starts with an empty
    // view.
    if (!c.starts_with(std::string_view("\0", 1))) events.push_back("output " + std::string(c));
  };
  engine_->OnIdleTurnDone = [&](const std::string& w, const Result& r) {
    std::lock_guard lock(mu);
    events.push_back("done " + w);
    idle_done.push_back(r);
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return reports.size();
  };

  // Makes the process start with a configuration file, whose removal is checked after the close.
  mcp_ = R"({"mcpServers":{}})";
  auto rr = run(req("bg"));
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  ASSERT_EQ(rr.result.BgList.size(), 1u);
  EXPECT_EQ(rr.result.BgList[0].id, "t1");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].size(), 1u) << "the ambient task is left out";
    EXPECT_EQ(reports[0][0].id, "t1");
    EXPECT_EQ(reports[0][0].name, "t1 task");
    EXPECT_GT(reports[0][0].startMs, 0);
  }
  ASSERT_TRUE(engine_->StopBgTask("w1", "t1"));
  // The first report came with the "bg" turn; the stopped task brings the second.
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  EXPECT_TRUE(wrote(R"("subtype":"stop_task","task_id":"t1")"));

  // The fake answers this prompt as an ordinary turn and then starts another by itself. Only that
  // second one goes to the idle callbacks and is marked SelfInitiated.
  auto self = run(req("self"));
  ASSERT_TRUE(self.ok()) << self.err->message();
  EXPECT_FALSE(self.result.SelfInitiated);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !idle_done.empty();
  }));
  EXPECT_FALSE(engine_->IdleTurnActive("w1"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(events, (std::vector<std::string>{"start w1", "output self: woke up", "done w1"}));
    EXPECT_TRUE(idle_done[0].SelfInitiated);
    EXPECT_EQ(idle_done[0].Summary, "self: woke up");
  }
  EXPECT_TRUE(eventually([&] { return engine_->SessionIdle("w1").known; }));
  EXPECT_TRUE(engine_->SessionIdle("w1").idle);

  // A new task, then the window closes: the process group goes, its files with it, and the
  // task list ends empty.
  ASSERT_TRUE(run(req("bg")).ok());
  size_t before = count();
  int pid = engine_->PidOf("w1");
  // A single start means that the arguments read next belong to the process still running, so the
  // file they name is the one in use.
  ASSERT_EQ(starts().size(), 1u);
  auto argv = starts().at(0);
  auto mcp = *(std::find(argv.begin(), argv.end(), "--mcp-config") + 1);
  EXPECT_EQ(::access(mcp.c_str(), F_OK), 0);
  engine_->Close("w1");
  EXPECT_EQ(engine_->PidOf("w1"), 0);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_NE(::access(mcp.c_str(), F_OK), 0);
  {
    std::lock_guard lock(mu);
    // Close brings exactly one more report, and it has arrived when Close returns. Without it a
    // listener would go on showing the task of a process that is gone.
    ASSERT_EQ(reports.size(), before + 1);
    EXPECT_TRUE(reports.back().empty());
  }
  EXPECT_FALSE(engine_->SessionIdle("w1").known);
  EXPECT_FALSE(engine_->StopBgTask("w1", "t1"));
}

TEST_F(PersistentStream, AnEngineThatDiesEndsTheTurnWithItsError) {
  ASSERT_TRUE(run(req("hi")).ok());
  auto rr = run(req("die"));
  ASSERT_FALSE(rr.ok());
  // The part after the colon is the tail of the engine's error output, which reportTurn adds when
  // there is any.
  EXPECT_EQ(rr.err->message(), "claude ended without a result: fatal: boom");
  EXPECT_EQ(engine_->PidOf("w1"), 0);
  EXPECT_FALSE(engine_->Interrupt("w1"));
  auto next = run(req("next"));
  ASSERT_TRUE(next.ok()) << next.err->message();
  // The starts are those of "hi" and "next". reportTurn can move a turn from a kept process to a
  // fresh one when no line was read; doing so for "die" would have added a start.
  EXPECT_EQ(starts().size(), 2u);
}

// The child keeps the output pipe open after the engine has exited, so the pipe alone never
// reports an end. The turn must still finish, by way of the process's exit.
TEST_F(PersistentStream, AnEngineGoneWhileItsChildHoldsTheOutputIsNoticed) {
  std::string pidfile = dir_ + "/orphan.pid";
  auto rr = run(req("orphan " + pidfile));
  ASSERT_FALSE(rr.ok());
  EXPECT_EQ(rr.err->message(), "claude ended without a result");
  // The fallback "0" turns an unreadable file into a failed check on the next line instead of an
  // exception from stoi.
  int orphan = std::stoi(base::read_file(pidfile).value_or("0"));
  ASSERT_GT(orphan, 0);
  // It was in the engine's process group, which went with the engine.
  EXPECT_TRUE(eventually([&] {
    // In this file the state letter follows the command name in parentheses, so ") Z " marks a
    // process that has exited but is not yet reaped. That counts as gone, as does a file that
    // cannot be read.
    std::string stat = base::read_file("/proc/" + std::to_string(orphan) + "/stat").value_or("");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }));
}

TEST_F(PersistentStream, TheRegistryForwardsToTheWindowsProcess) {
  // engine_ is empty after the move, so the rest of the test goes through shared.
  auto shared = std::shared_ptr<StreamClaude>(std::move(engine_));
  Multi m;
  m.Register("claude", shared, Capabilities{}, "Claude");
  Request r = req("hi");
  r.Engine = "claude";
  auto rr = m.Run(base::Context::Background(), r, [](std::string_view) {});
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_NE(shared->PidOf("w1"), 0);
  // The call names only a window. The registry has to find the engine by the turn it ran there
  // before.
  EXPECT_TRUE(m.SetModel("w1", "opus"));
  EXPECT_FALSE(m.IdleTurnActive("w1"));
  EXPECT_TRUE(m.SubmitFollowUp("w1", "x", "f1").error().is(ErrFollowUpRefused));
  m.Close("w1");
  EXPECT_EQ(shared->PidOf("w1"), 0);
  EXPECT_TRUE(m.SetModel("w1", "opus").error().is(ErrNoLiveProcess));
}

// Run passes a one-shot request to the base class before any process is looked up for the window.
// It gets a process of its own, hence two starts and an unchanged pid.
TEST_F(PersistentStream, OneShotRequestsLeaveTheWindowProcessAlone) {
  ASSERT_TRUE(run(req("hi")).ok());
  int pid = engine_->PidOf("w1");
  Request one = req("quick");
  one.OneShot = true;
  auto rr = run(one);
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(rr.result.Summary, "echo: quick");
  EXPECT_EQ(engine_->PidOf("w1"), pid);
  EXPECT_EQ(starts().size(), 2u);
}

}  // namespace
}  // namespace zvt::executor
