// The lead tools put together: the table of tool rows (the app's tools, then the group's)
// and the ties between the groups and the MCP grants. A top layer: it may use every feature
// and no library below the program includes it.
#pragma once

#include <vector>

#include "server/window/core/manager.hpp"
#include "server/window/mcp/mcp.hpp"

namespace zvt::window {

// The rows, in the order of the tool list.
std::vector<LeadToolRow> appLeadTools();
std::vector<LeadToolRow> groupLeadTools();

// Fills the table and installs the MCP hooks; once at start-up, after StartGroups.
void InstallLeadTools(Manager& m);

}  // namespace zvt::window
