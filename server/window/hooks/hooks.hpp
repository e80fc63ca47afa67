// The user's own tool hooks: global rules, saved in config.json, that the agent runs
// before or after its tool uses. Every change reaches every client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/window/core/manager.hpp"

namespace zvt::window {

// Adds the rule, or replaces the one with its name where it stands. A missing rule or one
// without a name or command is dropped without a reply.
void AddHook(Manager& m, const std::optional<protocol::HookRule>& rule);
void RemoveHook(Manager& m, const std::string& name);
void ToggleHook(Manager& m, const std::string& name, bool on);
void ListHooks(const Manager& m, const ReplyFn& reply, const std::string& reqId);

std::vector<protocol::HookRule> hookSnapshot(const Manager& m);
void broadcastHooks(Manager& m);

}  // namespace zvt::window
