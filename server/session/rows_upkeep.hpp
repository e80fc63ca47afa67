#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the rows of push registration, keep-awake and port sharing over `m`, which
// must outlive every session: registerPush, unregisterPush, setKeepAwake, sharePort,
// unshare and listShares.
void registerUpkeepRows(window::Manager* m);

}  // namespace zvt::session
