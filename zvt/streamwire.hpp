// The persistent claude engine's reports (self-started turns, follow-up progress, live
// background tasks) bound to the window Manager. Engines are built before the Manager
// exists, so their callbacks look the Manager up when they fire.
#pragma once

#include <memory>
#include <string>

#include "server/executor/claude_persistent.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::cli {

// Binds the engine's callbacks; accountDir is the account folder the engine runs in.
void bindStreamEngine(executor::StreamClaude& e, const std::string& accountDir);
// The Manager the callbacks reach; nullptr before start-up and from shutdown on, which
// also waits for callbacks under way.
// Rate-limit reports of a Claude engine (one-shot or stream) go to the quota book under
// the account of its config folder; dropped while no Manager is set.
void bindRateLimit(executor::Claude& e, const std::string& accountDir);
void setStreamManager(window::Manager* m);

}  // namespace zvt::cli
