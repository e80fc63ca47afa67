#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers quickDir, listProjects, openOnComputer, checkSession and takeoverSession over
// `m`, which must outlive every session.
void registerWorkspaceRows(window::Manager* m);

}  // namespace zvt::session
