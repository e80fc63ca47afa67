#pragma once

#include "server/window/manager.hpp"

namespace zvt::session {

// Registers setWindowOpts, renameWindow, setPinned, adoptPins, reorderWindows,
// setWindowWrap and setWrapItems over `m`, which must outlive every session.
void registerWindowRows(window::Manager* m);

}  // namespace zvt::session
