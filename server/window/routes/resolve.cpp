#include "server/window/routes/resolve.hpp"

#include <set>

#include "base/log.hpp"
#include "server/executor/caps.hpp"
#include "server/executor/strict.hpp"
#include "server/providers/runtime/state.hpp"
#include "server/window/accounts/runtime/routebook.hpp"
#include "server/window/routes/routetexts.hpp"

namespace zvt::window {

namespace {

bool mainKind(std::string_view kind) {
  return kind == "claude" || kind == "codex" || executor::IsACPKind(kind);
}

routePick refused(const base::ErrorId& id) {
  routePick p;
  p.err = base::Error(id, id.name);
  return p;
}

executor::NetRoute refusal(base::Error err) {
  executor::NetRoute r;
  r.Mode = "proxy";
  r.Err = std::move(err);
  return r;
}
executor::NetRoute refusal(const base::ErrorId& id) { return refusal(base::Error(id, id.name)); }

const base::ErrorId& unknownFor(std::string_view account) {
  return account.starts_with("held:") ? ErrHeldAccountUnavailable : ErrAccountUnknown;
}

}  // namespace

// ---- the book's side ----

routePick proxyBook::pickThroughLocked(const std::string& account, const std::string& platform) const {
  if (broken) return refused(ErrProxyBookBroken);
  struct level {
    const routeRec* rule;
    const char* scope;
  };
  auto ruleOf = [](const std::map<std::string, routeRec>& rules, const std::string& key) -> const routeRec* {
    auto it = rules.find(key);
    return it == rules.end() ? nullptr : &it->second;
  };
  const level levels[] = {{ruleOf(data.accounts, account), "account"},
                          {ruleOf(data.platforms, platform), "platform"},
                          {&data.def, "default"}};
  for (const auto& lv : levels) {
    if (!lv.rule) continue;
    const std::string& mode = lv.rule->mode;
    const bool isDefault = std::string_view(lv.scope) == "default";
    if (mode == "direct" && !isDefault) {
      routePick p;
      p.mode = "direct", p.scope = lv.scope;
      return p;
    }
    if (mode != "proxy") continue;
    routePick p;
    p.mode = "proxy", p.scope = lv.scope;
    if (const proxyRec* e = data.find(lv.rule->proxyId)) p.proxy = *e;
    else p.err = base::Error(ErrProxyGone, ErrProxyGone.name);
    return p;
  }
  routePick p;
  p.mode = "off", p.scope = "default";
  return p;
}

routePick proxyBook::pickLocked(const std::string& account) const {
  const std::string id = account.empty() ? "claude" : account;
  return pickThroughLocked(id, platformOf(id));
}

base::Result<std::shared_ptr<egress::Relay>> proxyBook::relayLocked(const std::string& account,
                                                                    const proxyRec& entry) {
  auto it = relays.find(account);
  if (it == relays.end()) {
    // The Gemini engine cannot send proxy credentials; its relay takes only this user's sockets.
    auto made = egress::NewRelay(platformOf(account) == "gemini");
    if (!made) {
      base::logf("local relay for {} could not start: {}", account, made.error().message());
      return base::Fail(ErrRelayStart, ErrRelayStart.name);
    }
    it = relays.emplace(account, *made).first;
  }
  it->second->Set(entry.hop());
  using_[account] = entry.id;
  return it->second;
}

void proxyBook::applyLocked() {
  executor::RouteEpoch.fetch_add(1);
  for (auto& [account, relay] : relays) {
    routePick p = pickLocked(account);
    if (p.err) {
      relay->Set(std::nullopt);
    } else if (p.mode == "proxy") {
      relay->Set(p.proxy.hop());
      using_[account] = p.proxy.id;
    } else {
      // Processes started on the proxy keep it until the sweep retires them; never direct.
      auto u = using_.find(account);
      const proxyRec* kept = u == using_.end() ? nullptr : data.find(u->second);
      relay->Set(kept ? std::optional<egress::Upstream>(kept->hop()) : std::nullopt);
    }
  }
  if (auto& f = routeBook().applyLoginWindows) {
    f(m_, [this](const std::string& account) NO_THREAD_SAFETY_ANALYSIS -> std::optional<egress::Upstream> {
      routePick p = pickLocked(account);
      if (p.err || p.mode != "proxy") return std::nullopt;
      return p.proxy.hop();
    });
  }
}

namespace routes {

// ---- kinds and recognition ----

void syncAccountKindsLocked(Manager& m) {
  std::map<std::string, std::string> kinds;
  for (const auto& i : m.accounts.instancesList) {
    const std::string kind = i.Kind.empty() ? "claude" : i.Kind;
    if (mainKind(kind)) kinds[i.ID] = kind;
  }
  proxyBookOf(m).setKinds(std::move(kinds));
}

void syncAccountKinds(Manager& m) {
  std::lock_guard l(m.accounts.mu);
  routes::syncAccountKindsLocked(m);
}

bool netKnown(Manager& m, const std::string& account) {
  if (account == "-default" || mainKind(account)) return true;
  if (account.starts_with("held:")) return false;
  {
    std::lock_guard l(m.accounts.mu);
    if (auto it = m.accounts.joining.find(account); it != m.accounts.joining.end() && it->second >= 1) return true;
    if (m.accounts.pending.count(account)) return true;
    for (const auto& i : m.accounts.instancesList)
      if (i.ID == account) return true;
  }
  {
    auto& ps = providerState(m);
    base::MutexLock l(ps.mu);
    for (const auto& p : ps.list)
      if (p.id == account) return true;
  }
  auto& b = proxyBookOf(m);
  base::MutexLock l(b.mu);
  return b.unusedLocked();
}

routePick pick(Manager& m, std::string account) {
  if (account.empty()) account = "claude";
  if (!netKnown(m, account)) return refused(unknownFor(account));
  auto& b = proxyBookOf(m);
  base::MutexLock l(b.mu);
  return b.pickLocked(account);
}

std::pair<routePick, bool> pickOfAny(Manager& m, const std::string& account) {
  const bool registered = account == "claude" || m.accounts.isRegistered(account);
  auto& b = proxyBookOf(m);
  base::MutexLock l(b.mu);
  if (!registered) {
    auto it = b.data.preset.find(account);
    if (it != b.data.preset.end() && it->second) return {b.pickThroughLocked("", "claude"), false};
  }
  auto s = b.data.strict.find(account);
  return {b.pickThroughLocked(account, "claude"), s != b.data.strict.end() && s->second};
}

void accountJoined(Manager& m, const std::vector<std::string>& ids) {
  auto& b = proxyBookOf(m);
  base::MutexLock l(b.mu);
  const size_t before = b.data.preset.size();
  for (const auto& id : ids) b.data.preset.erase(id);
  if (b.data.preset.size() != before && !b.broken) (void)b.saveLocked();
}

bool freshSlot(Manager& m, const std::string& account) {
  const size_t dash = account.find('-');
  if (dash == std::string::npos) return false;
  if (!mainKind(std::string_view(account).substr(0, dash))) return false;
  return !m.accounts.isRegistered(account);
}

// ---- the route ----

executor::NetRoute netRoute(Manager& m, std::string account) {
  if (account.empty()) account = "claude";
  for (int i = 0; i < 3; ++i) {
    if (!netKnown(m, account)) return refusal(unknownFor(account));
    auto [route, again] = netRouteOnce(m, account);
    if (again) continue;
    if (!netKnown(m, account)) return refusal(ErrAccountUnknown);
    return route;
  }
  return refusal(ErrRelayStart);
}

std::pair<executor::NetRoute, bool> netRouteOnce(Manager& m, const std::string& account) {
  auto& b = proxyBookOf(m);
  auto strictOn = [&]() REQUIRES(b.mu) {
    auto it = b.data.strict.find(account);
    return it != b.data.strict.end() && it->second;
  };
  bool strictWanted;
  {
    base::MutexLock l(b.mu);
    strictWanted = strictOn() && b.strictCapable(account);
  }
  std::set<int> proxyPorts;
  std::vector<int> service;
  portSurvey survey;
  if (strictWanted) {
    // Surveys take other locks and run programs: never under the book's lock.
    if (auto& f = localProxyPortsHook()) proxyPorts = f();
    service = localServicePorts(m, account);
    auto& look = lookAroundHook();
    auto got = look ? look() : base::Result<portSurvey>(base::Fail(ErrNoSurvey, ErrNoSurvey.name));
    if (!got) {
      base::logf("strict mode: {} - holding {}", got.error().message(), account);
      return {refusal(executor::ErrStrictUnavailable), false};
    }
    survey = std::move(*got);
  }

  base::MutexLock l(b.mu);
  if ((strictOn() && b.strictCapable(account)) != strictWanted) return {executor::NetRoute{}, true};
  routePick p = b.pickLocked(account);
  if (p.err) return {refusal(*p.err), false};
  const std::string platform = b.platformOf(account);
  const bool confinable = platform != "codex" && !executor::IsACPKind(platform);
  if (strictOn() && !strictWanted && confinable && p.mode == "proxy")
    return {refusal(executor::ErrStrictUnavailable), false};

  executor::NetRoute r;
  if (p.mode == "proxy") {
    auto relay = b.relayLocked(account, p.proxy);
    if (!relay) return {refusal(relay.error()), false};
    r.Mode = "proxy";
    r.ProxyURL = (*relay)->URL();
    r.Explicit = p.scope != "default";
    r.EnvFile = b.envFileLocked(account, r.ProxyURL);
    r.Ambient = b.ambientLocked();
    if (strictWanted) {
      std::vector<int> allowed = strictPorts((*relay)->Port(), service, proxyPorts, survey.carriers);
      r.Strict = executor::StrictProfile(allowed, b.stateDirLocked(), survey.sockets);
      auto set = std::make_shared<std::set<int>>(allowed.begin(), allowed.end());
      (*relay)->SetLocal([set](int port) { return set->count(port) != 0; });
    } else {
      (*relay)->SetLocal(nullptr);
    }
    return {r, false};
  }
  if (p.mode == "direct") {
    r.Mode = "direct";
    r.Explicit = true;
    r.Ambient = b.ambientLocked();
  }
  return {r, false};
}

}  // namespace routes

}  // namespace zvt::window
