#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the command row over `m`, which must outlive every session.
void registerTurnRows(window::Manager* m);

}  // namespace zvt::session
