/*
 * Passes route questions about accounts to functions that another layer puts into one shared book,
 * and answers with a default while a function is not set. Most defaults are an empty value or no
 * action; withPickLocked builds its pick from upstreamFor. The book is read without a lock here,
 * so it has to be filled before several threads use it. curlProxyURL stands apart and turns a
 * chosen hop into an address for curl.
 */
#include "server/window/accounts/runtime/routebook.hpp"

#include "base/timer.hpp"
#include "server/egress/relay.hpp"
#include "server/protocol/frames.hpp"

namespace zvt::window {

RouteBook& routeBook() {
  // Built on the first call, so code that fills the book during start-up does not depend on the
  // order of static objects.
  static RouteBook book;
  return book;
}

RoutePick pickOfAny(Manager& m, const std::string& account) {
  auto& b = routeBook();
  return b.pickOfAny ? b.pickOfAny(m, account) : RoutePick{};
}

RouteBook::Upstream upstreamFor(Manager& m, const std::string& id) {
  auto& b = routeBook();
  return b.upstreamFor ? b.upstreamFor(m, id) : RouteBook::Upstream{};
}

void accountJoined(Manager& m, const std::vector<std::string>& ids) {
  if (auto& f = routeBook().accountJoined) f(m, ids);
}
void dropAccountRoute(Manager& m, const std::string& account) {
  if (auto& f = routeBook().dropAccountRoute) f(m, account);
}
void syncAccountKindsLocked(Manager& m) {
  if (auto& f = routeBook().syncAccountKindsLocked) f(m);
}
void writeCurrentAccountDirFile(Manager& m) {
  if (auto& f = routeBook().writeCurrentAccountDirFile) f(m);
}
void closeLoginWindow(Manager& m, const std::string& account) {
  if (auto& f = routeBook().closeLoginWindow) f(m, account);
}

std::optional<base::Error> presetAccountRoute(Manager& m, const std::string& account, const RouteChoice& route) {
  auto& f = routeBook().presetAccountRoute;
  // No value means no error.
  return f ? f(m, account, route) : std::nullopt;
}
std::optional<RouteChoice> accountRule(Manager& m, const std::string& account) {
  auto& f = routeBook().accountRule;
  return f ? f(m, account) : std::nullopt;
}
protocol::Outbound proxyErrFrame(const std::string& reqId, const base::Error& err) {
  if (auto& f = routeBook().proxyErrFrame) return f(reqId, err);
  // The general text leaves out the error itself; only an installed function can report its
  // details.
  return protocol::ErrorK(reqId, "", "这个账号的代理有问题,先到「设置 → 网络 → 代理」改好再登录");
}
void proxyRoutesBroadcast(Manager& m) {
  if (auto& f = routeBook().proxyRoutesBroadcast) f(m);
}
void withPickLocked(Manager& m, const std::string& account, const std::function<void(const RoutePick&)>& fn) {
  // An installed function takes over completely, the call of fn included.
  if (auto& f = routeBook().withPickLocked) return f(m, account, fn);
  RouteBook::Upstream up = upstreamFor(m, account);
  RoutePick pick;
  pick.err = up.err;
  pick.upstream = up.hop;
  // A hop wins over direct. With neither, the mode stays "" and fn has to look at err.
  pick.mode = up.hop ? "proxy" : up.direct ? "direct" : "";
  fn(pick);
}

base::Result<std::string> curlProxyURL(const egress::Upstream& up) {
  if (up.IsNode()) {
    // A node is reached through a relay of its own, with a token, for the one request.
    auto r = egress::NewRelay(false);
    if (!r) return base::Fail(base::Error(ErrNodeNoURL, ErrNodeNoURL.name + std::string(": ") + r.error().message()));
    (*r)->Set(up);
    // The timer's function holds the relay alive after this returns and closes it after
    // kNodeRelayLife, so the address must be used within that time.
    std::shared_ptr<egress::Relay> relay = *r;
    (void)base::after_func(kNodeRelayLife, [relay] { relay->Close(); });
    return relay->URL();
  }
  std::string url = up.URL();
  if (up.Scheme == "socks5" && url.starts_with("socks5://")) url = "socks5h://" + url.substr(9);
  return url;
}

RouteBook::Upstream upstreamForNew(Manager& m, const std::string& id, const RouteChoice& route) {
  auto& b = routeBook();
  return b.upstreamForNew ? b.upstreamForNew(m, id, route) : RouteBook::Upstream{};
}
bool dropRoute(Manager& m, const std::string& id) {
  auto& b = routeBook();
  return b.dropRoute && b.dropRoute(m, id);
}
RouteChoice routeChoiceOf(const std::optional<protocol::ProxyRoute>& route) {
  // A missing route and "inherit" both become the default choice, so callers meet a single form
  // for an account without its own rule.
  if (!route || route->mode == "inherit") return {};
  return {route->mode, route->proxyId};
}

}  // namespace zvt::window
