#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the AI provider rows over `m`, which must outlive every session: listProviders,
// addProvider, updateProvider, removeProvider and testProvider, each in a task of its own.
void registerProviderRows(window::Manager* m);

}  // namespace zvt::session
