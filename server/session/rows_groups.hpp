#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the group and member rows over `m`, which must outlive every session.
void registerGroupRows(window::Manager* m);

}  // namespace zvt::session
