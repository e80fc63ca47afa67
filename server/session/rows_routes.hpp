#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the rows of the routing table and the single proxy over `m`, which must
// outlive every session: getProxyRoutes, setProxyRoute, saveProxyEntry, removeProxyEntry,
// getProxy and setProxy.
void registerRouteRows(window::Manager* m);

}  // namespace zvt::session
