#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers importProxyNodes over `m`, which must outlive every session. It fetches
// subscriptions, so it runs on a task of its own.
void registerProxyImportRows(window::Manager* m);

}  // namespace zvt::session
