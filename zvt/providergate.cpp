/*
 * Loads the provider list anew for each question instead of keeping a copy here, and turns it into
 * consent checks by engine name and overview rows with window counts.
 */
#include "zvt/providergate.hpp"

namespace zvt::cli {

window::ProviderCheck providerCheckIn(const std::vector<providers::Instance>& list, const std::string& engine) {
  window::ProviderCheck c;
  c.isProvider = engine.size() > 8 && engine.starts_with("provider-");
  if (!c.isProvider) return {};
  for (const auto& inst : list) {
    if (inst.id != engine) continue;
    auto r = inst.Resolve();
    if (!r) return c;  // a provider whose preset no longer resolves cannot be used
    c.known = true;
    c.consentKey = r->consentKey;
    c.displayName = r->DisplayName(inst.label);
    c.model = r->model;
    return c;
  }
  // isProvider is set but known is not: a provider name that matches no entry stays distinct from
  // an ordinary engine, which gets {}.
  return c;
}

void installProviderLookup(const std::string& statePath) {
  window::setProviderLookup(
      [statePath](const std::string& engine) { return providerCheckIn(providers::Load(statePath), engine); });
}

std::vector<protocol::ProviderInfo> providerInfos(const window::Manager& m, const std::string& statePath) {
  std::map<std::string, int> windows;
  for (const auto& w : m.snapshot()) windows[w.engine]++;
  std::vector<protocol::ProviderInfo> out;
  // An engine without windows reads as 0, since operator[] adds a zero count.
  for (const auto& inst : providers::Load(statePath)) out.push_back(inst.Info(windows[inst.id]));
  return out;
}

}  // namespace zvt::cli
