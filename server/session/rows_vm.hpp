#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the built-in virtual machine's requests over `m`, which must outlive every session.
void registerVMRows(window::Manager* m);

}  // namespace zvt::session
