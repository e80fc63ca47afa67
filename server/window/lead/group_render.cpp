// What the group tools share beyond their arguments: the gate, the consent check of the
// platform a member runs on, and the plain-text renderers of members and conversations.
#include <algorithm>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "server/group/window/host.hpp"
#include "server/providers/runtime/state.hpp"
#include "server/providers/sessions.hpp"
#include "server/window/approval/approval.hpp"
#include "server/window/lead/group_tools.hpp"
#include "server/window/lifecycle/engineswitch.hpp"
#include "server/window/record/chatlog.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {

namespace {

// One text serves every refusal in lgGroups, so the caller can't tell a missing group manager from
// tools that are off or ids that don't match.
constexpr const char* kOff = "lead tools are not available for this conversation";

// Picks the engines whose past turns lgEvents reads from the chat log instead of a window
// transcript.
bool acpFamily(const std::string& engine) {
  const std::string f = engineFamily(engine);
  return f == "gemini" || f == "grok" || f == "copilot";
}

}  // namespace

// The call carries the group and member ids it was made for. They are compared with what the group
// manager says about that window now, so a call is refused once its window has left the group or
// become another member. On success the pointer is never null.
base::Result<group::Manager*> lgGroups(const LeadCall& call) {
  group::Manager* g = call.m ? groupManager(*call.m) : nullptr;
  if (!g) return base::Fail(base::Error(kOff));
  auto [gid, mid, on] = g->LeadToolsOn(call.windowID);
  if (!on || gid != call.groupID || mid != call.memberID) return base::Fail(base::Error(kOff));
  return g;
}

bool lgConsentOnRecord(Manager& m, const std::string& key) {
  std::vector<std::shared_ptr<Window>> all;
  {
    // The window list is copied under the manager's lock and each window is then locked on its
    // own, so the two locks are never held together here. The shared pointers keep a window alive
    // if it is closed during the walk.
    base::MutexLock l(m.mu);
    for (const auto& [id, w] : m.windows) all.push_back(w);
  }
  for (const auto& w : all) {
    base::MutexLock l(w->mu);
    // An empty key must match nothing, or any window with no recorded consent would count as
    // agreement.
    if (!key.empty() && w->providerConsent == key) return true;
  }
  return false;
}

// Success has two forms: an empty string when the engine needs no consent, and the key when some
// window already recorded it. Callers must test the Result, not whether the string is empty.
base::Result<std::string> lgConsent(Manager& m, const std::string& engine) {
  ConsentGate gate = consentGateOf(m, engine);
  if (!gate.needs) return std::string();
  // Tested before the record, because a window may still carry the key of a platform that has
  // since been deleted.
  if (!gate.exists)
    return base::Failf(
        "the AI platform {} no longer exists (it may have been deleted) — pick another engine (see accounts_list)",
        base::quote(engine));
  if (lgConsentOnRecord(m, gate.key)) return gate.key;
  return base::Failf(
      "the user hasn't agreed in the App to send content to {} yet, so {} can't be used — ask the user to add this "
      "platform once in the App (for example, start a chat with it there), then try again",
      gate.name.empty() ? engine : gate.name, base::quote(engine));
}

std::string lgEngineName(Manager& m, const std::string& engine) {
  // An empty engine is a setting in its own right, so the account named here is only the one
  // current at the time of rendering.
  if (engine.empty()) return "follows the current account (now " + m.accounts.currentAccountID() + ")";
  if (providers::isProviderEngine(engine)) {
    ProviderCheck p = checkProvider(m, engine);
    if (p.known && !p.displayName.empty()) return engine + " (" + p.displayName + ")";
  }
  return engine;
}

std::string lgSettings(Manager& m, Window& w) {
  const Window::Opts o = w.opts();
  std::string perm;
  // An empty mode is the default one; a mode not listed below is printed as it is stored.
  if (o.permMode.empty()) perm = "default (asks the user for approval)";
  else if (o.permMode == "plan") perm = "plan (plans first and waits for the user's OK)";
  else if (o.permMode == "acceptEdits") perm = "acceptEdits (file edits without asking)";
  else if (o.permMode == "bypassPermissions") perm = "bypassPermissions (runs everything without asking)";
  else perm = o.permMode;
  return fmt::format("platform: {} · model: {} · effort: {} · permission: {}", lgEngineName(m, w.engineOf()),
                     o.model.empty() ? "default" : o.model, o.effort.empty() ? "default" : o.effort, perm);
}

std::set<std::string> lgAsking(Manager& m) {
  // Several open asks of one window collapse into one entry, and asks tied to no window are
  // skipped.
  std::set<std::string> out;
  for (const auto& f : PendingAsks(m))
    if (!f.windowId.empty()) out.insert(f.windowId);
  return out;
}

// The order of the tests is the precedence: the first match wins, so an open ask hides a running
// turn, and a queue hides a usage limit or an earlier error.
std::string lgStatus(const std::optional<protocol::WindowInfo>& w, const std::set<std::string>& asking,
                     const group::LeadMember& member, int64_t nowMs) {
  if (!w) return "gone — its conversation no longer exists";
  if (asking.contains(w->id)) return "waiting for the user (an approval, a question or a plan to confirm)";
  // Tasks held by the group and messages pending in the window are added up: 1 queued and 2
  // pending read as "3 more task(s) queued" during a turn, or "3 task(s) waiting" without one.
  const int64_t queued = member.Queued + static_cast<int64_t>(w->pending.size());
  if (w->state == "running") {
    std::string s = "working";
    // A start later than nowMs would give a negative duration, so it is held at zero.
    if (w->turnStartMs > 0) s += " for " + lgDur(std::chrono::milliseconds(std::max<int64_t>(0, nowMs - w->turnStartMs)));
    if (queued > 0) s += fmt::format(", {} more task(s) queued", queued);
    return s;
  }
  if (queued > 0) {
    std::string s = fmt::format("queued — {} task(s) waiting", queued);
    if (member.Paused || w->state == "error")
      s += "; paused because its last turn failed (the user has to deal with it in its chat)";
    return s;
  }
  // The limit is kept in seconds, while lgClock is given milliseconds, hence the factor of 1000.
  if (w->quotaWaitUntil > 0)
    return "waiting for its usage limit to reset (around " + lgClock(w->quotaWaitUntil * 1000) + ")";
  if (w->bgTasks > 0) return fmt::format("idle, with {} background task(s) still running", w->bgTasks);
  if (w->state == "error" || w->lastTurnEnd == "error") return "error — its last turn failed";
  if (w->lastTurnEnd == "cancelled") return "stopped — its last turn was stopped";
  return "idle";
}

std::string lgHistoryLine(const std::string& callerId, const group::LeadMsg& msg) {
  std::string who = msg.From;
  // Matched by id, since a display name need not be unique; an empty caller id marks nobody.
  if (!callerId.empty() && msg.FromID == callerId) who += " (you)";
  const std::string kind = msg.Kind == "say" ? "says" : msg.Kind;
  std::string head = fmt::format("[{}] {} {} ({})", msg.ID, lgClock(msg.At), who, kind);
  if (!msg.To.empty()) head += " → " + base::join(msg.To, ", ");
  std::string text = lgClip(lgTrim(msg.Text), 1500);
  // The marker is looked for in the clipped text, so the hint depends on what the reader really
  // sees. Only reports get it.
  if (msg.Kind == "report" && text.find("… [cut:") != std::string::npos) text += " (member_peek shows more of its conversation)";
  return head + ": " + lgIndent(text, "    ");
}

std::vector<protocol::Event> lgEvents(Manager& m, Window& w) {
  // During a real turn the stored record is skipped and the window's own history is used. That
  // history is also the fallback when the record turns out empty.
  if (!w.realTurnRunning()) {
    std::vector<protocol::Event> stored;
    if (acpFamily(effectiveEngine(m, w))) {
      // These engines keep no transcript: the chat log is the record, brought up to date first.
      logChatTurn(m, w);
      stored = chatLogTail(m, w).events;
    } else {
      stored = readWindowTranscript(m, w).events;
    }
    if (!stored.empty()) return stored;
  }
  return history(w);
}

// Turns events into peek entries, dropping blank ones and kinds the peek doesn't show. A reply is
// split line by line: "● Read a.txt", a blank line, a fenced block, then "Done" gives one step
// "Read a.txt" and the text "Done".
std::vector<lgEntry> lgEntries(const std::vector<protocol::Event>& events) {
  std::vector<lgEntry> out;
  for (const auto& ev : events) {
    std::string text = lgTrim(ev.text);
    if (text.empty()) continue;
    lgEntry e;
    e.at = ev.ts;
    if (ev.kind == "command") {
      e.kind = "received";
      e.text = std::move(text);
    } else if (ev.kind == "output") {
      e.kind = "reply";
      // A fenced block right after a step is that step's output: the peek shows the step's
      // one-line summary, never what it printed.
      std::vector<std::string> lines;
      // Both flags start afresh for each event, so a block left open swallows the rest of its own
      // event but never reaches the next.
      bool afterStep = false, inOutput = false;
      for (auto line : base::split(text, '\n')) {
        std::string_view t = base::trim_space(line);
        if (inOutput) {
          // Clearing afterStep as well means only the first block after a step is dropped; a
          // second one in a row is kept as reply text.
          if (t.starts_with("```")) inOutput = false, afterStep = false;
          continue;
        }
        if (t.starts_with("● ")) {
          // The bullet takes several bytes in UTF-8, so the length to cut comes from the literal.
          e.steps.push_back(lgTrim(t.substr(std::string_view("● ").size())));
          afterStep = true;
          continue;
        }
        if (afterStep && t.empty()) continue;
        if (afterStep && t.starts_with("```")) {
          inOutput = true;
          continue;
        }
        // Ordinary text ends the step, so a fenced block after it belongs to the reply.
        afterStep = false;
        // The untrimmed line is kept, which preserves indentation inside code blocks.
        lines.emplace_back(line);
      }
      e.text = lgTrim(base::join(lines, "\n"));
    } else if (ev.kind == "status" || ev.kind == "error") {
      e.kind = ev.kind;
      e.text = std::move(text);
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string lgEntryText(const lgEntry& e) {
  const std::string t = e.at > 0 ? lgClock(e.at) + " " : "";
  if (e.kind == "received") return fmt::format("- {}received: {}", t, lgIndent(lgClip(e.text, 600), "    "));
  if (e.kind == "reply") {
    // A reply made up of steps alone has empty text after the split in lgEntries.
    std::string s = e.text.empty() ? fmt::format("- {}steps only", t)
                                   : fmt::format("- {}reply: {}", t, lgIndent(lgClip(e.text, 1200), "    "));
    if (!e.steps.empty()) {
      s += "\n    steps: ";
      size_t from = 0;
      if (e.steps.size() > 15) {
        // Only the last 15 steps are listed: with 20, from is 5, the line opens with "(5 earlier)"
        // and goes on from the sixth.
        from = e.steps.size() - 15;
        s += fmt::format("({} earlier) … ", from);
      }
      for (size_t i = from; i < e.steps.size(); i++) s += (i > from ? " · " : "") + lgClip(e.steps[i], 120);
    }
    return s;
  }
  return fmt::format("- {}{}: {}", t, e.kind, lgClip(e.text, 300));
}

}  // namespace zvt::window
