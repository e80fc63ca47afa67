// The tool-permission governor: reads a project's .claude/settings.local.json before
// the user is asked about a tool call, seeds it for new folders and stores
// always-allow answers in it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zvt::window {

struct GateDecision {
  std::string decision;  // "allow", "confirm" or "ask"
  std::string warning;   // set with "confirm"
};

// What the gate needs from the turn runner and the Manager.
struct GateInputs {
  std::string dir;  // the window's folder; empty when the window is gone
  // Tools that never need approval.
  std::function<bool(const std::string& tool)> neverAsk;
  // The Bash deny matcher: the first deny rule that matches the command, or empty.
  std::function<std::string(const std::vector<std::string>& deny, const std::string& command)> bashDeny;
  // The window's in-memory always-allow set.
  std::function<bool(const std::string& tool)> alwaysAllowed;
};

// toolInput is the tool call's input as JSON text.
GateDecision governorGate(const GateInputs& in, const std::string& tool, const std::string& toolInput);
// "deny", "allow" or empty, from the project file in dir.
std::string projectToolPermission(const std::string& dir, const std::string& tool);
bool permRuleMatches(const std::string& rule, const std::string& tool);
void persistAllowRule(const std::string& dir, const std::string& rule);
void seedProjectPermissions(const std::string& dir);

}  // namespace zvt::window
