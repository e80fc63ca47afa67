#include "server/executor/caps.hpp"

#include <map>

namespace zvt::executor {

Capabilities ClaudeCaps() {
  Capabilities c;
  c.skills = c.workflows = c.effort = c.mcp = c.resume = c.modelPick = c.costUsd = true;
  c.fork = c.forget = c.forgetTurns = c.editReply = c.skipApproval = c.supGoal = true;
  c.approval = "hook";
  return c;
}

Capabilities ProviderCaps() {
  Capabilities c = ClaudeCaps();
  c.effort = false;
  c.costUsd = false;
  return c;
}

Capabilities CodexCaps() {
  Capabilities c;
  c.effort = c.mcp = c.resume = c.modelPick = c.skipApproval = true;
  c.approval = "rpc";
  return c;
}

Capabilities GeminiCaps() {
  Capabilities c;
  c.resume = c.modelPick = true;
  c.approval = "none";
  return c;
}

Capabilities ACPCaps() {
  Capabilities c;
  c.effort = c.resume = c.modelPick = c.skipApproval = true;
  c.approval = "rpc";
  return c;
}

namespace {

const std::map<std::string_view, ACPSpec>& acpTable() {
  static const std::map<std::string_view, ACPSpec> table{
      {"gemini", {"Gemini", "Antigravity", "agy", {}, "agy"}},
      {"grok", {"Grok", "Grok Build", "grok", {"GROK_DISABLE_AUTOUPDATER=1"}, "grok login"}},
      {"copilot", {"Copilot", "Copilot CLI", "copilot", {"COPILOT_AUTO_UPDATE=false"}, "copilot login"}},
  };
  return table;
}

}  // namespace

const ACPSpec* LookupACP(std::string_view kind) {
  auto& t = acpTable();
  auto it = t.find(kind);
  return it == t.end() ? nullptr : &it->second;
}

bool IsACPKind(std::string_view kind) { return LookupACP(kind) != nullptr; }

}  // namespace zvt::executor
