#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the account rows over `m`, which must outlive every session: listAiAccounts,
// setCurrentAccount, accountRemove, accountLogout, installEngine and checkEngineUpdate.
void registerAccountRows(window::Manager* m);

}  // namespace zvt::session
