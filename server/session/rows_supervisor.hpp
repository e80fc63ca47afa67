#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the supervisor rows over `m`, which must outlive every session: setSupervisor
// and setWindowSupervise.
void registerSupervisorRows(window::Manager* m);

}  // namespace zvt::session
