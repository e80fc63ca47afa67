// What a turn asks of the neighbouring services that are built elsewhere: provider and
// network gates, tool approvals, groups, the work-done report, the supervisor, model
// restore, the per-turn watchers and push notifications. Each hook is empty until its
// owner installs it at start-up (before any client connects); an empty hook does nothing
// and answers the neutral value noted beside it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "server/executor/executor.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

// A failed turn that hit a usage limit: its notice and the text of its turn-end event.
struct QuotaHitOutcome {
  protocol::QuotaNotice notice;
  std::string text;
};

struct TurnHooks {
  // Message intake: true to go on; when false the gate has answered the client. Empty: go on.
  std::function<bool(Manager&, const ReplyFn&, Window&, const std::string& consent)> commandProviderGate;
  // Supervision at intake: arms the window's supervisor as its settings say and appends
  // its instructions to the prompt. Empty: no supervision.
  std::function<void(Manager&, Window&, const std::string& text, const std::string& display, std::string& prompt)>
      superviseIntake;
  // A translated reason that holds the turn back; "" (or empty hook): none.
  std::function<std::string(Manager&, Window&)> providerTurnBlock;
  std::function<std::string(Manager&, const std::string& engine, const std::string& locale)> netBlockText;
  // The translated explanation of a network failure; "" for other errors.
  std::function<std::string(const std::string& locale, const base::Error&)> netErrText;
  // The engine a turn of the window runs on. Empty hook: the window's own engine.
  std::function<std::string(Manager&, Window&)> effectiveEngine;
  // Tool approval for the engine's permission question; true to allow. Empty hook: the
  // tool is refused, since nothing can confirm it.
  std::function<bool(Manager&, const std::string& windowId, const std::string& toolUseId, const std::string& tool,
                     const std::string& input)>
      requestApproval;
  std::function<std::string(Manager&, Window&)> mcpConfigFor;

  // Groups.
  std::function<void(Manager&, const std::string& windowId, const std::string& dispatch)> dispatchStarted;
  std::function<void(Manager&, const std::string& windowId, const std::string& dispatch)> dispatchLost;
  std::function<void(Manager&, const std::string& windowId)> queuePaused;
  std::function<void(Manager&, Window&, const std::string& dispatch, bool ok, bool failed, const std::string& message,
                     const executor::Result&)>
      groupTurnEnded;
  std::function<void(Manager&)> groupsResume;
  // A window that carried a group id was closed.
  std::function<void(Manager&, const std::string& windowId)> groupWindowClosed;
  // A new window took over a member window's conversation; `queued` are the dispatch ids
  // of the group prompts still waiting in the old window.
  std::function<void(Manager&, const std::string& oldId, const std::string& newId,
                     const std::vector<std::string>& queued)>
      groupWindowReplaced;

  // Work-done report.
  std::function<void(Manager&, Window&)> beginWork;
  std::function<std::optional<protocol::WorkTotals>(Manager&, Window&, int bgTasks, bool ok, const executor::Result&)>
      endWorkTurn;

  // The network watch of one running turn: the look the turn makes every 3 s while its
  // engine runs, at the engine's route; it answers the translated network-down line once the
  // route has failed, which ends the watch, else an empty text. Empty: no network watch.
  std::function<std::function<std::string()>(Manager&, const std::string& engine, const std::string& locale)>
      watchNet;

  // Model restore and quota.
  std::function<void(Manager&, Window&)> modelBeforeTurn;
  std::function<void(Manager&, Window&, const executor::Result&)> modelAfterTurn;
  // A quota notice and its turn-end text for a failed Claude turn, or none; `resumed` is
  // set for the carry-on turn after an automatic switch, which never switches again.
  std::function<std::optional<QuotaHitOutcome>(Manager&, Window&, const std::string& engine,
                                               const std::string& message, bool resumed)>
      quotaHitTurn;
  // The provider's explanation after it refused its key, from the engine's error text.
  std::function<std::string(Manager&, const std::string& engine, const std::string& locale, const std::string& error)>
      providerAuthMessage;
  // The error text of a failed turn as it may be logged and shown (a provider's key hidden).
  // Empty hook: unchanged.
  std::function<std::string(Manager&, const std::string& engine, const std::string& error)> turnErrorText;
  // For a turn on `engine`: what every text it sends to clients goes through (the keys the
  // provider may quote back hidden), or empty when the texts go as they are.
  std::function<std::function<std::string(std::string_view)>(Manager&, const std::string& engine)> turnTextMask;
  // After every turn that ran the engine: the engine, whether it ended without an error, and
  // its result (the session it reported, its tokens).
  std::function<void(Manager&, Window&, const std::string& engine, bool ok, const executor::Result&)> turnRecorded;
  // The account's sign-in or verification explanation for a Claude error; "" otherwise.
  std::function<std::string(Manager&, Window&, const std::string& engine, const std::string& error)>
      accountErrorMessage;
  // True when the quota resume took the window over after an account switch.
  std::function<bool(Manager&, const std::shared_ptr<Window>&, const std::string& account)> quotaAutoResume;
  // Windows whose saved quota wait still holds; their queues are left to that wait.
  std::function<std::set<std::string>(Manager&, const std::vector<std::shared_ptr<Window>>&)> resumeQuotaWaits;

  // After the run loop: the supervisor's decision. True only when the agent kept no checklist,
  // so the push after the turn treats it as unsupervised. Empty: false.
  std::function<bool(Manager&, Window&)> superviseAfterTurn;
  // The window's supervisor frame for a client that opens it: (frame, present). Empty: none.
  std::function<std::pair<protocol::Outbound, bool>(Manager&, Window&)> supervisorFrame;
  std::function<void(Manager&, Window&)> maybeStartBgPoll;
  std::function<void(Manager&, Window&, bool ok, bool failed, int64_t bgTasks, bool supervisor,
                     const executor::Result&)>
      pushAfterTurn;
};

// The process's hooks; installed at start-up, read by every turn.
TurnHooks& turnHooks();
// Whether an engine's failure text says that a provider rejected the key.
bool providerAuthFailure(const std::string& text);

}  // namespace zvt::window
