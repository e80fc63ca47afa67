#include "server/window/hooks/hooks.hpp"

#include <algorithm>

namespace zvt::window {

namespace {

protocol::Outbound hookListFrame(const Manager& m, const std::string& reqId) {
  protocol::Outbound f;
  f.type = "hookList";
  f.reqId = reqId;
  f.hooks = hookSnapshot(m);  // an empty list leaves the key out
  return f;
}

// Saving may fail silently: the change stays in memory and still reaches the clients.
void saveAndBroadcast(Manager& m) {
  (void)m.saveAppConfig();
  broadcastHooks(m);
}

}  // namespace

std::vector<protocol::HookRule> hookSnapshot(const Manager& m) {
  base::MutexLock l(m.mu);
  return m.hookRules;
}

void broadcastHooks(Manager& m) { m.broadcast(hookListFrame(m, "")); }

void ListHooks(const Manager& m, const ReplyFn& reply, const std::string& reqId) { reply(hookListFrame(m, reqId)); }

void AddHook(Manager& m, const std::optional<protocol::HookRule>& rule) {
  if (!rule || rule->name.empty() || rule->command.empty()) return;
  protocol::HookRule r = *rule;
  if (r.event != "PostToolUse") r.event = "PreToolUse";
  if (r.matcher.empty()) r.matcher = "*";
  {
    base::MutexLock l(m.mu);
    auto it = std::ranges::find(m.hookRules, r.name, &protocol::HookRule::name);
    if (it != m.hookRules.end())
      *it = std::move(r);
    else
      m.hookRules.push_back(std::move(r));
  }
  saveAndBroadcast(m);
}

void RemoveHook(Manager& m, const std::string& name) {
  {
    base::MutexLock l(m.mu);
    std::erase_if(m.hookRules, [&](const protocol::HookRule& r) { return r.name == name; });
  }
  saveAndBroadcast(m);
}

void ToggleHook(Manager& m, const std::string& name, bool on) {
  {
    base::MutexLock l(m.mu);
    auto it = std::ranges::find(m.hookRules, name, &protocol::HookRule::name);
    if (it != m.hookRules.end()) it->enabled = on;
  }
  saveAndBroadcast(m);
}

}  // namespace zvt::window
