// Follow-ups: a user's message handed to the engine while the window's own turn runs, the
// engine's reports on each one, and the user's withdraw and send-at-once actions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/window/core/manager.hpp"

namespace zvt::window {

// --- Window operations (ids match whole strings; the first in list order counts) ---
void addFollowUp(Window& w, std::string id, std::string display, std::string prompt);
bool setFollowUpState(Window& w, const std::string& id, const std::string& state);
std::string followUpState(const Window& w, const std::string& id);
std::optional<followUp> takeFollowUp(Window& w, const std::string& id);
// Every "sent" or "queued" follow-up becomes "cancelling"; their ids in list order.
std::vector<std::string> markFollowUpsWithdrawn(Window& w);

// --- Manager operations ---
// The engine's report on a follow-up: queued, started, cancelled, refused, discarded, lost.
void FollowUpState(Manager& m, const std::string& windowId, const std::string& id, const std::string& state);
struct StartedFollowUp {
  followUp fu;
  bool found = false;
  std::string uid;
};
// The engine read the follow-up: it moves into the ledger and the event buffer.
StartedFollowUp followUpStarted(Manager& m, Window& w, const std::string& id);
void CancelFollowUp(Manager& m, const ReplyFn& reply, const std::string& windowId, const std::string& id);
void SendFollowUpNow(Manager& m, const ReplyFn& reply, const std::string& windowId, const std::string& id);

}  // namespace zvt::window
