// What the accounts ask of the network-route book. The route book installs these when it
// is built; until then every account has no route: picks answer the empty rule, and the
// calls that change routes or their files do nothing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "server/egress/upstream.hpp"
#include "server/protocol/outbound.hpp"

namespace zvt::window {

class Manager;

// The rule that applies to an account.
struct RoutePick {
  std::string mode{};  // "proxy", "direct", "off" or "" (no route)
  // The proxy hop (scheme, host, port, user, password, node) of a proxy route; two picks
  // with equal hops leave the same way.
  std::optional<egress::Upstream> upstream{};
  std::optional<base::Error> err{};
  bool strict = false;
};

// A route chosen for a sign-in: mode "proxy" with a proxy id, "direct", or both empty
// for "inherit".
struct RouteChoice {
  std::string mode, proxyId;
  bool operator==(const RouteChoice&) const = default;
};

struct RouteBook {
  std::function<RoutePick(Manager&, const std::string& account)> pickOfAny;
  // The id's proxy hop (none without one), direct and explicit flags, or the book's error.
  struct Upstream {
    std::optional<egress::Upstream> hop;
    bool direct = false, explicit_ = false;
    std::optional<base::Error> err;
  };
  std::function<Upstream(Manager&, const std::string& id)> upstreamFor;
  std::function<void(Manager&, const std::vector<std::string>& ids)> accountJoined;
  std::function<void(Manager&, const std::string& account)> dropAccountRoute;
  // With the accounts lock held: only stores a fresh id → kind table.
  std::function<void(Manager&)> syncAccountKindsLocked;
  std::function<void(Manager&)> writeCurrentAccountDirFile;
  // The account's isolated login browser window.
  std::function<void(Manager&, const std::string& account)> closeLoginWindow;
  // Records a new account's chosen route as its rule; an error refuses it.
  std::function<std::optional<base::Error>(Manager&, const std::string& account, const RouteChoice& route)>
      presetAccountRoute;
  // The account's own rule, none when the book keeps none for it.
  std::function<std::optional<RouteChoice>(Manager&, const std::string& account)> accountRule;
  // The error frame with the book's message for a route-setting error.
  std::function<protocol::Outbound(const std::string& reqId, const base::Error& err)> proxyErrFrame;
  std::function<void(Manager&)> proxyRoutesBroadcast;
  // Calls fn with the account's pick while the book's lock is held, so that what fn enters
  // (a login window) is re-pointed by every later route change.
  std::function<void(Manager&, const std::string& account, const std::function<void(const RoutePick&)>& fn)>
      withPickLocked;
  // What providers ask besides: the route an id not made yet would get with the chosen
  // route, and dropping an id's rule (true when it had one).
  std::function<Upstream(Manager&, const std::string& id, const RouteChoice& route)> upstreamForNew;
  std::function<bool(Manager&, const std::string& id)> dropRoute;
  // The name of the browser isolated login windows would use; "" when none is installed.
  std::function<std::string()> loginBrowserName;

  // Installed by the login windows, called by the book under its lock after every route
  // change: re-points each open window's relay at hopOf(account), closing a window that
  // gets none.
  using HopOf = std::function<std::optional<egress::Upstream>(const std::string& account)>;
  std::function<void(Manager&, const HopOf& hopOf)> applyLoginWindows;
};

// The proxy settings file cannot be read.
inline constexpr base::ErrorId ErrRouteFileUnreadable{"the proxy settings file cannot be read"};

// The process's route-book hooks; installed at start-up before any client connects.
RouteBook& routeBook();

RoutePick pickOfAny(Manager& m, const std::string& account);
RouteBook::Upstream upstreamFor(Manager& m, const std::string& id);
void accountJoined(Manager& m, const std::vector<std::string>& ids);
void dropAccountRoute(Manager& m, const std::string& account);
void syncAccountKindsLocked(Manager& m);
void writeCurrentAccountDirFile(Manager& m);
void closeLoginWindow(Manager& m, const std::string& account);
std::optional<base::Error> presetAccountRoute(Manager& m, const std::string& account, const RouteChoice& route);
std::optional<RouteChoice> accountRule(Manager& m, const std::string& account);
protocol::Outbound proxyErrFrame(const std::string& reqId, const base::Error& err);
void proxyRoutesBroadcast(Manager& m);
// Without a book: the pick made of upstreamFor.
void withPickLocked(Manager& m, const std::string& account, const std::function<void(const RoutePick&)>& fn);
RouteBook::Upstream upstreamForNew(Manager& m, const std::string& id, const RouteChoice& route);
bool dropRoute(Manager& m, const std::string& id);
// The proxy address libcurl is given for a hop: its URL with the credentials, socks5h://
// for SOCKS so that the proxy resolves the names. A node is reached through a loopback
// relay of its own that lives kNodeRelayLife; ErrNodeNoURL when it cannot start.
inline constexpr base::ErrorId ErrNodeNoURL{"the local relay for the proxy node could not start"};
inline constexpr std::chrono::minutes kNodeRelayLife{2};
base::Result<std::string> curlProxyURL(const egress::Upstream& up);

// A client's route choice as the book takes it: none and "inherit" are the empty choice.
RouteChoice routeChoiceOf(const std::optional<protocol::ProxyRoute>& route);

}  // namespace zvt::window
