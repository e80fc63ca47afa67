// MCP for the agents: the user's catalogue of MCP servers (config.json, synced into the
// claude agent's user configuration), the per-turn MCP configuration, and the lead grants
// that let a group lead's `zvt mcp-lead` bridge reach the lead tools over ctl.sock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "server/protocol/records.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

// ---- the catalogue ----

void ListMCP(Manager& m, const ReplyFn& reply, const std::string& reqId);
void AddMCP(Manager& m, const std::optional<protocol::MCPServerInfo>& server);
void RemoveMCP(Manager& m, const std::string& name);
void ToggleMCP(Manager& m, const std::string& name, bool enabled);
// The catalogue, then the discovered servers whose names it does not hold.
std::vector<protocol::MCPServerInfo> mcpSnapshot(Manager& m);
// The servers the last discovery found, whatever the catalogue holds.
std::vector<protocol::MCPServerInfo> mcpDiscovered(Manager& m);
// The per-turn configuration `{"mcpServers":{...}}`, keys sorted; "" when there is nothing.
std::string mcpConfigFor(Manager& m, Window& w);
// Starts a discovery when none runs and the last one ended 30 s ago or more; forced: at once.
void refreshDiscoveredAsync(Manager& m);
void forceRefreshDiscovered(Manager& m);

// The servers `claude mcp list` printed, in its order.
std::vector<protocol::MCPServerInfo> parseMCPList(std::string_view out);
std::string normalizeMCPStatus(std::string_view status);
// The entry `claude mcp add-json` reads; not usable (nullopt) without a command or address.
std::optional<std::string> mcpServerJSON(const protocol::MCPServerInfo& s);
// The entry as a turn's configuration holds it (keys sorted; an empty command or address kept).
std::string mcpEntryJSON(const protocol::MCPServerInfo& s);
// codex, gemini, grok or copilot when the name is one or begins with it and "-"; else claude.
std::string engineFamily(std::string_view engine);

// ---- lead grants and dispatch ----

// The context of one lead tool call.
struct LeadCall {
  Manager* m = nullptr;
  std::string windowID, groupID, memberID, locale;
};
// One row of the lead tool table.
struct LeadToolRow {
  std::string Name, Desc, Schema;
  std::function<base::Result<std::string>(const LeadCall&, const std::string& args)> Run;
};

// The table, filled once at start-up and only read afterwards.
void SetLeadTools(Manager& m, std::vector<LeadToolRow> rows);
size_t leadToolCount(Manager& m);
// Whether a window is its group's lead with lead tools on: (group id, member id, yes).
using LeadLookup = std::function<std::tuple<std::string, std::string, bool>(const std::string& windowId)>;
void SetLeadLookup(Manager& m, LeadLookup lookup);
// The server's own executable and ctl.sock; without them no window gets lead tools.
void SetLeadMCP(Manager& m, const std::string& bin, const std::string& ctl);

struct LeadReplyText {
  std::string text;
  bool isError = false;
};
// The control socket's two lead lines.
LeadReplyText LeadTool(Manager& m, const std::string& token, const std::string& tool, const std::string& args);
base::Result<std::string> LeadToolList(Manager& m, const std::string& token);

// The lead server entry "orvane" of a window's configuration, or none (the grant revoked).
std::optional<std::string> leadServer(Manager& m, Window& w, const std::string& engine);
bool leadToolAutoAllow(Manager& m, const std::string& windowId, const std::string& tool);
// The window exists, both paths are set and its engine can take lead tools.
bool leadToolsReady(Manager& m, const std::string& windowId);
// A claude or codex engine whose account is not confined by strict mode.
bool leadEngineReady(Manager& m, const std::string& engine);
bool netStrictOn(Manager& m, const std::string& engine);
bool leadMCPZh(std::string_view locale);

// The turn runner's and the approval gate's hooks, and the first discovery; at start-up.
void InstallMCP(Manager& m);

}  // namespace zvt::window
