// The long-running server.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "zvt/config.hpp"

namespace zvt::cli {

// Runs the server until it is stopped. A clean stop returns an error carrying ErrCanceled.
base::Status RunDaemon(Config& cfg, const std::vector<std::string>& args);

}  // namespace zvt::cli
