// The engine registry start-up builds: claude and its accounts, the other engines and their
// accounts, and the AI providers.
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "server/executor/acp_registry.hpp"
#include "server/executor/caps.hpp"
#include "server/executor/claude.hpp"
#include "server/executor/claude_persistent.hpp"
#include "server/executor/claude_route.hpp"
#include "server/executor/codex.hpp"
#include "server/executor/multi.hpp"
#include "server/executor/provider_engines.hpp"
#include "server/providers/providers.hpp"
#include "server/window/accounts/state/accountstate.hpp"
#include "zvt/daemon_internal.hpp"
#include "zvt/main.hpp"
#include "zvt/registry.hpp"
#include "zvt/streamwire.hpp"

namespace zvt::cli {

namespace {

// The claude engine of one account.
std::shared_ptr<executor::Executor> build_claude(const Config& c, const std::string& hook_sock,
                                                 const std::string& name, const std::string& bin,
                                                 const std::string& dir, const std::string& token) {
  std::shared_ptr<executor::Claude> e;
  if (c.StreamMode) {
    auto s = std::make_shared<executor::StreamClaude>();
    bindStreamEngine(*s, dir);
    e = s;
  } else {
    e = std::make_shared<executor::Claude>();
  }
  e->Bin = !bin.empty() ? bin : (!c.ClaudeBin.empty() ? c.ClaudeBin : "claude");
  e->PermissionMode = c.PermissionMode;
  e->QuorrelBin = OwnExecutable();
  e->HookSock = hook_sock;
  e->InstanceID = name;
  e->ConfigDir = dir;
  e->OAuthToken = token;
  e->Route = executor::NetRouteForClaude();
  // An AI provider's reports say nothing of a Claude account's quota.
  if (!name.starts_with("provider-")) bindRateLimit(*e, dir);
  return e;
}

}  // namespace

DaemonEngines buildEngines(const Config& cfg, const std::string& hook_sock) {
  if (cfg.StreamMode) {
    base::vlogf("executor: persistent stream-json per window");
  }
  auto multi = std::make_shared<executor::Multi>("claude");
  multi->Register("claude", build_claude(cfg, hook_sock, "claude", cfg.ClaudeBin, "", ""), executor::ClaudeCaps(),
                  "");
  ClaudeBuilder claude_builder = [&cfg, hook_sock](const std::string& name, const std::string& bin,
                                                   const std::string& dir, const std::string& token) {
    return build_claude(cfg, hook_sock, name, bin, dir, token);
  };
  auto accounts = registerClaudeAccounts(*multi, cfg.StatePath, claude_builder);
  // Codex, the opt-in legacy gemini engine and the ACP agents on the search path, then the
  // accounts of those kinds.
  executor::EngineSetup engine_setup;
  engine_setup.codex_setting = cfg.CodexBin;
  engine_setup.gemini_setting = cfg.GeminiBin;
  if (const char* g = std::getenv("KG_ENABLE_GEMINI")) engine_setup.gemini_opt_in = g;
  engine_setup.own_bin = OwnExecutable();
  engine_setup.hook_sock = hook_sock;
  engine_setup.route = executor::NetRouteForEngines();
  executor::RegisterOtherEngines(*multi, engine_setup);
  std::map<std::string, KindBuilder> kind_builders;
  kind_builders["codex"] = {[engine_setup](const window::EngineInstance& a) {
                              return executor::BuildCodex(engine_setup, a.ID, a.Bin, window::ExpandHome(a.AccountDir));
                            },
                            executor::CodexCaps()};
  for (std::string kind : {"gemini", "grok", "copilot"})
    kind_builders[kind] = {[engine_setup, kind](const window::EngineInstance& a) {
                             return executor::BuildACP(engine_setup, kind, a.ID, a.Bin, window::ExpandHome(a.AccountDir));
                           },
                           executor::ACPCaps()};
  registerOtherAccounts(*multi, accounts, kind_builders);

  // AI providers, each a claude engine of its own; names taken already are skipped.
  std::map<std::string, std::shared_ptr<executor::Executor>> provider_engines;
  for (const auto& e : multi->EngineList()) provider_engines[e.name] = nullptr;
  std::map<std::string, executor::Capabilities> provider_caps;
  std::map<std::string, std::string> provider_labels;
  executor::ProviderBuilder provider_builder = [claude_builder](const providers::Instance& p) {
    return executor::newProviderEngine(claude_builder, p);
  };
  auto provider_list =
      executor::registerProviders(cfg.StatePath, provider_builder, provider_engines, provider_caps, provider_labels);
  for (const auto& [name, engine] : provider_engines) {
    if (!engine) continue;
    auto label = provider_labels.find(name);
    multi->Register(name, engine, provider_caps[name], label == provider_labels.end() ? "" : label->second);
  }
  return DaemonEngines{std::move(multi), std::move(claude_builder), std::move(accounts), std::move(engine_setup),
                       std::move(kind_builders), std::move(provider_engines), std::move(provider_caps),
                       std::move(provider_labels), std::move(provider_builder), std::move(provider_list)};
}

}  // namespace zvt::cli
