#include "zvt/registry.hpp"

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/executor/caps.hpp"
#include "server/window/accounts/state/accountstate.hpp"
#include "server/window/accounts/switching.hpp"

namespace zvt::cli {

std::vector<window::EngineInstance> registerClaudeAccounts(executor::Multi& m, const std::string& storePath,
                                                           const ClaudeBuilder& build) {
  // A file that does not read as a list is kept for the user, not replaced by the next save.
  (void)window::setAsideBadEngineStore(storePath);
  auto accounts = window::LoadEngineInstances(storePath);
  const std::string home = base::home_dir();
  const std::string pool = home.empty() ? std::string() : base::path_join(home, ".claude/projects");
  for (const auto& a : accounts) {
    if (a.ID.empty() || a.ID == "claude") {
      if (!a.Token.empty()) {
        base::vlogf("claude main account: authenticating via token (keychain bypassed)");
        m.Register("claude", build("claude", "", "", a.Token), executor::ClaudeCaps(), a.Label);
      } else if (!a.Label.empty()) {
        // Same executor again: only the label changes.
        m.Register("claude", build("claude", "", "", ""), executor::ClaudeCaps(), a.Label);
      }
      continue;
    }
    if (m.Enabled(a.ID)) {
      base::logf("engine {}: duplicate id in engines.json, skipped", a.ID);
      continue;
    }
    if (!a.Kind.empty() && a.Kind != "claude") continue;  // the last pass
    const std::string dir = window::ExpandHome(a.AccountDir);
    const bool share = !a.ShareMemory.has_value() || *a.ShareMemory;
    if (share && !dir.empty() && !pool.empty()) {
      if (auto st = window::EnsureSharedMemory(dir, pool); !st)
        base::logf("engine {}: shared-memory symlink skipped: {}", a.ID, st.error().message());
    }
    if (a.Token.empty() && !dir.empty() && !window::HasClaudeCredentials(dir)) {
      base::logf("engine {}: {} not logged in yet — hidden until login", a.ID, dir);
      continue;
    }
    m.Register(a.ID, build(a.ID, a.Bin, dir, a.Token), executor::ClaudeCaps(), a.Label);
    base::vlogf("engine: {} enabled (claude account {})", a.ID, base::quote(dir));
  }
  return accounts;
}

void registerOtherAccounts(executor::Multi& m, const std::vector<window::EngineInstance>& accounts,
                           const std::map<std::string, KindBuilder>& builders) {
  for (const auto& a : accounts) {
    if (a.ID.empty() || a.Kind.empty() || a.Kind == "claude" || m.Enabled(a.ID)) continue;
    auto it = builders.find(a.Kind);
    if (it == builders.end()) {
      base::logf("engine {}: kind {} is not supported — skipped", a.ID, base::quote(a.Kind));
      continue;
    }
    auto exec = it->second.build(a);
    if (!exec) continue;
    // A Codex slot shares the main account's conversations through its sessions link.
    if (const std::string dir = window::ExpandHome(a.AccountDir); a.Kind == "codex" && !dir.empty())
      if (auto st = window::EnsureCodexSharedSessions(dir, window::CanonicalCodexSessions()); !st)
        base::logf("codex {}: shared sessions link: {}", a.ID, st.error().message());
    m.Register(a.ID, exec, it->second.caps, a.Label);
    base::vlogf("engine: {} enabled ({} account)", a.ID, a.Kind);
  }
}

}  // namespace zvt::cli
