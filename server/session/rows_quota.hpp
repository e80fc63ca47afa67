#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the usage and quota rows over `m`, which must outlive every session: usage,
// quotaSwitch, quotaWaitCancel, setAutoSwitch and withdrawQueued.
void registerQuotaRows(window::Manager* m);

}  // namespace zvt::session
