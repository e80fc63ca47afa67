// Settings resolved from the global configuration and a window's own options.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/window/core/manager.hpp"

namespace zvt::window {

// The prefixes of the items that are on (non-empty ones) joined with "\n"; the suffixes likewise.
std::pair<std::string, std::string> joinWrapItems(const std::vector<protocol::WrapItem>& items);
std::pair<std::string, std::string> globalWrap(const Manager& m);
// The window's own pair when it overrides the global wrap.
std::pair<std::string, std::string> effectiveWrap(const Manager& m, const Window& w);
// The prompt inside the window's effective wrap, a blank line between each part.
std::string wrappedPrompt(const Manager& m, const Window& w, std::string prompt);

// What the settings ask of model restore, which is built above this layer; installed at
// start-up. Empty: no restore targets (`Manager::restoreTargets` answers an empty list).
struct RestoreHooks {
  std::function<std::vector<protocol::RestoreTarget>(const Manager&)> targets;
};
RestoreHooks& restoreHooks();

}  // namespace zvt::window
