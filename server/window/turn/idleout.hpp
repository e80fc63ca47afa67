// Turns that the persistent engine starts by itself: held after a user stop or while the
// window waits for quota, otherwise mirrored as running and, at their end, recorded,
// counted and shown through one history frame. Also the engine's live background-task
// report, which feeds the stop hold and the work-done re-check.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/executor/executor.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/turn/turnhooks.hpp"

namespace zvt::window {

// What a self-started turn asks of the quota book; empty until its owner installs them.
struct IdleHooks {
  // The window waits for its account's quota (and the wait still holds).
  std::function<bool(Manager&, Window&)> quotaWaitHolds;
  // Sets the hold flag for the quota hold; false when already holding.
  std::function<bool(Manager&, Window&)> beginQuotaHold;
  // Interrupts a turn held for quota and closes the process when that fails.
  std::function<void(Manager&, const std::shared_ptr<Window>&)> holdQuotaTurn;
  std::function<void(Manager&, Window&)> flushQuotaAlerts;
};
IdleHooks& idleHooks();

void IdleTurnStart(Manager& m, const std::string& windowId);
void IdleTurnDoneOn(Manager& m, const std::string& accountDir, const std::string& windowId, const executor::Result& r);
void idleTurnDone(Manager& m, const std::string& accountId, const std::string& windowId, const executor::Result& r);
// The quota notice and its text for a failed turn of a Claude account; none otherwise.
std::optional<QuotaHitOutcome> idleQuotaHit(Manager& m, Window& w, const std::string& accountId,
                                            const executor::Result& r);

// "claude" for an empty folder, the id of the Claude account kept in that folder, else "".
std::string accountIDForDir(const Manager& m, const std::string& dir);
bool isClaudeAccountID(const std::string& id);

// The engine's live background-task list for a window.
void BgTasksChanged(Manager& m, const std::string& windowId, const std::vector<protocol::BgTask>& list);

}  // namespace zvt::window
