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
// A new folder only this user may enter in the system's temporary folder.
base::Result<std::string> privateTempDir(const std::string& prefix);
// Removes the folder and everything in it without following links.
void removeTree(const std::string& path);

}  // namespace zvt::window::skills_internal
