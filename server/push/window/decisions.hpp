// What the server pushes to the user's phones through the relay, and when: after a turn,
// and for a question that waits for an answer.
#pragma once

#include <cstdint>
#include <string>

#include "server/executor/executor.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/core/winid.hpp"

namespace zvt::window {

// The client request "registerPush": a malformed token is logged (never itself) and not
// recorded; an empty token unregisters.
void RegisterPush(Manager& m, const std::string& clientId, const std::string& token, bool sandbox,
                  const std::string& locale, const std::string& serverId, bool done, bool approval);

// The push after a window's run loop (or a self-started turn) ended.
void pushAfterTurn(Manager& m, Window& w, bool succeeded, bool failed, int64_t bgTasks, bool supervised,
                   const executor::Result& res);
// The push for a question card; sent only while the ask still waits after the delay.
void pushCard(Manager& m, const std::string& windowId, const std::string& askId, const std::string& askKind);

// Hands both decisions to the turn runner and the approval code of this Manager.
void installPushHooks(Manager& m);

}  // namespace zvt::window
