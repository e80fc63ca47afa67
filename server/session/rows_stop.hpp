#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the stop, interrupt and follow-up rows over `m`, which must outlive every session.
void registerStopRows(window::Manager* m);

}  // namespace zvt::session
