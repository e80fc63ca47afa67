// The network route applied to the claude drivers' processes.
#pragma once

#include "server/executor/claude.hpp"

namespace zvt::executor {

// Resolves the account's route for each process (ApplyClaudeRoute): its environment, its
// proxy-pinning settings and, on a strict route, its confinement.
RouteFunc NetRouteForClaude();

}  // namespace zvt::executor
