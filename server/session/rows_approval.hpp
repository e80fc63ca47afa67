#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers permissionResponse and setApproval over `m`, which must outlive every session.
void registerApprovalRows(window::Manager* m);

}  // namespace zvt::session
