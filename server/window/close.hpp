// Closing a window, optionally moving its conversation files to the trash.
#pragma once

#include <string>

#include "server/window/manager.hpp"

namespace zvt::window {

// The window's chat log beside windows.json, or empty.
std::string chatLogPath(const Manager& m, const std::string& windowId);
// Moves the window's chat log to the trash; a failure is logged and the file stays.
void dropChatLog(Manager& m, const std::string& windowId);

void purgeWindowData(Manager& m, const std::string& dir, const std::string& session, bool lastInFolder);
void CloseWindow(Manager& m, const std::string& windowId, bool purge);

}  // namespace zvt::window
