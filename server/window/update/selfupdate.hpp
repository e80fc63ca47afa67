// Starting the program's own update command in the background, and the client's request
// for an update.
#pragma once

#include <atomic>
#include <string>

#include "base/error.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

// Where the update command is and where its log goes; set once by start-up.
void setSelfUpdatePaths(std::string executable, std::string stateDir);
// The self-update log: "zvt-selfupdate.log" in the state folder (private, never a shared
// temporary folder); empty before setSelfUpdatePaths.
std::string selfUpdateLog();
// Raised when a client asks an app-managed server to update; the control socket reports it
// and its update-ack lowers it.
std::atomic<bool>& updateRequested();

// Starts `<executable> update` in a process group of its own, its output in the log (opened
// without following a link, mode 0600, truncated), and reaps it when it ends.
base::Status spawnDetachedUpdate(const std::string& executable);
base::Status SpawnSelfUpdate();

// Tells every client that the server is updating itself to `version`.
void AnnounceAutoUpdate(Manager& m, const std::string& version);
// The client request "updateServer": exactly one frame through reply.
void UpdateServer(Manager& m, const ReplyFn& reply, const std::string& reqId);

}  // namespace zvt::window
