#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the compaction-threshold, forget and memory-library rows over `m`, which must outlive every session.
void registerMemoryRows(window::Manager* m);

}  // namespace zvt::session
