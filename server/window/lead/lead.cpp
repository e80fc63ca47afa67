#include "server/window/lead/lead.hpp"

#include "server/group/window/host.hpp"
#include "server/window/lead/app.hpp"

namespace zvt::window {

// The app's rows (app_table.cpp); the group's rows are in group_ops.cpp.
std::vector<LeadToolRow> appLeadTools() { return appToolRows(); }

void InstallLeadTools(Manager& m) {
  std::vector<LeadToolRow> rows = appLeadTools();
  const std::vector<LeadToolRow> group = groupLeadTools();
  const bool groupTools = !group.empty();
  rows.insert(rows.end(), group.begin(), group.end());
  SetLeadTools(m, std::move(rows));
  SetLeadLookup(m, [&m](const std::string& windowId) -> std::tuple<std::string, std::string, bool> {
    group::Manager* g = groupManager(m);
    if (!g) return {"", "", false};
    return g->LeadToolsOn(windowId);
  });
  // The lead's context says it has lead tools only when the group's own tools are there.
  SetLeadToolsReachable(m, [&m, groupTools](const std::string& windowId) {
    return groupTools && leadToolsReady(m, windowId);
  });
  InstallMCP(m);
}

}  // namespace zvt::window
