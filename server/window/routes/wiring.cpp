// Start-up: the book is read with the Manager, the engines ask it for their routes, and
// the accounts' hooks are answered from it.
#include <filesystem>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/egress/xray.hpp"
#include "server/window/accounts/runtime/routebook.hpp"
#include "server/window/routes/proxyroutes.hpp"
#include "server/window/routes/resolve.hpp"
#include "server/window/routes/routetexts.hpp"
#include "server/window/routes/survey.hpp"

namespace zvt::window {

namespace {

// Ends the resolver's use of a Manager that is going: routes asked after it are refused.
struct resolverCell {
  std::shared_ptr<std::atomic<Manager*>> cell = std::make_shared<std::atomic<Manager*>>(nullptr);
  ~resolverCell() { cell->store(nullptr); }
};

inline constexpr base::ErrorId ErrServerStopping{"the server is stopping"};

RoutePick toRoutePick(const routePick& p, bool strict) {
  RoutePick out;
  out.mode = p.mode;
  if (!p.err && p.mode == "proxy") out.upstream = p.proxy.hop();
  out.err = p.err;
  out.strict = strict;
  return out;
}

RouteBook::Upstream toUpstream(const routes::upstreamChoice& c) {
  RouteBook::Upstream u;
  u.hop = c.up;
  u.direct = c.direct;
  u.explicit_ = c.explicit_;
  u.err = c.err;
  return u;
}

}  // namespace

namespace routes {

void loadBook(Manager& m, const LoadedConfig& loaded) {
  const legacyProxySetting legacy =
      loaded.how == ConfigLoad::kFailed && loaded.raw
          ? legacySettingOf(m.configPath, false, loaded.cfg, std::string_view(*loaded.raw))
          : legacySettingOf(m.configPath, loaded.loaded(), loaded.cfg);
  proxyBookOf(m).load(proxiesPath(m.configPath), legacy);
}

base::Result<base::Environ> netEnviron(Manager& m, const std::string& account) {
  executor::NetRoute r = netRoute(m, account);
  if (r.Err) return base::Fail(*r.Err);
  return r.environ();
}

base::Result<std::string> defaultProxyURL(Manager& m) {
  auto up = ZVT_TRY(defaultUpstream(m));
  if (!up) return std::string();
  if (up->IsNode()) {
    executor::NetRoute r = netRoute(m, "-default");
    if (r.Err) return base::Fail(*r.Err);
    return r.ProxyURL;
  }
  return up->URL();
}

namespace {
class failingTransport final : public egress::HttpTransport {
 public:
  explicit failingTransport(base::Error err) : err_(std::move(err)) {}
  base::Result<std::unique_ptr<egress::HttpResponse>> RoundTrip(const base::Context&, egress::HttpRequest&) override {
    return base::Fail(err_);
  }
  void CloseIdle() override {}

 private:
  base::Error err_;
};
}  // namespace

std::shared_ptr<egress::HttpTransport> failTransport(base::Error err) {
  return std::make_shared<failingTransport>(std::move(err));
}

std::shared_ptr<egress::HttpTransport> daemonTransport(const std::optional<egress::Upstream>& up) {
  egress::HttpTransportOptions o;
  o.tls_timeout = std::chrono::seconds(15);
  return egress::make_http_transport(up, o);
}

std::shared_ptr<egress::HttpTransport> nodeFetchTransport(Manager& m) {
  auto up = defaultUpstream(m);
  if (!up) return failTransport(up.error());
  // The node core cannot fetch itself through a node.
  if (*up && (*up)->IsNode()) return daemonTransport(std::nullopt);
  return daemonTransport(*up);
}

void UseNetRoutes(Manager& m) {
  // Strict routes ask this computer which of its ports carry traffic out.
  lookAroundHook() = [] { return lookAround(); };
  localProxyPortsHook() = [] { return localProxyPorts(); };
  auto cell = m.slot<resolverCell>().cell;
  cell->store(&m);
  // The server's own tools (git, installs) resolve "-default" through the same resolver.
  executor::SetNetResolver([cell](const std::string& account) {
    Manager* mp = cell->load();
    if (!mp) {
      executor::NetRoute r;
      r.Mode = "proxy";
      r.Err = base::Error(ErrServerStopping, ErrServerStopping.name);
      return r;
    }
    return netRoute(*mp, account);
  });

  // The node runtime lives in the state folder beside proxies.json.
  // The terminal's strict profile follows the ports of the moment.
  if (!m.configPath.empty())
    m.startTask([mp = &m](const base::Context& tasks) { refreshTerminalRules(*mp, tasks, std::chrono::seconds(60)); });

  auto& b = proxyBookOf(m);
  std::string bookPath;
  {
    base::MutexLock l(b.mu);
    bookPath = b.path;
  }
  const std::string home = bookPath.empty() ? std::string() : std::filesystem::path(bookPath).parent_path().string();
  if (home.empty()) return;
  egress::SetNodeHome(home);
  egress::SetNodeFetch([cell]() -> std::shared_ptr<egress::HttpTransport> {
    Manager* mp = cell->load();
    if (!mp) return failTransport(base::Error(ErrServerStopping, ErrServerStopping.name));
    return nodeFetchTransport(*mp);
  });
  // The cores end with the server's base context (or with the Manager, which stops nothing).
  m.startTask([base = m.baseCtx](const base::Context& tasks) {
    auto [either, cancel] = tasks.with_cancel();
    auto cb = base.on_done(cancel);
    either.wait();
    if (base.done()) egress::StopNodes();
    cancel();
  });
  bool uses;
  {
    base::MutexLock l(b.mu);
    uses = b.usesNodesLocked();
  }
  if (uses) egress::PrefetchNodes();
}

}  // namespace routes

void installBookHooks() {
  proxyBookLoader() = [](Manager& m, const LoadedConfig& loaded) { routes::loadBook(m, loaded); };
  proxyMirrorAtStart() = [](Manager& m) { routes::saveLegacyProxy(m); };
  auto& b = routeBook();
  b.pickOfAny = [](Manager& m, const std::string& account) {
    auto [p, strict] = routes::pickOfAny(m, account);
    return toRoutePick(p, strict);
  };
  b.upstreamFor = [](Manager& m, const std::string& id) { return toUpstream(routes::upstreamFor(m, id)); };
  b.upstreamForNew = [](Manager& m, const std::string& platform, const RouteChoice& choice) {
    std::optional<protocol::ProxyRoute> route;
    if (!choice.mode.empty()) {
      route.emplace();
      route->mode = choice.mode;
      route->proxyId = choice.proxyId;
    }
    return toUpstream(routes::upstreamForNew(m, platform, route));
  };
  b.accountJoined = [](Manager& m, const std::vector<std::string>& ids) { routes::accountJoined(m, ids); };
  b.writeCurrentAccountDirFile = [](Manager& m) { routes::writeCurrentAccountDirFile(m); };
  b.syncAccountKindsLocked = [](Manager& m) { routes::syncAccountKindsLocked(m); };
  b.withPickLocked = [](Manager& m, const std::string& account, const std::function<void(const RoutePick&)>& fn) {
    auto& book = proxyBookOf(m);
    base::MutexLock l(book.mu);
    fn(toRoutePick(book.pickLocked(account), false));
  };
  routes::installTableHooks();
  b.accountRule = [](Manager& m, const std::string& account) -> std::optional<RouteChoice> {
    auto& book = proxyBookOf(m);
    base::MutexLock l(book.mu);
    auto it = book.data.accounts.find(account);
    if (it == book.data.accounts.end()) return std::nullopt;
    if (it->second.mode == "inherit") return RouteChoice{};
    return RouteChoice{it->second.mode, it->second.proxyId};
  };
}

}  // namespace zvt::window
