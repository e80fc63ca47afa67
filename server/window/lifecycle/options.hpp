// Requests that arrange and configure existing windows: options, title, list order,
// list pins and the text that wraps every message sent to the engine.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "server/window/core/manager.hpp"
#include "server/window/core/services.hpp"
#include "server/window/core/settings.hpp"

namespace zvt::window {

void SetWindowOpts(Manager& m, const std::string& windowId, std::string model, std::string effort,
                   std::string verbosity, std::string permMode);
void RenameWindow(Manager& m, const ReplyFn& reply, const std::string& windowId, const std::string& title);
// Window pins only; groups/ adds the group pins on top of these.
void SetPinned(Manager& m, const std::optional<bool>& pinned, const std::string& windowId);
void AdoptPins(Manager& m, const ReplyFn& reply, const std::vector<std::string>& windowIds,
               const std::string& reqId);
void ReorderWindows(Manager& m, const std::vector<std::string>& order);
void SetWindowWrap(Manager& m, const std::string& windowId, bool override_, std::string prefix,
                   std::string suffix);
// Returns the kept items (at most 64, empty ones dropped, missing ids filled in).
std::vector<protocol::WrapItem> cleanWrapItems(std::vector<protocol::WrapItem> items);
void SetWrapItems(Manager& m, std::vector<protocol::WrapItem> items);

// Gives a folder the agent's project settings file unless it has one; failures are ignored.
void seedClaudeSettings(const Manager& m, const std::string& dir);

}  // namespace zvt::window
