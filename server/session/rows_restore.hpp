#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the model-restore rows over `m`, which must outlive every session:
// restoreModel, setAutoRestoreModel and setAutoRestoreTarget.
void registerRestoreRows(window::Manager* m);

}  // namespace zvt::session
