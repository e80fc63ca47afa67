#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the rows of a window's dev process over `m`, which must outlive every session:
// runProcess and stopProcess.
void registerDevToolRows(window::Manager* m);

}  // namespace zvt::session
