/*
 * Puts the assistant's questions and plans in front of the user as cards, and turns the answers
 * into verdicts. RequestControl sends each call to its handler; the question and plan handlers
 * build a frame, block in waitPhone and translate the outcome. A "deny" is not always a refusal:
 * its reason is also how the user's typed reply gets back to the assistant. JSON that cannot be
 * read is treated as missing, so the text helpers return a fallback or an empty string instead of
 * failing.
 */
#include "server/window/approval/askcards.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <set>
#include <vector>

#include "base/strings.hpp"
#include "server/i18n/translate.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/record/events.hpp"

namespace zvt::window {

namespace json = boost::json;

namespace {

// These texts are put into the verdict's reason as they stand. The message keys further down are
// for the user and go through i18n::T with the window's locale.
constexpr std::string_view kPlanModeRefusal =
    "Plan mode can only be turned on by the user from their phone. Do not enter plan mode yourself; continue "
    "working normally.";
constexpr std::string_view kNotAnswered =
    "The user has not answered on their phone yet (no one is watching right now). Do NOT call AskUserQuestion "
    "again. Instead, write the question and its options directly in your reply text, then end this turn and wait "
    "— the user will answer in their next message.";
constexpr std::string_view kCancelled = "This request was cancelled.";
constexpr std::string_view kRestarting =
    "The service on the computer is restarting; this request was not answered. The user can send the message "
    "again.";
constexpr std::string_view kSupervised =
    "This window is running unattended (supervisor mode), so nobody can answer questions. Do not ask the user. "
    "Decide for yourself using the most reasonable option, keep going, and list the assumptions you made in your "
    "final summary.";
constexpr std::string_view kSkipped =
    "The user chose to skip these questions. Do not ask again. Proceed with what you judge to be the most "
    "reasonable choice, and state the assumptions you made in your reply.";
// Ends in a space because the user's reply is appended directly; kPlanChanges does the same.
constexpr std::string_view kRepliedInstead = "The user did not pick any of the options. Instead they replied: ";
constexpr std::string_view kPlanNotReviewed =
    "The user has not reviewed the plan yet (no one is watching right now). Write the complete plan in your reply "
    "text and end this turn; when the user comes back they will reply whether to go ahead or what to change. Do "
    "not start implementing.";
constexpr std::string_view kPlanRefusedBare =
    "The user did not approve this plan and gave no details. Ask the user what they would like changed, then end "
    "this turn.";
constexpr std::string_view kPlanChanges = "The user reviewed the plan and asked for changes: ";
constexpr std::string_view kPlanRevise = "\nRevise the plan accordingly, then submit it for approval again.";

// Texts for the user (message keys).
constexpr std::string_view kAnswered = "✅ 已回答:%s";
constexpr std::string_view kRepliedNotice = "💬 没选选项,直接回复:%s";
constexpr std::string_view kPlanHeading = "📋 计划";
constexpr std::string_view kPlanReady = "计划写好了,等你确认";
constexpr std::string_view kPlanApproved = "✅ 计划已批准,开始执行";
constexpr std::string_view kPlanChangesNotice = "✏️ 对计划提了修改意见:%s";

// Gives nothing for empty or invalid text. The JSON text "null" is valid and does give a value, so
// callers still have to check the kind.
std::optional<json::value> parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

std::string trimmed(std::string_view s) { return std::string(base::trim_space(s)); }

// Flattens one answer to text: ["a","b"] becomes "a, b". One element that is not a string voids
// the whole list, so ["a",1] gives an empty string, which callers read as no answer.
std::string answerOf(const json::value& v) {
  if (v.is_string()) return trimmed(v.get_string());
  if (!v.is_array()) return "";
  std::vector<std::string> parts;
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return "";
    parts.emplace_back(e.get_string());
  }
  return base::join(parts, ", ");
}

protocol::Outbound card(const std::string& windowID, const std::string& askID, const std::string& tool,
                        std::string summary, const std::string& input, std::chrono::milliseconds wait,
                        const char* kind) {
  protocol::Outbound f;
  f.type = "permissionAsk";
  f.reqId = askID;
  f.windowId = windowID;
  f.tool = tool;
  f.summary = std::move(summary);
  // The structured input is set only if the text parses; inputText carries the original text
  // either way.
  if (auto v = parse(input)) f.input = protocol::RawJson(json::serialize(*v));
  f.inputText = input;
  auto ms = wait.count();
  // Rounds up to whole seconds with a minimum of 1: 1500 ms gives (1500 + 999) / 1000 = 2, and
  // 120000 ms gives 120.
  f.ttlSec = ms <= 1000 ? 1 : (ms + 999) / 1000;
  f.askKind = kind;
  return f;
}

}  // namespace

std::string answerText(std::string_view raw) {
  auto v = parse(raw);
  return v ? answerOf(*v) : "";
}

// Heading for the question card: the first question, plus the number of further ones. Three
// questions starting with "Which one?" give "Which one? (+2)". Input without a list of questions
// falls back to the tool name.
std::string questionSummary(std::string_view input) {
  auto v = parse(input);
  if (!v || !v->is_object()) return "AskUserQuestion";
  auto* qs = v->get_object().if_contains("questions");
  if (qs == nullptr || !qs->is_array() || qs->get_array().empty()) return "AskUserQuestion";
  const auto& list = qs->get_array();
  std::string first;
  if (list[0].is_object()) {
    if (auto* q = list[0].get_object().if_contains("question"); q && q->is_string()) first = trimmed(q->get_string());
  }
  if (list.size() >= 2) first += fmt::format(" (+{})", list.size() - 1);
  return first;
}

// Builds the line that shows what the user answered. An empty result means there is no usable
// answer, and requestQuestion relies on that to turn down an empty "allow".
std::string answersSummary(std::string_view updatedInput) {
  auto v = parse(updatedInput);
  if (!v || !v->is_object()) return "";
  const auto& o = v->get_object();
  // Text typed by the user takes precedence over picked options. If it is blank, the options are
  // used.
  if (auto* r = o.if_contains("response"); r && r->is_string()) {
    std::string t = trimmed(r->get_string());
    if (!t.empty()) return t;
  }
  const json::object* answers = nullptr;
  if (auto* a = o.if_contains("answers"); a && a->is_object()) answers = &a->get_object();
  if (answers == nullptr) return "";
  std::vector<std::string> items;
  // Questions already listed, so that one asked twice appears once and the second loop does not
  // repeat it.
  std::set<std::string, std::less<>> used;
  auto add = [&](std::string_view question, const json::value& answer) {
    std::string a = answerOf(answer);
    if (!a.empty()) items.push_back(trimmed(question) + " → " + a);
  };
  // Goes through the questions first, to list the answers in the order they were asked. With
  // questions A, B and answers {"B":"2","A":"1","C":"3"}, the result is "A → 1;B → 2;C → 3".
  if (auto* qs = o.if_contains("questions"); qs && qs->is_array()) {
    for (const auto& q : qs->get_array()) {
      if (!q.is_object()) continue;
      auto* t = q.get_object().if_contains("question");
      if (t == nullptr || !t->is_string()) continue;
      std::string_view text = t->get_string();
      auto* ans = answers->if_contains(text);
      if (ans == nullptr || used.contains(text)) continue;
      used.emplace(text);
      add(text, *ans);
    }
  }
  // Adds answers whose key matches none of the questions, such as C above, so they are not
  // dropped.
  for (const auto& kv : *answers) {
    if (used.contains(kv.key())) continue;
    add(kv.key(), kv.value());
  }
  return base::join(items, ";");
}

std::string planText(std::string_view input) {
  auto v = parse(input);
  if (!v || !v->is_object()) return "";
  auto* p = v->get_object().if_contains("plan");
  return p && p->is_string() ? trimmed(p->get_string()) : "";
}

// Tools without a handler of their own go on to RequestApproval, which is not given ctx, so
// cancelling ctx is not passed on to that wait.
ApprovalVerdict RequestControl(Manager& m, const base::Context& ctx, const std::string& windowID,
                               const std::string& askID, const std::string& tool, const std::string& input) {
  if (tool == "EnterPlanMode") return {"deny", std::string(kPlanModeRefusal), ""};
  if (tool == "AskUserQuestion") return requestQuestion(m, ctx, windowID, askID, input);
  if (tool == "ExitPlanMode") return requestPlanReview(m, ctx, windowID, askID, input);
  return RequestApproval(m, windowID, askID, tool, input);
}

// Blocks until the question is answered or the wait ends. The only way to "allow" is an answer
// with readable content; every other path is a "deny" whose reason tells the assistant how to go
// on.
ApprovalVerdict requestQuestion(Manager& m, const base::Context& ctx, const std::string& windowID,
                                const std::string& askID, const std::string& input) {
  auto deny = [](std::string_view why) { return ApprovalVerdict{"deny", std::string(why), ""}; };
  // Tested before a card is built, so an unattended window neither notifies anyone nor waits.
  if (auto w = m.get(windowID); w && w->superviseOn()) return deny(kSupervised);
  if (approvalStreakSkipping(m)) return deny(kNotAnswered);
  const std::string locale = localeOfWindow(m, windowID);
  auto f = card(windowID, askID, "AskUserQuestion", questionSummary(input), input, askWaits().question, "question");
  auto [d, outcome] = waitPhone(m, ctx, windowID, askID, askWaits().question, f);
  switch (outcome) {
    case AskOutcome::kAnswered:
      break;
    case AskOutcome::kTimedOut:
      // Only a time-out counts towards skip mode. Cancelled and stopping asks say nothing about
      // whether the user is there.
      noteUnanswered(m, windowID);
      return deny(kNotAnswered);
    case AskOutcome::kCancelled:
      return deny(kCancelled);
    case AskOutcome::kStopping:
      return deny(kRestarting);
  }
  // Comes before the answer is examined: even a refusal or an empty reply shows that someone is
  // there.
  resetApprovalStreak(m);
  if (d.behavior == "allow") {
    std::string s = answersSummary(d.updatedInput);
    if (s.empty()) return deny(kNotAnswered);
    if (auto w = m.get(windowID)) addPinnedEvent(*w, "status", i18n::T(locale, kAnswered, {s}));
    // The full updatedInput goes back, not the summary, which is only for the window.
    return {"allow", "", d.updatedInput};
  }
  std::string msg = trimmed(d.message);
  // A refusal without text means the questions were skipped. With text, such as "use the second
  // one", the reply is appended to kRepliedInstead and sent as the reason.
  if (msg.empty()) return deny(kSkipped);
  if (auto w = m.get(windowID)) addPinnedEvent(*w, "status", i18n::T(locale, kRepliedNotice, {msg}));
  return {"deny", std::string(kRepliedInstead) + msg, ""};
}

// Asks the user to approve a plan. Unlike requestQuestion, it checks neither supervisor mode nor
// skip mode, and a time-out here does not count towards skip mode.
ApprovalVerdict requestPlanReview(Manager& m, const base::Context& ctx, const std::string& windowID,
                                  const std::string& askID, const std::string& input) {
  auto deny = [](std::string_view why) { return ApprovalVerdict{"deny", std::string(why), ""}; };
  const std::string locale = localeOfWindow(m, windowID);
  // Pinned before the card goes out, so the user can read the plan when asked about it. A missing
  // or blank plan pins nothing, but the review still takes place.
  if (std::string plan = planText(input); !plan.empty()) {
    if (auto w = m.get(windowID)) addPinnedEvent(*w, "output", i18n::T(locale, kPlanHeading) + "\n\n" + plan);
  }
  auto f = card(windowID, askID, "ExitPlanMode", i18n::T(locale, kPlanReady), input, askWaits().plan, "plan");
  auto [d, outcome] = waitPhone(m, ctx, windowID, askID, askWaits().plan, f);
  switch (outcome) {
    case AskOutcome::kAnswered:
      break;
    case AskOutcome::kTimedOut:
      return deny(kPlanNotReviewed);
    case AskOutcome::kCancelled:
      return deny(kCancelled);
    case AskOutcome::kStopping:
      return deny(kRestarting);
  }
  resetApprovalStreak(m);
  // Looked up again after the wait, which can be long; the window may be gone by now, hence the
  // null checks. The verdict does not depend on it.
  auto w = m.get(windowID);
  if (d.behavior == "allow") {
    if (w) {
      addPinnedEvent(*w, "status", i18n::T(locale, kPlanApproved));
      // Saving and broadcasting the windows are needed only when the call reports true.
      if (w->leavePlanMode()) {
        m.persist();
        m.broadcastWindows();
      }
    }
    return {"allow", "", ""};
  }
  std::string msg = trimmed(d.message);
  if (msg.empty()) return deny(kPlanRefusedBare);
  if (w) addPinnedEvent(*w, "status", i18n::T(locale, kPlanChangesNotice, {msg}));
  // For the message "add tests", the reason is the text of kPlanChanges, then "add tests", then
  // the request to revise on a new line.
  return {"deny", std::string(kPlanChanges) + msg + std::string(kPlanRevise), ""};
}

}  // namespace zvt::window
