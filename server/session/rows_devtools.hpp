#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the rows of a window's dev process of the user's tool hooks and of checklist edits over `m`, which
// must outlive every session: runProcess, stopProcess, hookList, hookAdd, hookRemove, hookToggle
// and editChecklist.
void registerDevToolRows(window::Manager* m);

}  // namespace zvt::session
