// The account runtime on top of AccountState: which account a window really runs on,
// whether an account is usable, which windows are pinned to it, the sign-in texts of a
// failed turn, and the start-up that hands the Manager its accounts, builder and registry.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/window/core/manager.hpp"

namespace zvt::window {

// Values the account screens use that are the operator's to choose.
struct AccountSettings {
  std::string chatSiteHost = "claude.ai";                    // named in the verification texts
  // Base address of the Node package registry asked for the newest versions; at start-up
  // taken from npm's own npm_config_registry. Empty: versions are not looked up.
  std::string npmRegistry;
  std::map<std::string, std::string> installScripts;  // kind → https address of its script
  bool allowInstallScripts = false;                   // downloaded scripts run only when set
  std::chrono::milliseconds heartbeatEvery{4000};     // install progress ticks
};
AccountSettings& accountSettings();

// The engine name a window's engine setting runs on ("" follows the current account).
std::string resolveEngine(Manager& m, const std::string& setting);
// The alternative when it leaves through the same network path as wanted, else
// "held:" + wanted (registered nowhere, so the turn fails instead of leaking).
std::string fallback(Manager& m, const std::string& wanted, const std::string& alternative);
bool claudeAccountUsable(Manager& m, const std::string& id);
// A kind-suffix name of an account kind that is not registered: a removed account.
bool staleAccountEngine(const Manager& m, const std::string& name);
// kind "-" non-empty suffix, with kind claude, codex or an ACP kind.
bool slotShapedName(const std::string& name);

// Windows whose engine setting names the engine exactly: (idle, running).
std::pair<std::vector<std::string>, std::vector<std::string>> pinnedWindowIDs(Manager& m, const std::string& engine);

bool claudeLoginGone(const std::string& output);
bool claudeNeedsVerification(const std::string& output);
std::string accountShortName(const std::string& locale, const std::string& id);
std::string accountLoginMessage(const std::string& locale, const std::string& id, bool pinned);
std::string accountVerifyMessage(const std::string& locale, const std::string& id, bool pinned);

// Start-up: the accounts of engines.json, the builder of their engines and the registry.
void SetAccountRuntime(Manager& m, std::vector<EngineInstance> instances, EngineBuilder build,
                       std::shared_ptr<EngineRegistry> registry);
// Drops the account's cached sign-in status and marks the desktop app's overview list stale.
void invalidateAccountEmail(Manager& m, const std::string& id);
// Marks the overview's cached account list stale; set by start-up, empty until then.
std::function<void(Manager&)>& overviewAccountsHook();
// The usage refresh's part in account changes; installed by the quota feature, each empty
// (doing nothing) until then.
struct AccountUsageHooks {
  // The new current account's cached usage goes out, then a fresh fetch of it.
  std::function<void(Manager&)> currentChanged;
  std::function<void(Manager&)> refreshEngineUsage;
  // The account name the last engine-usage query reported for the engine of that id; empty
  // when none did.
  std::function<std::string(Manager&, const std::string& id)> cachedEngineAccount;
};
AccountUsageHooks& accountUsageHooks();
// Relinks every account's skills to the shared pool.
void syncEngineSkills(Manager& m);

// The registry view of a Multi.
std::shared_ptr<EngineRegistry> multiRegistry(std::shared_ptr<Multi> multi);

}  // namespace zvt::window
