// Closing a window, optionally moving its conversation files to the trash.
#pragma once

#include <string>

#include "server/window/manager.hpp"

namespace zvt::window {

// The agent's project-store folder name for a working folder: every code point that is
// not an ASCII letter or digit becomes one "-".
std::string escapeProjectDir(const std::string& dir);
// The engine's session file for the session in the folder, or empty when there is none.
// Ids holding "/" or "\" give empty. `home` empty means the user's home folder.
std::string findSessionIn(const std::string& session, const std::string& dir, const std::string& home = "");
// The window's chat log beside windows.json, or empty.
std::string chatLogPath(const Manager& m, const std::string& windowId);

void purgeWindowData(Manager& m, const std::string& dir, const std::string& session, bool lastInFolder);
void CloseWindow(Manager& m, const std::string& windowId, bool purge);

}  // namespace zvt::window
