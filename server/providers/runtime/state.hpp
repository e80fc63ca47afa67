// The configured AI providers as the Manager keeps them in memory: the instance list of
// providers.json, how an instance becomes an engine, the registry they are entered in, and
// the look-ups other parts of the server make (is this engine a provider, does it still
// exist, its consent key and model; the rows clients are shown).
//
// Lock order: the providers lock (ProviderState::mu) nests the provider-session record's
// lock, the Manager's main lock, the route book and the engine registry, one at a time; it
// is never taken under the main lock.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/providers/providers.hpp"
#include "server/window/accounts/state/accountstate.hpp"
#include "server/providers/sessions.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

using ProviderBuilder = std::function<BuiltEngine(const providers::Instance&)>;

struct ProviderState {
  mutable base::Mutex mu;
  // Replaced whole on every change, so a copy taken under the lock stays valid.
  std::vector<providers::Instance> list GUARDED_BY(mu);
  ProviderBuilder build GUARDED_BY(mu);
  std::shared_ptr<EngineRegistry> registry GUARDED_BY(mu);
};
ProviderState& providerState(const Manager& m);

// Start-up: every loaded instance (skipped ones too), the builder and the registry.
void SetProviderRuntime(Manager& m, std::vector<providers::Instance> list, ProviderBuilder build,
                        std::shared_ptr<EngineRegistry> registry);

// A copy of the instance list.
std::vector<providers::Instance> providerList(const Manager& m);

// What the provider list says of an engine name.
struct ProviderCheck {
  bool isProvider = false;  // the name is a provider engine
  bool known = false;       // a configured provider has that id and resolves
  std::string consentKey, displayName, model;
};
ProviderCheck checkProvider(const Manager& m, const std::string& engine);

// Provider engine name → number of windows on it.
std::map<std::string, int> providerWindowCounts(const Manager& m);
std::vector<protocol::ProviderInfo> providerInfos(const Manager& m);
// The provider engines' rows of the device information.
std::vector<protocol::EngineInfo> providerEngines(const Manager& m);
// Provider ids a window or a remembered session still names.
std::set<std::string> referencedProviderIDs(const Manager& m);

}  // namespace zvt::window
