#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the rows of past engine sessions and older history pages over `m`, which must
// outlive every session.
void registerSessionRows(window::Manager* m);

}  // namespace zvt::session
