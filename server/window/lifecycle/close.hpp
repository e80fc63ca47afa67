// Closing a window, optionally moving its conversation files to the trash.
#pragma once

#include <string>

#include "server/window/core/manager.hpp"

namespace zvt::window {

void purgeWindowData(Manager& m, const std::string& dir, const std::string& session, bool lastInFolder);
void CloseWindow(Manager& m, const std::string& windowId, bool purge);

}  // namespace zvt::window
