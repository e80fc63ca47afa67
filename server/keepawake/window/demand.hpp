// What the server's work asks of keep-awake, measured every 5 seconds, and the user's switch.
#pragma once

#include <functional>
#include <string>

#include "server/keepawake/controller.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

// 2 while a group has work, a window replies or a review runs, 1 while only background
// tasks run, else 0.
keepawake::Demand awakeDemand(Manager& m);
// Whether the group chats have work (their manager's busy count above 0); set where both
// are known, since the groups are a feature beside this one.
std::function<bool(Manager&)>& awakeGroupsBusy();
void keepAwakeTick(Manager& m);
// The 5-second task; when the Manager's tasks end it closes the controller.
void StartKeepAwake(Manager& m);
// The client request and the desktop app's operation: saves the switch, answers with the
// config frame and sends it to every client.
void SetKeepAwake(Manager& m, const ReplyFn& reply, const std::string& reqId, bool enabled);
// "ac", "always" or "" (nothing held).
std::string AwakeState(const Manager& m);

}  // namespace zvt::window
