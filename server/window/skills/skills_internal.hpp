// What the skill files share inside this folder.
#pragma once

#include <string>

#include "base/error.hpp"
#include "server/protocol/outbound.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window::skills_internal {

protocol::Outbound skillProgress(const std::string& reqId, const std::string& message, int64_t pct);
// The fresh listing for the scope.
protocol::Outbound skillList(const std::string& reqId, const std::string& dir);
// The scope folder a client named: empty for the user scope, else the folder resolved inside
// the browse root.
base::Result<std::string> scopeDir(const Manager& m, const std::string& dir);
// The skills folder of a scope that skills are written to or removed from. A project's is
// resolved and must lie inside the browse root: a cloned repository may carry .claude or
// .claude/skills as a link to anywhere. Empty when there is none or it lies outside.
std::string writableSkillsBase(const Manager& m, const std::string& scope);
// A new folder only this user may enter in the system's temporary folder.
base::Result<std::string> privateTempDir(const std::string& prefix);
// Removes the folder and everything in it without following links.
void removeTree(const std::string& path);

}  // namespace zvt::window::skills_internal
