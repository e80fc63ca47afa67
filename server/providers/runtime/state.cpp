#include "server/providers/runtime/state.hpp"

#include "server/executor/caps.hpp"
#include "server/providers/sessions.hpp"

namespace zvt::window {

ProviderState& providerState(const Manager& m) { return m.slot<ProviderState>(); }

void SetProviderRuntime(Manager& m, std::vector<providers::Instance> list, ProviderBuilder build,
                        std::shared_ptr<EngineRegistry> registry) {
  auto& st = providerState(m);
  base::MutexLock l(st.mu);
  st.list = std::move(list);
  st.build = std::move(build);
  st.registry = std::move(registry);
}

std::vector<providers::Instance> providerList(const Manager& m) {
  auto& st = providerState(m);
  base::MutexLock l(st.mu);
  return st.list;
}

ProviderCheck checkProvider(const Manager& m, const std::string& engine) {
  if (!providers::isProviderEngine(engine)) return {};
  ProviderCheck c;
  c.isProvider = true;
  std::optional<providers::Instance> inst;
  {
    auto& st = providerState(m);
    base::MutexLock l(st.mu);
    for (const auto& p : st.list)
      if (p.id == engine) inst = p;
  }
  if (!inst) return c;
  auto r = inst->Resolve();
  if (!r) return c;  // a provider whose preset no longer resolves cannot be used
  c.known = true;
  c.consentKey = r->consentKey;
  c.displayName = r->DisplayName(inst->label);
  c.model = r->model;
  return c;
}

std::map<std::string, int> providerWindowCounts(const Manager& m) {
  std::map<std::string, int> out;
  base::MutexLock l(m.mu);
  for (const auto& [id, w] : m.windows) {
    base::MutexLock wl(w->mu);
    if (providers::isProviderEngine(w->engine)) ++out[w->engine];
  }
  return out;
}

std::vector<protocol::ProviderInfo> providerInfos(const Manager& m) {
  auto list = providerList(m);
  auto counts = providerWindowCounts(m);
  std::vector<protocol::ProviderInfo> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back(p.Info(counts[p.id]));
  return out;
}

std::vector<protocol::EngineInfo> providerEngines(const Manager& m) {
  auto list = providerList(m);
  auto* multi = dynamic_cast<const Multi*>(m.exec.get());
  std::vector<protocol::EngineInfo> out;
  for (const auto& p : list) {
    // An instance whose engine never got built stays listed but runs nowhere.
    if (multi && !multi->Enabled(p.id)) continue;
    auto r = p.Resolve();
    if (!r) continue;
    protocol::Capabilities caps = multi ? multi->CapabilitiesFor(p.id) : executor::ProviderCaps();
    caps.skillArchive = true;
    protocol::ProviderBrief b;
    b.preset = p.preset;
    b.consentKey = r->consentKey;
    b.nameZh = std::string(r->preset->nameZh);
    b.nameEn = std::string(r->preset->nameEn);
    b.company = std::string(r->preset->company);
    b.region = std::string(r->preset->region);
    b.websiteUrl = std::string(r->preset->websiteUrl);
    b.privacyUrl = std::string(r->preset->privacyUrl);
    b.baseUrl = r->baseUrl;
    b.aggregator = r->preset->aggregator;
    // Built whole: g++ 12 at -O2 took a label assigned afterwards for unset (a false warning).
    protocol::EngineInfo e{.name = p.id,
                           .label = p.label,
                           .caps = caps,
                           .models = r->models,
                           .modelsAt = 0,
                           .provider = std::move(b),
                           .disclose = std::nullopt};
    out.push_back(std::move(e));
  }
  return out;
}

std::set<std::string> referencedProviderIDs(const Manager& m) {
  std::set<std::string> out = m.slot<providers::ProviderSessions>().engineIDs();
  base::MutexLock l(m.mu);
  for (const auto& [id, w] : m.windows) {
    base::MutexLock wl(w->mu);
    if (providers::isProviderEngine(w->engine)) out.insert(w->engine);
  }
  return out;
}

}  // namespace zvt::window
