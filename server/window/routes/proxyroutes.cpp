// The routing table: every entry with its users and last test, the rules, and each routed
// account's route of the moment with its relay's health; its broadcast after every change,
// and the single proxy of older versions mirrored into config.json.
#include "server/window/routes/proxyroutes.hpp"

#include <algorithm>

#include "base/mutex.hpp"
#include "server/window/accounts/runtime/accounts.hpp"
#include "server/window/accounts/runtime/routebook.hpp"
#include "server/providers/runtime/state.hpp"
#include "server/window/routes/resolve.hpp"
#include "server/window/routes/routetexts.hpp"
#include "server/window/turn/turnhooks.hpp"

namespace zvt::window {

namespace {

int64_t unixMs(std::chrono::system_clock::time_point t) {
  // A time point that was never set goes out as 0, so clients can tell "not yet" from a real time.
  if (t == std::chrono::system_clock::time_point{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

protocol::ProxyRoute wireRule(const routeRec& r) {
  protocol::ProxyRoute out;
  out.mode = r.mode;
  out.proxyId = r.proxyId;
  return out;
}

// Runs of saveLegacyProxy one at a time, so that two broadcasts cannot interleave their
// revision bumps.
struct legacyMirror {
  base::Mutex mu;
};

}  // namespace

// Compares addresses, so kind must point at one of the egress ids themselves; null and anything
// else give "other".
std::string errCode(const base::ErrorId* kind) {
  if (kind == &egress::ErrUnreachable) return "unreachable";
  if (kind == &egress::ErrLoginRejected) return "auth";
  if (kind == &egress::ErrWrongType) return "protocol";
  if (kind == &egress::ErrRefused) return "refused";
  return "other";
}

// Looks for the first of the four kinds that the error matches and leaves the naming to the
// pointer version, so both give the same words.
std::string errCode(const base::Error& err) {
  for (const base::ErrorId* k : {&egress::ErrUnreachable, &egress::ErrLoginRejected, &egress::ErrWrongType,
                                 &egress::ErrRefused})
    if (err.is(*k)) return errCode(k);
  return "other";
}

// The entry older versions get to see: the default's proxy while it is on, otherwise the last one
// it used. Null when that id is empty or, like "lost", has no entry.
const proxyRec* proxyBook::legacyEntryLocked() const {
  return data.find(data.def.mode == "proxy" ? data.def.proxyId : data.legacy);
}

// With live null every rule counts. With a set, an account rule counts only for a live account,
// and a platform rule only when some live account belongs to that platform. The default counts
// either way. Sorting gives clients a stable order, "account:" before "default" before
// "platform:".
std::vector<std::string> proxyBook::usersLocked(const std::string& id, const std::set<std::string>* live) const {
  std::set<std::string> platforms;
  if (live)
    for (const auto& a : *live) platforms.insert(platformOf(a));
  std::vector<std::string> out;
  if (data.def.mode == "proxy" && data.def.proxyId == id) out.push_back("default");
  for (const auto& [p, r] : data.platforms)
    if (r.mode == "proxy" && r.proxyId == id && (!live || platforms.count(p))) out.push_back("platform:" + p);
  for (const auto& [a, r] : data.accounts)
    if (r.mode == "proxy" && r.proxyId == id && (!live || live->count(a))) out.push_back("account:" + a);
  std::sort(out.begin(), out.end());
  return out;
}

namespace routes {

std::vector<std::string> routedIDs(Manager& m) {
  std::vector<std::string> ids;
  // Skips empty ids and repeats and keeps the order of first appearance, since one id can come
  // from more than one source.
  auto add = [&](const std::string& id) {
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  {
    std::lock_guard l(m.accounts.mu);
    const std::string& cur = m.accounts.current;
    // "claude" is left out only when the main account was removed and another account is current.
    // With mainRemoved set and current empty or still "claude" it stays in the list.
    if (!(m.accounts.mainRemoved && !cur.empty() && cur != "claude")) add("claude");
    for (const auto& i : m.accounts.instancesList) add(i.ID);
  }
  for (const char* kind : {"codex", "gemini", "grok", "copilot"})
    if (engineCLIInstalled(kind)) add(kind);
  {
    auto& ps = providerState(m);
    base::MutexLock l(ps.mu);
    for (const auto& p : ps.list) add(p.id);
  }
  return ids;
}

std::set<std::string> liveAccounts(Manager& m, const std::vector<std::string>& ids) {
  std::set<std::string> live(ids.begin(), ids.end());
  std::lock_guard l(m.accounts.mu);
  // An account whose setup is still running counts as live, so that the proxy chosen for it cannot
  // be removed in the meantime.
  for (const auto& [id, p] : m.accounts.pending)
    if (p && !p->finished.load()) live.insert(id);
  return live;
}

protocol::ProxyRoutes proxyRoutes(Manager& m) {
  // Everything down to the ambient proxy is gathered before the book's lock, because these calls
  // take locks of their own, such as accounts.mu and the providers' mu, which are thus not taken
  // while b.mu is held.
  const std::vector<std::string> ids = routedIDs(m);
  const std::set<std::string> live = liveAccounts(m, ids);
  std::string browser;
  if (auto& f = routeBook().loginBrowserName) browser = f();
  std::map<std::string, std::string> overrides;
  for (const auto& id : ids) overrides[id] = netOverride(m, id).first;
  const auto stale = routeStale(m);
  const bool strictHere = strictProbe()();
  const std::string ambient = ambientEnvProxy();

  protocol::ProxyRoutes t;
  auto& b = proxyBookOf(m);
  base::MutexLock l(b.mu);
  t.broken = b.broken;
  t.default_ = wireRule(b.data.def);
  if (t.default_.mode.empty()) t.default_.mode = "off";
  t.strictAvailable = strictHere;
  t.systemProxy = ambient.empty() ? "" : redactProxyText(ambient);
  t.loginBrowser = browser;
  t.platforms.emplace();
  for (const auto& [k, r] : b.data.platforms) (*t.platforms)[k] = wireRule(r);
  t.accounts.emplace();
  for (const auto& [k, r] : b.data.accounts) (*t.accounts)[k] = wireRule(r);
  t.proxies.emplace();
  for (const auto& e : b.data.proxies) {
    protocol::ProxyEntry w;
    w.id = e.id, w.name = e.name, w.scheme = e.scheme, w.host = e.host, w.port = e.port, w.user = e.user;
    // Clients learn only that there is a password; the password itself is not copied into the
    // frame.
    w.hasPass = !e.pass.empty();
    if (e.isNode()) w.node = e.node.Label();
    w.usedBy = b.usersLocked(e.id, &live);
    if (auto it = b.tests.find(e.id); it != b.tests.end()) {
      w.test = it->second.result;
      w.testedAt = it->second.at;
    }
    t.proxies->push_back(std::move(w));
  }
  t.effective.emplace();
  for (const auto& id : ids) {
    routePick p = b.pickLocked(id);
    protocol::ProxyEffective e;
    e.broken = p.err.has_value();
    // A route that cannot be resolved is shown as "proxy" with broken set, and not as direct:
    // traffic for it is held back, and the table should not suggest otherwise.
    e.mode = e.broken ? "proxy" : p.mode;
    e.from = b.broken ? "" : p.scope;
    e.proxyId = p.proxy.id;
    auto s = b.data.strict.find(id);
    // Strict is reported as in force only on a working proxy route. A flag stored for an account
    // that now goes direct stays in the book but shows as false.
    e.strict = s != b.data.strict.end() && s->second && e.mode == "proxy" && !e.broken;
    e.strictOk = b.strictCapable(id) || e.strict;
    if (stale)
      if (auto it = stale->find(id); it != stale->end()) e.stale = it->second;
    if (e.mode == "proxy") e.override = overrides[id];
    // An account without a relay keeps the default health fields, which says nothing about whether
    // its proxy works.
    if (e.mode == "proxy" && !e.broken)
      if (auto r = b.relays.find(id); r != b.relays.end()) {
        egress::RelayStats st = r->second->Stats();
        e.active = st.Live;
        e.lastOk = unixMs(st.LastOK);
        // Without a recorded error the three error fields stay unset, so no error kind appears for
        // a relay that never failed.
        if (st.LastErr != std::chrono::system_clock::time_point{}) {
          e.lastErr = unixMs(st.LastErr);
          e.errKind = errCode(st.ErrKind);
          e.errText = st.ErrText;
        }
      }
    (*t.effective)[id] = std::move(e);
  }
  return t;
}

void GetProxyRoutes(Manager& m, const ReplyFn& reply, const std::string& reqId) {
  protocol::Outbound f;
  f.type = "proxyRoutes";
  f.reqId = reqId;
  f.proxyRoutes = proxyRoutes(m);
  reply(f);
}

std::pair<std::string, bool> legacyProxy(Manager& m) {
  auto& b = proxyBookOf(m);
  base::MutexLock l(b.mu);
  const proxyRec* e = b.legacyEntryLocked();
  if (!e) return {"", false};
  egress::Upstream up = e->hop();
  const bool hasPass = !up.Pass.empty();
  up.Pass.clear();
  std::string url = up.URL();
  if (hasPass) {
    const std::string mask = ":" + std::string(kPassMask) + "@";
    if (!up.User.empty()) {
      if (size_t at = url.find('@'); at != std::string::npos) url.replace(at, 1, mask);
    } else if (size_t sep = url.find("://"); sep != std::string::npos) {
      url.replace(sep, 3, "://" + mask);
    }
  }
  return {url, b.data.def.mode == "proxy"};
}

// Brings config.json up to the book's default in steps: read the book, compare with the last
// mirrored value, raise the revision in the book, then write config.json. The caller must hold
// neither b.mu nor m.mu; both are taken here, one after the other and not nested.
void saveLegacyProxy(Manager& m) {
  auto& mirror = m.slot<legacyMirror>();
  base::MutexLock run(mirror.mu);
  auto& b = proxyBookOf(m);
  std::string url;
  bool enabled, placeholder, broken, unused;
  int64_t rev;
  {
    base::MutexLock l(b.mu);
    std::tie(url, enabled) = b.legacyURLLocked();
    placeholder = b.data.def.mode == "proxy" && b.data.def.proxyId == "lost";
    broken = b.broken;
    unused = b.unusedLocked();
    rev = b.data.rev;
  }
  // With the "lost" placeholder or an unreadable book there is no real address to mirror, and
  // writing an empty one would wipe the older setting from config.json.
  if (placeholder || broken) return;
  {
    base::MutexLock l(m.mu);
    // Nothing to do when address, switch and revision are those last mirrored. Revision 0 means
    // that no mirror was written yet, which is fine only as long as the book is unused.
    if (m.legacyProxy.url == url && m.legacyProxy.enabled == enabled && m.legacyProxy.rev == rev &&
        (rev > 0 || unused))
      return;
  }
  {
    base::MutexLock l(b.mu);
    // The book is saved before config.json. A config.json with a proxyRev but no book files is
    // taken at the next start for a loss and holds all routes, so the revision must not get there
    // first. A failed save takes the step back.
    b.data.rev++;
    if (!b.saveLocked()) {
      b.data.rev--;
      return;
    }
    rev = b.data.rev;
  }
  {
    base::MutexLock l(m.mu);
    m.legacyProxy = {url, enabled, rev};
  }
  // The Manager's save reports a failure and tries again until it is written.
  if (!m.saveAppConfig()) return;
  // Read back from disk, because only a revision really stored there protects the next start.
  // Until then the fingerprint in seen is needed, or the same older setting could be taken over a
  // second time.
  LoadedConfig back = loadConfig(m.configPath);
  if (!back.loaded() || back.cfg.proxyRev == 0) return;
  base::MutexLock l(b.mu);
  if (!b.data.seen.empty()) {
    b.data.seen.clear();
    (void)b.saveLocked();
  }
}

// Must be called without the book's lock, which several of these steps take. Clients get the full
// table first and then the single-proxy frame for those that know only that one; the mirror into
// config.json comes last.
void proxyRoutesBroadcast(Manager& m) {
  sweepRoutes(m);
  writeCurrentAccountNetFile(m);
  protocol::Outbound t;
  t.type = "proxyRoutes";
  t.proxyRoutes = proxyRoutes(m);
  m.broadcast(std::move(t));
  auto [url, on] = legacyProxy(m);
  protocol::Outbound p;
  p.type = "proxy";
  p.proxyUrl = url;
  p.proxyEnabled = on;
  m.broadcast(std::move(p));
  saveLegacyProxy(m);
}

void proxyRoutesChanged(Manager& m, const ReplyFn& reply, const std::string& reqId) {
  routes::proxyRoutesBroadcast(m);
  // The asking client gets the table a second time, with its reqId, so that it can match the
  // answer to its request. Without a reqId the broadcast is the answer.
  if (!reqId.empty()) GetProxyRoutes(m, reply, reqId);
}

// Puts this layer's functions into the tables through which the account and turn code calls them.
// Until this has run, those entries are not set from here.
void installTableHooks() {
  auto& b = routeBook();
  b.proxyErrFrame = [](const std::string& reqId, const base::Error& err) { return routes::proxyErrFrame(reqId, err); };
  b.proxyRoutesBroadcast = [](Manager& m) { routes::proxyRoutesBroadcast(m); };
  b.presetAccountRoute = [](Manager& m, const std::string& account,
                            const RouteChoice& choice) -> std::optional<base::Error> {
    std::optional<protocol::ProxyRoute> route;
    // An empty mode means that no choice was made and goes on as no route, which
    // presetAccountRoute treats as "inherit".
    if (!choice.mode.empty()) {
      route.emplace();
      route->mode = choice.mode;
      route->proxyId = choice.proxyId;
    }
    auto err = routes::presetAccountRoute(m, account, route);
    // The accounts tell an unreadable book by the route layer's own error.
    if (err && err->is(ErrBookUnreadable)) return err->with_id(ErrRouteFileUnreadable);
    return err;
  };
  b.dropRoute = [](Manager& m, const std::string& id) { return routes::dropRoute(m, id); };
  b.dropAccountRoute = [](Manager& m, const std::string& id) { routes::dropAccountRoute(m, id); };
  turnHooks().watchNet = [](Manager& m, const std::string& engine, const std::string& locale) {
    // The returned function shares ownership of the watch, so the watch lives as long as any copy
    // of that function. Its start time is the moment of this call and not that of the first look.
    auto w = std::make_shared<netWatch>(m, engine, locale, std::chrono::system_clock::now());
    return std::function<std::string()>([w] { return w->look(); });
  };
}

}  // namespace routes
}  // namespace zvt::window
