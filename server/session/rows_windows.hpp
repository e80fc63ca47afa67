#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the window rows over `m`, which must outlive every session: newWindow,
// openWindow, closeWindow, setWindowOpts, renameWindow, setPinned, adoptPins,
// reorderWindows, setWindowWrap, setWrapItems, setWindowEngine and refreshModels.
void registerWindowRows(window::Manager* m);

}  // namespace zvt::session
