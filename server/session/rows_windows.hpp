#pragma once

#include "server/window/core/manager.hpp"
#include "server/window/lifecycle/create.hpp"

namespace zvt::session {

// Registers the window rows over `m`, which must outlive every session: newWindow,
// openWindow, closeWindow, setWindowOpts, renameWindow, setPinned, adoptPins,
// reorderWindows, setWindowWrap, setWrapItems, setWindowEngine and refreshModels.
void registerWindowRows(window::Manager* m);

// What a client's request needs to create a window over `m`: the browse-root check, the
// cached model lists, quick folders and the engines enabled on this computer.
window::CreateDeps createDepsOf(window::Manager* m);

}  // namespace zvt::session
