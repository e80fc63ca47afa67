// The user's MCP catalogue, what the claude agent already knows (discovery), keeping the
// claude agent's user configuration in step, and the per-turn MCP configuration.
#include "server/window/mcp/mcp.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/workers.hpp"
#include "server/executor/helper.hpp"
#include "server/window/approval/approval.hpp"
#include "server/window/lifecycle/engineswitch.hpp"
#include "server/window/turn/turnhooks.hpp"

namespace zvt::window {

namespace {

using protocol::MCPServerInfo;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kDiscoverEvery = std::chrono::seconds(30);
// `claude mcp list` checks every server's health; one that hangs must not hold discovery.
constexpr auto kClaudeLimit = std::chrono::seconds(60);

// What the last discovery found; the catalogue itself is the Manager's `mcpServers`.
struct discoveryState {
  std::mutex mu;
  std::vector<MCPServerInfo> found;
  std::optional<SteadyClock::time_point> at;  // none before the first and after a forced refresh
  bool running = false;
};
discoveryState& discoveryOf(Manager& m) { return m.slot<discoveryState>(); }

// The table of one engine's entries (name → entry JSON).
std::map<std::string, std::string> mcpServersFor(Manager& m, const std::string& engine) {
  std::vector<MCPServerInfo> catalogue;
  {
    base::MutexLock l(m.mu);
    catalogue = m.mcpServers;
  }
  std::vector<std::string> known;
  if (engineFamily(engine) == "claude") {
    auto& d = discoveryOf(m);
    std::lock_guard l(d.mu);
    for (const auto& s : d.found) known.push_back(s.name);
  }
  std::map<std::string, std::string> table;
  for (const auto& s : catalogue) {
    if (!s.enabled || std::ranges::find(known, s.name) != known.end()) continue;
    table[s.name] = mcpEntryJSON(s);
  }
  return table;
}

std::string failureText(const base::Result<base::ProcessOutput>& r) {
  if (!r) return r.error().message();
  if (r->status.signal) return "signal: " + std::to_string(r->status.signal);
  return "exit status " + std::to_string(r->status.code);
}

// `claude mcp <args>` for the main Claude account, through its route, at most 60 s.
struct claudeRun {
  bool built = false;
  std::string buildErr;
  bool ok = false;
  std::string err, output;
};
claudeRun claudeMCP(Manager& m, std::vector<std::string> args, std::string_view input = {}) {
  claudeRun out;
  args.insert(args.begin(), "mcp");
  auto h = executor::helperCmd("claude", "", "claude", std::move(args));
  if (!h) {
    out.buildErr = h.error().message();
    return out;
  }
  out.built = true;
  auto [ctx, cancel] = m.tasksContext().with_timeout(kClaudeLimit);
  auto r = h->run(ctx, input);
  cancel();
  if (r) out.output = r->out + r->err;
  out.ok = r && r->status.ok();
  if (!out.ok) out.err = failureText(r);
  return out;
}

void removeMCPFromClaude(Manager& m, const std::string& name) {
  auto r = claudeMCP(m, {"remove", "-s", "user", "--", name});
  if (!r.built) return base::logf("mcp: remove {} from claude config skipped: {}", base::quote(name), r.buildErr);
  if (!r.ok)
    base::logf("mcp: remove {} from claude config: {}: {}", base::quote(name), r.err, base::trim_space(r.output));
}

// The entry goes on standard input: env and headers may hold keys, and a command line is
// readable by every user of the computer.
void writeMCPToClaude(Manager& m, const MCPServerInfo& s) {
  auto entry = mcpServerJSON(s);
  if (!entry) return;
  (void)claudeMCP(m, {"remove", "-s", "user", "--", s.name});
  auto r = claudeMCP(m, {"add-json", "-s", "user", "--", s.name, "-"}, *entry);
  if (!r.built) return base::logf("mcp: write {} to claude config skipped: {}", base::quote(s.name), r.buildErr);
  if (!r.ok)
    base::logf("mcp: write {} to claude config failed: {}: {}", base::quote(s.name), r.err,
               base::trim_space(r.output));
}

std::vector<MCPServerInfo> discoverMCP(Manager& m) {
  auto r = claudeMCP(m, {"list"});
  if (!r.built) return {};
  if (!r.ok) {
    base::logf("mcp discover: claude mcp list failed (ignored): {}", r.err);
    return {};
  }
  return parseMCPList(r.output);
}

protocol::Outbound listFrame(Manager& m, const std::string& reqId) {
  protocol::Outbound f;
  f.type = "mcpList";
  f.reqId = reqId;
  f.mcps = mcpSnapshot(m);
  return f;
}

void broadcastMCP(Manager& m) { m.broadcast(listFrame(m, "")); }

// After a change: save, then sync the claude agent in a task of its own.
void changed(Manager& m, std::function<void(Manager&)> sync) {
  (void)m.saveAppConfig();
  if (sync) {
    m.runDetached([&m, sync = std::move(sync)] {
      sync(m);
      forceRefreshDiscovered(m);
    });
  }
  broadcastMCP(m);
}

}  // namespace

std::vector<MCPServerInfo> mcpSnapshot(Manager& m) {
  std::vector<MCPServerInfo> out;
  {
    base::MutexLock l(m.mu);
    out = m.mcpServers;
  }
  std::vector<std::string> names;
  for (const auto& s : out) names.push_back(s.name);
  auto& d = discoveryOf(m);
  std::lock_guard l(d.mu);
  for (const auto& s : d.found)
    if (std::ranges::find(names, s.name) == names.end()) out.push_back(s);
  return out;
}

std::vector<MCPServerInfo> mcpDiscovered(Manager& m) {
  auto& d = discoveryOf(m);
  std::lock_guard l(d.mu);
  return d.found;
}

void refreshDiscoveredAsync(Manager& m) {
  auto& d = discoveryOf(m);
  {
    std::lock_guard l(d.mu);
    if (d.running || (d.at && SteadyClock::now() - *d.at < kDiscoverEvery)) return;
    d.running = true;
  }
  m.runDetached([&m] {
    auto found = discoverMCP(m);
    auto& d = discoveryOf(m);
    {
      std::lock_guard l(d.mu);
      d.found = std::move(found);
      d.at = SteadyClock::now();
      d.running = false;
    }
    broadcastMCP(m);
  });
}

void forceRefreshDiscovered(Manager& m) {
  {
    auto& d = discoveryOf(m);
    std::lock_guard l(d.mu);
    d.at.reset();
  }
  refreshDiscoveredAsync(m);
}

void ListMCP(Manager& m, const ReplyFn& reply, const std::string& reqId) {
  reply(listFrame(m, reqId));
  refreshDiscoveredAsync(m);
}

void AddMCP(Manager& m, const std::optional<MCPServerInfo>& server) {
  // The name goes into `claude mcp`'s argv, where a NUL would cut "a\0b" to another server's "a".
  if (!server || server->name.empty() || !base::c_safe(server->name)) return;
  MCPServerInfo s = *server;
  if (s.transport != "http") s.transport = "stdio";
  {
    base::MutexLock l(m.mu);
    auto it = std::ranges::find(m.mcpServers, s.name, &MCPServerInfo::name);
    if (it != m.mcpServers.end()) *it = s;
    else m.mcpServers.push_back(s);
  }
  changed(m, [s](Manager& m) {
    if (s.enabled) writeMCPToClaude(m, s);
    else removeMCPFromClaude(m, s.name);
  });
}

void RemoveMCP(Manager& m, const std::string& name) {
  if (!base::c_safe(name)) return;
  {
    base::MutexLock l(m.mu);
    std::erase_if(m.mcpServers, [&](const MCPServerInfo& s) { return s.name == name; });
  }
  // Also for a name only the claude agent knows: a discovered server is removed this way.
  changed(m, [name](Manager& m) { removeMCPFromClaude(m, name); });
}

void ToggleMCP(Manager& m, const std::string& name, bool enabled) {
  if (!base::c_safe(name)) return;
  std::optional<MCPServerInfo> copy;
  {
    base::MutexLock l(m.mu);
    auto it = std::ranges::find(m.mcpServers, name, &MCPServerInfo::name);
    if (it != m.mcpServers.end()) {
      it->enabled = enabled;
      copy = *it;
    }
  }
  std::function<void(Manager&)> sync;
  if (copy) {
    sync = [s = *copy](Manager& m) {
      if (s.enabled) writeMCPToClaude(m, s);
      else removeMCPFromClaude(m, s.name);
    };
  }
  changed(m, std::move(sync));
}

std::string mcpConfigFor(Manager& m, Window& w) {
  const std::string engine = effectiveEngine(m, w);
  // Asked first: the grant's lock and the group manager's are never taken inside another.
  auto lead = leadServer(m, w, engine);
  auto table = mcpServersFor(m, engine);
  if (lead) table["orvane"] = *lead;
  if (table.empty()) return "";
  std::string out;
  base::JsonWriter j(out);
  j.begin_object();
  j.key("mcpServers");
  j.begin_object();
  for (const auto& [name, entry] : table) {
    j.key(name);
    j.raw(entry);
  }
  j.end_object();
  j.end_object();
  return out;
}

void InstallMCP(Manager& m) {
  turnHooks().mcpConfigFor = [](Manager& m, Window& w) { return mcpConfigFor(m, w); };
  setLeadToolAutoAllow(m, [&m](const std::string& windowId, const std::string& tool) {
    return leadToolAutoAllow(m, windowId, tool);
  });
  refreshDiscoveredAsync(m);
}

}  // namespace zvt::window
