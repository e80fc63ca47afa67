// Settings resolved from the global configuration and a window's own options.
#pragma once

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

}  // namespace zvt::window
