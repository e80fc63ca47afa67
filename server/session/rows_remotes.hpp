#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the rows of the saved remote hosts and the phone's SSH hosts over `m`, which
// must outlive every session.
void registerRemoteRows(window::Manager* m);

}  // namespace zvt::session
