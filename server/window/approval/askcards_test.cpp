/*
 * Drives question and plan-review cards through a Manager built by ApprovalFixture. A request that
 * shows a card blocks until it is settled, so the tests start it with std::async, wait for the
 * permissionAsk event, then settle it with ResolveApprovalWith, fireAskTimers or a context cancel,
 * and read the verdict from the future. Beside the verdict they check what the window keeps: pins,
 * the permission mode and the skip streak. The text helpers that build summaries and answers are
 * tested first, without a Manager.
 */
#include "server/window/approval/askcards.hpp"

#include <gtest/gtest.h>

#include "server/window/approval/approval_fixture.hpp"

namespace zvt::window {
namespace {

using namespace std::chrono_literals;
using testutil::ApprovalFixture;

// The spaces around Q1 are there so that the expected "Q1 (+1)" also proves the trimming.
constexpr const char* kTwoQuestions =
    R"({"questions":[{"question":" Q1 ","options":[]},{"question":"Q2"}]})";

TEST(AskCards, Summaries) {
  struct Case {
    std::string input, want;
  };
  // The number counts the questions after the first: three questions give "a (+2)" and a single
  // one gets no suffix. An empty list and input that does not parse both fall back to the tool
  // name.
  for (const auto& c : {Case{kTwoQuestions, "Q1 (+1)"},
                        Case{R"({"questions":[{"question":"a"},{"question":"b"},{"question":"c"}]})", "a (+2)"},
                        Case{R"({"questions":[{"question":"  only  "}]})", "only"},
                        Case{R"({"questions":[]})", "AskUserQuestion"}, Case{"{oops", "AskUserQuestion"},
                        Case{"", "AskUserQuestion"}})
    EXPECT_EQ(questionSummary(c.input), c.want) << c.input;

  // Pairs follow the questions array, not the answers object: Q2 is stored first here, yet Q1 is
  // printed first. A free-text response replaces the pairs altogether. An empty answer is dropped,
  // while an answer whose question is not listed ("Other") is still shown.
  for (const auto& c : {Case{R"({"questions":[{"question":"Q1"},{"question":"Q2"}],)"
                             R"("answers":{"Q2":["x","y"],"Q1":"yes"}})",
                             "Q1 → yes;Q2 → x, y"},
                        Case{R"({"response":"  go ahead  ","answers":{"Q1":"yes"}})", "go ahead"},
                        Case{R"({"questions":[{"question":"Q1"}],"answers":{"Q1":"","Other":" z "}})", "Other → z"},
                        Case{R"({"answers":{"Q1":7}})", ""}, Case{"", ""}, Case{"nope", ""}})
    EXPECT_EQ(answersSummary(c.input), c.want) << c.input;

  // A lone string is trimmed, but list items are joined as they stand, which is why " a" and "b "
  // give " a, b ". One item that is not a string voids the whole list.
  for (const auto& c : {Case{R"(" yes ")", "yes"}, Case{R"([" a","b "])", " a, b "}, Case{"3", ""},
                        Case{R"(["a",1])", ""}, Case{"", ""}})
    EXPECT_EQ(answerText(c.input), c.want) << c.input;

  EXPECT_EQ(planText(R"({"plan":"  1. do it \n"})"), "1. do it");
  EXPECT_EQ(planText("{"), "");
}

// Approvals are off and the window is in bypass mode for the whole test, so a card that still
// appears is due to the kind of tool and not to the settings.
TEST(AskCards, RoutingOfTheStreamsRequests) {
  ApprovalFixture f;
  SetApprovalEnabled(*f.m, false);
  f.win()->setOpts("", "", "", "bypassPermissions");
  auto bg = base::Context::Background();

  // Entering plan mode is refused even under these settings, while Bash below passes without a
  // card. Here and in later tests, rfind(text, 0) == 0 checks only the start of the reason.
  auto plan = RequestControl(*f.m, bg, "w", "e", "EnterPlanMode", "{}");
  EXPECT_EQ(plan.behavior, "deny");
  EXPECT_EQ(plan.reason.rfind("Plan mode can only be turned on by the user", 0), 0u);
  EXPECT_EQ(RequestControl(*f.m, bg, "w", "b", "Bash", R"({"command":"ls"})").behavior, "allow");

  // A plan review is shown even with approvals off and in bypass mode.
  auto review = std::async(std::launch::async, [&] {
    return RequestControl(*f.m, bg, "w", "p", "ExitPlanMode", R"({"plan":"step one"})");
  });
  // The request runs on another thread and may not have started yet, so the answer is sent only
  // once its card has been seen.
  auto card = f.a.waitFor("permissionAsk");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->askKind, "plan");
  EXPECT_EQ(card->tool, "ExitPlanMode");
  EXPECT_EQ(card->summary, "计划写好了,等你确认");
  // A plan stays open for 600 seconds, against 120 for the question further down.
  EXPECT_EQ(card->ttlSec, 600);
  ResolveApprovalWith(*f.m, "p", "allow", false, "", "");
  EXPECT_EQ(review.get().behavior, "allow");

  // A question through the hook road is a card too.
  auto q = std::async(std::launch::async, [&] { return RequestApproval(*f.m, "w", "q", "AskUserQuestion", kTwoQuestions); });
  // The count includes earlier events: the plan's card was the first, so 2 waits for the
  // question's.
  card = f.a.waitFor("permissionAsk", 2);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->askKind, "question");
  EXPECT_EQ(card->summary, "Q1 (+1)");
  EXPECT_EQ(card->ttlSec, 120);
  ResolveApprovalWith(*f.m, "q", "deny", false, "", "");
  EXPECT_EQ(q.get().behavior, "deny");
}

// One answer and its outcome. The fields behavior, updated and message go into ResolveApprovalWith
// as they are, the want fields are compared with the verdict, and an empty wantPin means that no
// pin may appear.
struct QuestionCase {
  const char* name;
  std::string behavior, updated, message;
  std::string wantBehavior, wantReason, wantPin;
};

TEST(AskCards, QuestionAnswers) {
  const std::string notAnswered =
      "The user has not answered on their phone yet (no one is watching right now). Do NOT call AskUserQuestion "
      "again. Instead, write the question and its options directly in your reply text, then end this turn and wait "
      "— the user will answer in their next message.";
  // Serves both as the submitted answer and as the expected updatedInput, so an allow must hand
  // the JSON back unchanged.
  const std::string answers = R"({"questions":[{"question":"Q1"},{"question":"Q2"}],)"
                              R"("answers":{"Q1":"yes","Q2":["x","y"]}})";
  // The verdict can differ from the submitted behavior: an allow whose only answer is empty
  // becomes a deny, with the same reason as a card nobody answered. On a deny, the trimmed message
  // decides between a reply and a skip, so three spaces count as a skip.
  const QuestionCase cases[] = {
      {"answered", "allow", answers, "", "allow", "", "✅ 已回答:Q1 → yes;Q2 → x, y"},
      {"empty answer", "allow", R"({"answers":{"Q1":""}})", "", "deny", notAnswered, ""},
      {"replied instead", "deny", "", "  use the red one  ", "deny",
       "The user did not pick any of the options. Instead they replied: use the red one",
       "💬 没选选项,直接回复:use the red one"},
      {"skipped", "deny", "", "   ", "deny",
       "The user chose to skip these questions. Do not ask again. Proceed with what you judge to be the most "
       "reasonable choice, and state the assumptions you made in your reply.",
       ""},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the pins of one case out of the count of the next.
    ApprovalFixture f;
    auto fut = std::async(std::launch::async, [&] {
      return requestQuestion(*f.m, base::Context::Background(), "w", "q", kTwoQuestions);
    });
    ASSERT_TRUE(f.a.waitFor("permissionAsk")) << c.name;
    ResolveApprovalWith(*f.m, "q", c.behavior, false, c.updated, c.message);
    auto v = fut.get();
    EXPECT_EQ(v.behavior, c.wantBehavior) << c.name;
    EXPECT_EQ(v.reason, c.wantReason) << c.name;
    if (c.wantBehavior == "allow") {
      EXPECT_EQ(v.updatedInput, answers) << c.name;
    }
    auto pins = f.pins();
    if (c.wantPin.empty()) {
      EXPECT_TRUE(pins.empty()) << c.name;
    } else {
      ASSERT_EQ(pins.size(), 1u) << c.name;
      EXPECT_EQ(pins[0].ev.kind, "status");
      EXPECT_EQ(pins[0].ev.text, c.wantPin);
    }
  }
}

// A plan and two questions are left to time out, after which questions are refused at once until
// the user answers something.
TEST(AskCards, QuestionsCountInTheStreakPlansDoNot) {
  ApprovalFixture f;
  auto bg = base::Context::Background();
  auto plan = std::async(std::launch::async, [&] { return requestPlanReview(*f.m, bg, "w", "p1", R"({"plan":"x"})"); });
  ASSERT_TRUE(f.a.waitFor("permissionAsk"));
  // Ends the waiting request as if its time had run out, so the test need not wait out the real
  // 600 or 120 seconds.
  fireAskTimers(*f.m);
  EXPECT_EQ(plan.get().reason.rfind("The user has not reviewed the plan yet", 0), 0u);

  for (int i = 1; i <= 2; ++i) {
    auto q = std::async(std::launch::async, [&] { return requestQuestion(*f.m, bg, "w", "q" + std::to_string(i), "{}"); });
    // The plan's card came first, so question i is card i + 1: question 1 waits for a count of 2.
    ASSERT_TRUE(f.a.waitFor("permissionAsk", size_t(i) + 1));
    fireAskTimers(*f.m);
    EXPECT_EQ(q.get().reason.rfind("The user has not answered on their phone yet", 0), 0u);
  }
  EXPECT_TRUE(approvalStreakSkipping(*f.m));

  // In skip mode a question is refused without a card; a plan review still asks.
  auto skipped = requestQuestion(*f.m, bg, "w", "q3", "{}");
  EXPECT_EQ(skipped.reason.rfind("The user has not answered on their phone yet", 0), 0u);
  // Still the plan and the two timed-out questions; q3 added no card.
  EXPECT_EQ(f.a.count("permissionAsk"), 3u);
  auto plan2 = std::async(std::launch::async, [&] { return requestPlanReview(*f.m, bg, "w", "p2", "{}"); });
  ASSERT_TRUE(f.a.waitFor("permissionAsk", 4));
  ResolveApprovalWith(*f.m, "p2", "deny", false, "", "");
  EXPECT_EQ(plan2.get().reason,
            "The user did not approve this plan and gave no details. Ask the user what they would like changed, then "
            "end this turn.");
  // Any answer from the user ends skip mode, even the deny given here.
  EXPECT_FALSE(approvalStreakSkipping(*f.m));
}

// The request is called directly, without std::async, because a supervised window gets its refusal
// without waiting for a user.
TEST(AskCards, SupervisedWindowIsNeverAsked) {
  ApprovalFixture f;
  f.win()->setSupervise(true);
  auto v = requestQuestion(*f.m, base::Context::Background(), "w", "q", kTwoQuestions);
  EXPECT_EQ(v.behavior, "deny");
  EXPECT_EQ(v.reason.rfind("This window is running unattended (supervisor mode)", 0), 0u);
  EXPECT_EQ(f.a.count("permissionAsk"), 0u);
}

TEST(AskCards, WithdrawnRequestIsCancelled) {
  ApprovalFixture f;
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  // The context is copied into the lambda, so the worker thread holds its own while cancel stays
  // with the test.
  auto q = std::async(std::launch::async, [&, c = ctx] { return requestQuestion(*f.m, c, "w", "q", "{}"); });
  ASSERT_TRUE(f.a.waitFor("permissionAsk"));
  cancel();
  EXPECT_EQ(q.get().reason, "This request was cancelled.");
  // A withdrawn request must also close its card, not just return a verdict.
  EXPECT_TRUE(f.a.waitFor("permissionDone"));
}

// Runs once from plan mode, where approval must restore the earlier acceptEdits, and once from
// acceptEdits, where the mode must stay as it is.
TEST(AskCards, PlanApprovalLeavesPlanModeAndSaves) {
  for (const std::string mode : {"plan", "acceptEdits"}) {
    ApprovalFixture f;
    f.win()->setOpts("", "", "", "acceptEdits");
    if (mode == "plan") f.win()->setOpts("", "", "", "plan");  // remembers the mode before it
    // Taken after the mode is set up, so that only events caused by the approval raise the count.
    const size_t windowsBefore = f.a.count("windows");
    auto fut = std::async(std::launch::async, [&] {
      return requestPlanReview(*f.m, base::Context::Background(), "w", "p", R"({"plan":" 1. a\n2. b "})");
    });
    ASSERT_TRUE(f.a.waitFor("permissionAsk"));
    ResolveApprovalWith(*f.m, "p", "allow", false, "", "");
    auto v = fut.get();
    EXPECT_EQ(v.behavior, "allow");
    EXPECT_EQ(v.updatedInput, "");
    auto pins = f.pins();
    ASSERT_EQ(pins.size(), 2u) << mode;
    // The trimmed plan text is pinned first and the approval status second, so the order of the
    // two pins matters.
    EXPECT_EQ(pins[0].ev.kind, "output");
    EXPECT_EQ(pins[0].ev.text, "📋 计划\n\n1. a\n2. b");
    EXPECT_EQ(pins[1].ev.text, "✅ 计划已批准,开始执行");
    EXPECT_EQ(f.win()->opts().permMode, "acceptEdits") << mode;
    if (mode == "plan") {
      ASSERT_TRUE(f.a.waitFor("windows", windowsBefore + 1));
      // A second Manager loaded from the same windows.json shows that the restored mode reached
      // the disk and not only the live window.
      auto again = NewManager(nullptr, "", f.dir.path(), f.dir.file("windows.json"), base::Context::Background());
      EXPECT_EQ(again->get("w")->opts().permMode, "acceptEdits");
    } else {
      // Without a mode change there is nothing to announce, so the count must not move.
      EXPECT_EQ(f.a.count("windows"), windowsBefore);
    }
  }
}

TEST(AskCards, PlanChangesRequested) {
  ApprovalFixture f;
  auto fut = std::async(std::launch::async, [&] {
    return requestPlanReview(*f.m, base::Context::Background(), "w", "p", "{}");
  });
  ASSERT_TRUE(f.a.waitFor("permissionAsk"));
  ResolveApprovalWith(*f.m, "p", "deny", false, "", " fewer steps ");
  // The user's note is trimmed before it goes into the reason and the pin: " fewer steps " becomes
  // "fewer steps".
  EXPECT_EQ(fut.get().reason,
            "The user reviewed the plan and asked for changes: fewer steps\nRevise the plan accordingly, then submit "
            "it for approval again.");
  auto pins = f.pins();
  ASSERT_EQ(pins.size(), 1u);  // no plan text, so no plan pin
  EXPECT_EQ(pins[0].ev.text, "✏️ 对计划提了修改意见:fewer steps");
}

}  // namespace
}  // namespace zvt::window
