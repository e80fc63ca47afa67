// Putting a window back on its own model (or the platform's restore target) after a safety
// fallback: by writing the model to the live engine process, by changing the window's
// setting for the next process, or, once writing has not taken, by closing the process.
// Also the user's restore settings and the model choices offered for them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "server/i18n/args.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/core/window.hpp"

namespace zvt::window {

inline constexpr std::chrono::seconds kModelRestoreEvery{30};

// Restores the window's active move when the moment is right; true when it was restored.
bool tryRestore(Manager& m, Window& w, bool atTurnEnd, bool manual);
// Writes the model to the live process (or the setting, with none) and announces it.
bool restoreModel(Manager& m, Window& w, const std::string& reason);
// Closes the window's process so the next turn starts on the model; waits for background tasks.
bool restartForModel(Manager& m, Window& w);
void broadcastWindowsIfIdle(Manager& m, Window& w);

// Around every turn: prime the scan before it; after it verify the last restore, note the
// moves found and restore when due.
void modelBeforeTurn(Manager& m, Window& w);
void modelAfterTurn(Manager& m, Window& w, const std::string& reported);
// One check of every window: moves in running turns are noticed, due restores are done.
void modelRestoreTick(Manager& m);
// The periodic check, until ctx (or the Manager) ends; the first comes one period after start.
void StartModelRestore(Manager& m, const base::Context& ctx, std::chrono::milliseconds every = kModelRestoreEvery);

// Client requests.
void RestoreModel(Manager& m, const ReplyFn& reply, const std::string& windowId);
void SetAutoRestoreModel(Manager& m, const ReplyFn& reply, const std::string& reqId, bool enabled);
void SetAutoRestoreTarget(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& platform,
                          std::string model);

struct RestoreProblem {
  std::string key;
  i18n::Args args;
};
// Why the model cannot be the platform's restore target; none when it can (empty clears).
std::optional<RestoreProblem> restoreTargetProblem(Manager& m, const std::string& platform, const std::string& model);

// The restore settings rows for clients; an empty claude list warms up at most once a minute.
std::vector<protocol::RestoreTarget> restoreTargets(const Manager& m);
// Whether an engine of that platform is registered.
bool hasPlatform(const Manager& m, const std::string& platform);
// Once a restore written to a live process did not take, restores close the process instead.
bool fbNoSetModel(const Manager& m);

}  // namespace zvt::window
