/*
 * Checks the approval gate from the decision itself down to the hook socket that carries it. Most
 * tests start a blocking request on a second thread, wait until its "permissionAsk" frame reaches
 * a client, and then answer, time out or stop it from the test thread. Waiting for that frame
 * first matters, because an answer or a fired timer needs an ask that is already registered. The
 * HookConn and HookServer tests send the same requests as JSON over Unix sockets and compare the
 * reply text.
 */
#include "server/window/approval/approval.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/file.hpp"
#include "server/window/approval/approval_fixture.hpp"
#include "server/window/turn/turnhooks.hpp"

namespace zvt::window {
namespace {

using namespace std::chrono_literals;
using testutil::ApprovalFixture;

constexpr const char* kBash = R"({"command":"make test"})";

// Covers the calls that are settled at once. RequestApproval runs on the test thread here, so a
// case that did raise a card would block until the wait ran out and then fail on the frame count.
TEST(Approval, DecidedWithoutACard) {
  struct Case {
    const char* name;
    std::string tool;
    bool approvalsOn;
    std::string permMode;
    std::string behavior, reason;
  };
  const std::string planRefusal =
      "Plan mode can only be turned on by the user from their phone. Do not enter plan mode yourself; continue "
      "working normally.";
  // The first two rows show that plan mode is refused even where everything else is let through:
  // with approvals off, and in a bypass window.
  const Case cases[] = {
      {"plan mode, approvals off", "EnterPlanMode", false, "", "deny", planRefusal},
      {"plan mode, bypass", "EnterPlanMode", true, "bypassPermissions", "deny", planRefusal},
      {"approval-free tool", "Read", true, "", "allow", ""},
      {"plan hand-over through the hook", "ExitPlanMode", true, "", "allow", ""},
      {"approvals off", "Bash", false, "", "allow", ""},
      {"bypass window", "Bash", true, "bypassPermissions", "allow", ""},
  };
  for (const auto& c : cases) {
    // Each case gets a new fixture, so neither window options nor collected frames carry over to
    // the next one.
    ApprovalFixture f;
    SetApprovalEnabled(*f.m, c.approvalsOn);
    f.win()->setOpts("", "", "", c.permMode);
    auto v = RequestApproval(*f.m, "w", "tu", c.tool, kBash);
    EXPECT_EQ(v.behavior, c.behavior) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
    EXPECT_EQ(v.updatedInput, "") << c.name;
    EXPECT_EQ(f.a.count("permissionAsk"), 0u) << c.name;
  }
}

// Checks that the function installed for turns gives a plain yes or no from the same decisions: a
// free tool passes, plan mode is refused, and Bash waits for a card.
TEST(Approval, TurnsAskThroughTheSameGate) {
  ApprovalFixture f;
  installApprovalHooks();
  // This is a reference to the shared hook, not a copy. Clearing the hook at the end of the test
  // empties it too, so that has to come after the waiting call has returned.
  auto& ask = turnHooks().requestApproval;
  ASSERT_TRUE(ask);
  EXPECT_TRUE(ask(*f.m, "w", "t1", "Read", "{}"));
  EXPECT_FALSE(ask(*f.m, "w", "t2", "EnterPlanMode", "{}"));
  auto fut = std::async(std::launch::async, [&] { return ask(*f.m, "w", "t3", "Bash", kBash); });
  ASSERT_TRUE(f.a.waitFor("permissionAsk"));
  ResolveApprovalWith(*f.m, "t3", "allow", false, "", "");
  EXPECT_TRUE(fut.get());
  turnHooks().requestApproval = nullptr;
}

TEST(Approval, TheFreeToolSetIsExact) {
  // The size check and the 18 different names below work together: a tool added to the set breaks
  // the count, and one taken out breaks its own line.
  EXPECT_EQ(approvalFreeTools().size(), 18u);
  for (const char* t : {"Read", "Glob", "Grep", "LS", "NotebookRead", "TodoWrite", "ExitPlanMode", "ToolSearch",
                        "ScheduleWakeup", "TaskCreate", "TaskGet", "TaskList", "TaskOutput", "TaskStop", "TaskUpdate",
                        "Task", "Agent", "Workflow"})
    EXPECT_TRUE(approvalFree(t)) << t;
  // Names must match exactly: lower case "read", "Task " with a trailing space and the empty name
  // are not free.
  for (const char* t : {"read", "Bash", "Write", "Edit", "WebFetch", "Task ", ""}) EXPECT_FALSE(approvalFree(t)) << t;
}

// Follows one ask through its whole life: card to both clients, pending list, answer, done frame
// to both clients, and then a second answer that finds the ask gone.
TEST(Approval, EveryClientSeesTheCardAndTheFirstAnswerDecides) {
  ApprovalFixture f;
  auto fut = f.approve("tu-1", "Bash", kBash);
  auto ask = f.a.waitFor("permissionAsk");
  ASSERT_TRUE(ask);
  ASSERT_TRUE(f.b.waitFor("permissionAsk"));
  EXPECT_EQ(ask->reqId, "tu-1");
  EXPECT_EQ(ask->windowId, "w");
  EXPECT_EQ(ask->tool, "Bash");
  EXPECT_EQ(ask->summary, "Bash(make test)");
  EXPECT_EQ(ask->input.text, kBash);
  // The input travels twice, as JSON in input and as plain text in inputText.
  EXPECT_EQ(ask->inputText, kBash);
  EXPECT_EQ(ask->ttlSec, 120);
  EXPECT_EQ(ask->askKind, "");
  EXPECT_EQ(ask->warn, "");
  // A client that connects now is shown the ask with the time it has left.
  auto pending = PendingAsks(*f.m);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].reqId, "tu-1");

  // The replacement is sent with extra spaces and comes back as {"command":"make check"}, so it is
  // parsed and written out again rather than passed through. The note "ignored" does not become a
  // reason when the answer is "allow".
  ResolveApprovalWith(*f.m, "tu-1", "allow", false, "{ \"command\" : \"make check\" }", "ignored");
  auto v = fut.get();
  EXPECT_EQ(v.behavior, "allow");
  EXPECT_EQ(v.reason, "");
  EXPECT_EQ(v.updatedInput, R"({"command":"make check"})");
  auto doneA = f.a.waitFor("permissionDone");
  ASSERT_TRUE(doneA);
  EXPECT_EQ(doneA->reqId, "tu-1");
  EXPECT_EQ(doneA->windowId, "w");
  ASSERT_TRUE(f.b.waitFor("permissionDone"));
  // An answered ask must leave the pending list, or a client connecting later would be shown a
  // card that nobody can answer any more.
  EXPECT_TRUE(PendingAsks(*f.m).empty());

  // The second client's "allow" for the ask that was already answered is told it came too late.
  ResolveApprovalWith(*f.m, "tu-1", "allow", false, "", "");
  auto late = f.b.waitFor("error");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->windowId, "w");
  EXPECT_EQ(late->message,
            "⚠️ 这条审批已失效(等待超时或服务重启),你的「允许」没能生效,该操作按拒绝处理了。重新发一次指令即可。");
  EXPECT_EQ(late->MsgKey, "");
  ASSERT_FALSE(f.events().empty());
  // The late answer is also recorded in the window's history, not just sent as a frame.
  EXPECT_EQ(f.events().back().kind, "error");
}

// Anything but "allow" counts as a denial: "maybe" is refused and its replacement input is
// dropped. An "allow" whose replacement is empty or not JSON still allows, with updatedInput left
// empty. The note given with a denial does not replace the fixed reason.
TEST(Approval, DenialsAndUnusableReplacementInput) {
  struct Case {
    std::string behavior, updated;
    std::string wantBehavior, wantReason, wantUpdated;
  };
  const Case cases[] = {
      {"deny", "", "deny", "已在手机上拒绝", ""},
      {"maybe", R"({"command":"x"})", "deny", "已在手机上拒绝", ""},
      {"allow", "{not json", "allow", "", ""},
      {"allow", "", "allow", "", ""},
  };
  for (const auto& c : cases) {
    ApprovalFixture f;
    auto fut = f.approve("tu", "Bash", kBash);
    ASSERT_TRUE(f.a.waitFor("permissionAsk"));
    ResolveApprovalWith(*f.m, "tu", c.behavior, false, c.updated, "a note");
    auto v = fut.get();
    EXPECT_EQ(v.behavior, c.wantBehavior) << c.behavior << " " << c.updated;
    EXPECT_EQ(v.reason, c.wantReason);
    EXPECT_EQ(v.updatedInput, c.wantUpdated);
  }
}

TEST(Approval, RememberedToolIsAllowedAfterwardsAndWrittenToTheProject) {
  ApprovalFixture f;
  auto fut = f.approve("tu-1", "WebFetch", R"({"url":"http://127.0.0.1/"})");
  ASSERT_TRUE(f.a.waitFor("permissionAsk"));
  // The true asks for the tool to be remembered. That has two effects checked below: later calls
  // in this window pass without a card, and the tool name is written to the project's settings
  // file.
  ResolveApprovalWith(*f.m, "tu-1", "allow", true, "", "");
  EXPECT_EQ(fut.get().behavior, "allow");
  EXPECT_TRUE(isAlwaysAllowed(*f.m, "w", "WebFetch"));
  EXPECT_FALSE(isAlwaysAllowed(*f.m, "w", "Bash"));
  auto file = base::read_file(f.project + "/.claude/settings.local.json");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\"WebFetch\""), std::string::npos) << *file;

  // The URL differs from the first one, so the permission covers the tool and not one exact input.
  auto again = RequestApproval(*f.m, "w", "tu-2", "WebFetch", R"({"url":"http://127.0.0.1/x"})");
  EXPECT_EQ(again.behavior, "allow");
  // Still the one card from the first call; the second was allowed without asking.
  EXPECT_EQ(f.a.count("permissionAsk"), 1u);
}

// The command starts with "cd", yet the rule Bash(rm *) matches the "rm -rf build" after the "&&".
// A match does not refuse the call by itself: it puts a warning on the card and leaves the
// decision to the user.
TEST(Approval, BashDenyRuleRaisesAConfirmCard) {
  ApprovalFixture f;
  ASSERT_TRUE(base::make_dirs(f.project + "/.claude", 0755));
  // The rule is on disk before the request is made, so the request can find it.
  testutil::writeText(f.project + "/.claude/settings.local.json", R"j({"permissions":{"deny":["Bash(rm *)"]}})j");
  auto fut = f.approve("tu", "Bash", R"({"command":"cd /tmp && rm -rf build"})");
  auto ask = f.a.waitFor("permissionAsk");
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->warn, "⚠️ Matched deny rule Bash(rm *) — allow it anyway?");
  ResolveApprovalWith(*f.m, "tu", "deny", false, "", "");
  EXPECT_EQ(fut.get().behavior, "deny");
}

// Walks through the streak of unanswered asks: one time-out changes nothing, the second turns skip
// mode on, the third call is refused without a card, and any answer, even to an old ask, turns it
// off again.
TEST(Approval, TimeOutsLeadToSkipModeAndAnyAnswerEndsIt) {
  ApprovalFixture f;
  // First time-out: the fixed reason with the wait in whole seconds.
  auto first = f.approve("tu-1", "Bash", kBash);
  ASSERT_TRUE(f.a.waitFor("permissionAsk"));
  // Ends the wait now instead of after 120 seconds. The card must have been seen first, so that
  // there is an ask whose timer can fire.
  fireAskTimers(*f.m);
  auto v1 = first.get();
  EXPECT_EQ(v1.behavior, "deny");
  EXPECT_EQ(v1.reason, "审批超时(120 秒内未收到回应),本次已按拒绝处理");
  EXPECT_TRUE(f.a.waitFor("permissionDone"));
  EXPECT_FALSE(approvalStreakSkipping(*f.m));

  // Second in a row: skip mode, announced once in the window.
  auto second = f.approve("tu-2", "Bash", kBash);
  ASSERT_TRUE(f.a.waitFor("permissionAsk", 2));
  fireAskTimers(*f.m);
  EXPECT_EQ(second.get().behavior, "deny");
  EXPECT_TRUE(approvalStreakSkipping(*f.m));
  auto ev = f.events();
  // A single event after two time-outs: the first one left nothing in the window's history.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "status");
  EXPECT_EQ(ev[0].text,
            "⏭️ 连续 2 次审批无人响应,进入跳过模式:后续需审批的操作将直接跳过并在结尾汇总,不再各等 120 "
            "秒。你回来批准任意一条即恢复逐条询问。");

  // Third: refused at once, no card, an error event naming the call.
  auto v3 = RequestApproval(*f.m, "w", "tu-3", "Bash", kBash);
  EXPECT_EQ(v3.behavior, "deny");
  EXPECT_EQ(v3.reason.rfind("审批连续无人响应,本操作已被自动跳过(不再等待)。", 0), 0u) << v3.reason;
  // The count stays at 2, which shows that the third call never reached the clients.
  EXPECT_EQ(f.a.count("permissionAsk"), 2u);
  ev = f.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].kind, "error");
  EXPECT_EQ(ev[1].text, "⏭️ 审批无人响应,已跳过:Bash(make test)");

  // A late "deny" to an old ask still ends skip mode, and it changes nothing else.
  ResolveApprovalWith(*f.m, "tu-1", "deny", false, "", "");
  EXPECT_FALSE(approvalStreakSkipping(*f.m));
  // A late "deny" matches what already happened, so no error is sent. A late "allow" would be
  // reported, because the user would otherwise believe it had worked.
  EXPECT_EQ(f.a.count("error"), 0u);
  auto fourth = f.approve("tu-4", "Bash", kBash);
  // Two cards came earlier in this test, so the new one is the third frame of its type.
  ASSERT_TRUE(f.a.waitFor("permissionAsk", 3));
  ResolveApprovalWith(*f.m, "tu-4", "allow", false, "", "");
  EXPECT_EQ(fourth.get().behavior, "allow");
}

TEST(Approval, ShortenedWaitEndsOnItsOwn) {
  ApprovalFixture f;
  // Changes the shared setting, which the fixture's destructor restores. Here the real timer ends
  // the wait, not fireAskTimers.
  askWaits().approval = 50ms;
  auto v = RequestApproval(*f.m, "w", "tu", "Bash", kBash);
  EXPECT_EQ(v.behavior, "deny");
  EXPECT_EQ(v.reason.rfind("审批超时(", 0), 0u) << v.reason;
  // Counted without waiting, so the done frame has to be delivered before RequestApproval returns.
  EXPECT_EQ(f.a.count("permissionDone"), 1u);
}

// Fills the list of ended asks past its limit and checks which late answers are reported. With 65
// asks and room for 64, "old-0" has dropped out and "old-1" is the oldest one still known.
TEST(Approval, LateAnswersAndTheBoundedEndedList) {
  ApprovalFixture f;
  auto [gone, cancel] = base::Context::Background().with_cancel();
  // Cancelled before the loop, so each waitPhone call ends as cancelled without using up its one
  // second, and its ask goes onto the ended list.
  cancel();
  std::vector<std::string> ids;
  for (int i = 0; i < 65; ++i) {
    ids.push_back("old-" + std::to_string(i));
    protocol::Outbound frame;
    frame.type = "permissionAsk";
    frame.reqId = ids.back();
    frame.windowId = "w";
    auto [d, outcome] = waitPhone(*f.m, gone, "w", ids.back(), 1s, frame);
    EXPECT_EQ(outcome, AskOutcome::kCancelled);
  }
  ResolveApprovalWith(*f.m, ids.front(), "allow", false, "", "");  // forgotten: 64 newer have ended
  ResolveApprovalWith(*f.m, "never-seen", "allow", false, "", "");
  ResolveApprovalWith(*f.m, ids.back(), "deny", false, "", "");
  // Three answers and no error, each for its own reason: the first id was forgotten, the second
  // never existed, and the third was a "deny".
  EXPECT_EQ(f.a.count("error"), 0u);
  ResolveApprovalWith(*f.m, ids[1], "allow", false, "", "");
  EXPECT_TRUE(f.a.waitFor("error"));
  EXPECT_EQ(f.a.count("error"), 1u);
}

// An answer racing the end of the wait is either applied or reported as too late.
TEST(Approval, AnswerAtTheTimeOutIsNeverLost) {
  // One fixture serves all 200 rounds, because the final sum needs the error frames of every round
  // together.
  ApprovalFixture f;
  int applied = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string id = "race-" + std::to_string(i);
    protocol::Outbound frame;
    frame.type = "permissionAsk";
    frame.reqId = id;
    frame.windowId = "w";
    // Set once waitPhone has returned. Without it, a thread that missed the short life of the ask
    // would spin for ever waiting for it to appear.
    std::atomic<bool> registered{false};
    std::thread answer([&] {
      while (PendingAsks(*f.m).empty() && !registered.load()) std::this_thread::yield();
      ResolveApprovalWith(*f.m, id, "allow", false, "", "");
    });
    // With a wait of 1 ms, the answer and the time-out fall close together, so over many rounds
    // either may win.
    auto [d, outcome] = waitPhone(*f.m, base::Context::Background(), "w", id, 1ms, frame);
    registered = true;
    answer.join();
    if (outcome == AskOutcome::kAnswered) {
      EXPECT_EQ(d.behavior, "allow");
      ++applied;
    }
  }
  // Each round must add exactly one, either as an applied answer or as an error frame. An answer
  // that vanished would leave the sum below 200.
  EXPECT_EQ(applied + static_cast<int>(f.a.count("error")), 200);
}

// Drives the ask clock by hand to check how the remaining time is rounded.
TEST(Approval, PendingAsksReportTheTimeLeft) {
  ApprovalFixture f;
  auto t0 = std::chrono::steady_clock::now();
  // Shared with the clock function, which copies the pointer, so the value lives as long as the
  // manager may ask for it. It is atomic because the request thread can read it while the test
  // stores a new time.
  auto now = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(t0);
  // Installed before the ask is made, so the 120 seconds are counted from t0.
  setAskClock(*f.m, [now] { return now->load(); });
  auto fut = f.approve("tu", "Bash", kBash);
  ASSERT_TRUE(f.a.waitFor("permissionAsk"));
  struct Case {
    std::chrono::milliseconds left;
    int64_t ttl;
  };
  // Time left is rounded up and never drops below 1: 90200 ms gives 91, 1500 ms gives 2, and 500
  // ms gives 1. For -3000 ms the clock stands at t0 + 123 s; the ask is still listed, with 1,
  // since moving this clock does not end the wait.
  for (auto c : {Case{90200ms, 91}, Case{1500ms, 2}, Case{500ms, 1}, Case{-3000ms, 1}}) {
    now->store(t0 + 120s - c.left);
    auto p = PendingAsks(*f.m);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].ttlSec, c.ttl) << c.left.count();
  }
  ResolveApprovalWith(*f.m, "tu", "deny", false, "", "");
  fut.get();
}

// An ask can be ended by stopping in two ways: cancelling the context the manager was built with,
// or calling stopAsks directly. Both must release the waiting thread with the same reason.
TEST(Approval, StoppingServerEndsWaitingAsks) {
  {
    ApprovalFixture f;
    auto fut = f.approve("tu", "Bash", kBash);
    ASSERT_TRUE(f.a.waitFor("permissionAsk"));
    f.stop();
    auto v = fut.get();
    EXPECT_EQ(v.behavior, "deny");
    EXPECT_EQ(v.reason, "电脑上的服务重启了,本次审批按拒绝处理 —— 重新发一次即可");
    // Clients must still be told that the card is over, even though the stop ended it and not an
    // answer.
    EXPECT_TRUE(f.a.waitFor("permissionDone"));
  }
  {
    ApprovalFixture f;
    auto fut = f.approve("tu", "Bash", kBash);
    ASSERT_TRUE(f.a.waitFor("permissionAsk"));
    stopAsks(*f.m);
    EXPECT_EQ(fut.get().reason, "电脑上的服务重启了,本次审批按拒绝处理 —— 重新发一次即可");
  }
}

// --- hook connections ---

struct HookPair {
  // A connected pair of sockets. Only the client end is closed by the destructor; the server end
  // goes to ServeHookConn, and a test that keeps it closes it itself.
  int server = -1, client = -1;
  HookPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server = fds[0];
    client = fds[1];
  }
  ~HookPair() { ::close(client); }
  void send(const std::string& s) const { ASSERT_EQ(::write(client, s.data(), s.size()), ssize_t(s.size())); }
  // Reads until end of stream, so it returns only once the other side has closed. A test that
  // calls it therefore also checks that the connection is closed after the reply.
  std::string readAll() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(client, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }
};

// Wraps a payload in the request envelope for window "w". The payload must already be JSON text,
// since it is pasted in unquoted.
std::string hookRequest(const std::string& payload) { return R"({"windowId":"w","payload":)" + payload + "}\n"; }

// Compares whole replies, including the final newline. None of the cases needs a card, so a single
// thread can send the request, serve it and read the reply in turn.
TEST(HookConn, RepliesLineByLine) {
  const std::string parseFailure =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
      R"("permissionDecisionReason":"Failed to parse approval request"}})"
      "\n";
  struct Case {
    const char* name;
    std::string request;
    bool closeAfter;  // the client ends its side after writing
    std::string want;
  };
  const Case cases[] = {
      {"not JSON", "hello there\n", false, parseFailure},
      {"ends before the value is complete", R"({"windowId":"w","payload":{)", true, parseFailure},
      {"not an object", "[1,2]", false, parseFailure},
      {"read-only tool", hookRequest(R"({"tool_name":"Read","tool_use_id":"t1","tool_input":{"file_path":"/x"}})"),
       false,
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",)"
       R"("permissionDecisionReason":""}})"
       "\n"},
      {"plan mode", hookRequest(R"({"tool_name":"EnterPlanMode","tool_use_id":"t2"})"), false,
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
       R"("permissionDecisionReason":"Plan mode can only be turned on by the user from their phone. )"
       R"(Do not enter plan mode yourself; continue working normally."}})"
       "\n"},
      // No newline is needed, and whatever follows the value is not read.
      {"value without newline",
       R"({"windowId":"w","payload":{"tool_name":"Glob","tool_use_id":"t3"}})", false,
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",)"
       R"("permissionDecisionReason":""}})"
       "\n"},
  };
  for (const auto& c : cases) {
    ApprovalFixture f;
    HookPair p;
    p.send(c.request);
    // Closes only the writing direction: the server sees the end of an incomplete request, while
    // the client can still read the refusal.
    if (c.closeAfter) ::shutdown(p.client, SHUT_WR);
    ServeHookConn(*f.m, p.server);
    EXPECT_EQ(p.readAll(), c.want) << c.name;
  }
}

TEST(HookConn, OversizedRequestIsRefused) {
  ApprovalFixture f;
  // The request below holds more than 4096 bytes, well past this limit, so it is refused although
  // its JSON is complete.
  hookLimits().maxBytes = 1024;
  HookPair p;
  // Writes from a second thread, so a write that blocks on a full socket buffer cannot keep the
  // server side from starting to read.
  std::thread writer([&] {
    std::string big = R"({"windowId":"w","payload":{"tool_name":"Write","tool_input":{"content":")" +
                      std::string(4096, 'x') + "\"}}}\n";
    (void)::write(p.client, big.data(), big.size());
  });
  ServeHookConn(*f.m, p.server);
  writer.join();
  EXPECT_NE(p.readAll().find("Failed to parse approval request"), std::string::npos);
}

// Follows a hook request through a card and back: tool_use_id becomes the id of the ask,
// tool_input becomes its input, and the user's replacement comes back as updatedInput.
TEST(HookConn, CardAnswerBecomesTheHookReply) {
  ApprovalFixture f;
  HookPair p;
  // The extra member "x" shows that unknown fields in the payload are ignored.
  p.send(hookRequest(R"({"tool_name":"Bash","tool_use_id":"toolu_9","tool_input":{"command":"make test"},"x":1})"));
  // Serving blocks until the card is answered, so it needs its own thread. Joining it before
  // reading means the reply has been sent in full.
  std::thread serve([&] { ServeHookConn(*f.m, p.server); });
  auto ask = f.a.waitFor("permissionAsk");
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->reqId, "toolu_9");
  EXPECT_EQ(ask->input.text, R"({"command":"make test"})");
  ResolveApprovalWith(*f.m, "toolu_9", "allow", false, R"({"command": "make check"})", "");
  serve.join();
  EXPECT_EQ(p.readAll(),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",)"
            R"("permissionDecisionReason":"","updatedInput":{"command":"make check"}}})"
            "\n");
}

// A tool_name that is a number spoils the whole payload: even the valid id "x" is dropped. The
// call is not let through but goes to the user as a card without a name.
TEST(HookConn, PayloadOfAnotherShapeIsAnEmptyCall) {
  ApprovalFixture f;
  HookPair p;
  p.send(hookRequest(R"({"tool_name":7,"tool_use_id":"x"})"));
  std::thread serve([&] { ServeHookConn(*f.m, p.server); });
  auto ask = f.a.waitFor("permissionAsk");
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->tool, "");
  EXPECT_EQ(ask->reqId, "");
  // The ask was registered under the empty id, so the answer has to use it as well.
  ResolveApprovalWith(*f.m, "", "deny", false, "", "");
  serve.join();
  EXPECT_NE(p.readAll().find(R"("permissionDecision":"deny","permissionDecisionReason":"已在手机上拒绝"})"),
            std::string::npos);
}

// Returns a socket that is already listening, so a client can connect as soon as this returns,
// even before the server accepts. The address is zeroed first, which supplies the null after the
// copied path.
int listenAt(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

// Client side of listenAt, which must have been called for the same path before.
int connectTo(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Checks that a request is served over a real listening socket, and that destroying the server
// answers a connection still waiting for its card instead of leaving the client hanging.
TEST(HookServer, ServesConnectionsAndAnswersWaitingOnesWhenItStops) {
  ApprovalFixture f;
  const std::string path = f.dir.file("h.sock");
  // The server gets a background context, not the fixture's, so only the reset further down can
  // stop it.
  auto server = std::make_unique<HookServer>(*f.m, listenAt(path), base::Context::Background());

  HookPair quick;  // only for its read helper
  ::close(quick.client);
  // Replaces the closed end of the pair, so that send, readAll and the destructor now work on the
  // real connection. The unused server end is closed by hand at the end of the test.
  quick.client = connectTo(path);
  quick.send(hookRequest(R"({"tool_name":"Read","tool_use_id":"r"})"));
  EXPECT_NE(quick.readAll().find(R"("permissionDecision":"allow")"), std::string::npos);

  HookPair waiting;
  ::close(waiting.client);
  waiting.client = connectTo(path);
  waiting.send(hookRequest(R"({"tool_name":"Bash","tool_use_id":"b","tool_input":{"command":"ls"}})"));
  ASSERT_TRUE(f.a.waitFor("permissionAsk"));
  // The card must be out before this, so that the connection is waiting for an answer when the
  // server goes.
  server.reset();
  EXPECT_NE(waiting.readAll().find("电脑上的服务重启了"), std::string::npos);
  ::close(quick.server);
  ::close(waiting.server);
}

TEST(HookServer, PeerOfThisUserIsAllowed) {
  HookPair p;
  // Both ends of a socket pair belong to this process, so the peer is the same user.
  EXPECT_TRUE(hookPeerAllowed(p.server));
  ::close(p.server);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(hookPeerAllowed(fds[0]));  // not a socket: no peer to trust
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace zvt::window
