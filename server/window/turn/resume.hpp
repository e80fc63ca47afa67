// Resuming the queues saved in windows.json once the server has its Manager and engines:
// each idle window starts its front message as a new turn, unless that message was the one
// in flight at shutdown and the engine's own transcript shows it had already received it.
#pragma once

#include <string>

#include "server/window/core/manager.hpp"

namespace zvt::window {

// Returns at once; runs at most once per Manager.
void ResumeRestoredQueue(Manager& m);
void drainRestoredPending(Manager& m);
bool transcriptEndsWithCommand(Manager& m, Window& w, const std::string& text);

}  // namespace zvt::window
