#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the client's updateServer row over `m`, which must outlive every session.
void registerUpdateRows(window::Manager* m);

}  // namespace zvt::session
