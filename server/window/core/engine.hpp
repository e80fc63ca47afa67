// The engine registry as the window Manager holds it: the executor package's Executor,
// which the Manager only tests for optional interfaces (the server hands it a Multi).
#pragma once

#include "server/executor/executor.hpp"
#include "server/executor/multi.hpp"

namespace zvt::window {

using Executor = executor::Executor;
using Multi = executor::Multi;

}  // namespace zvt::window
