// The isolated login window: for an account on a proxy route, the pending sign-in address
// opens in a browser with a throw-away profile whose only way out is a loopback relay of
// its own, pointed at the account's proxy.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "server/egress/upstream.hpp"
#include "server/window/accounts/runtime/routebook.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

// The loopback proxy relay a window's browser talks to.
class LoginRelay {
 public:
  virtual ~LoginRelay() = default;
  virtual int port() const = 0;
  // Later connections go through the upstream (none refuses them).
  virtual void Set(const std::optional<egress::Upstream>& upstream) = 0;
  virtual void Close() = 0;
};
// Makes a relay that needs no credentials (it takes only this user's own connections).
std::function<base::Result<std::shared_ptr<LoginRelay>>()>& loginRelayMaker();

struct LoginBrowser {
  std::string name, path;
};
// The candidates on the search path, in order of preference.
std::vector<LoginBrowser> loginBrowsers();
// The first candidate installed; none without a display to show it on.
std::optional<LoginBrowser> findLoginBrowser();
std::vector<std::string> loginBrowserArgs(const std::string& profile, int port, const std::string& address);
// The address may be opened: https on port 443 of an allowed host, no user information.
bool loginLinkOK(const std::string& address);

void OpenLoginWindow(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& accountId,
                     const std::string& address);
void closeLoginWindowOf(Manager& m, const std::string& accountId);
// After a route change: re-points each window's relay at upstreamOf(account); a window
// whose account has no proxy left is closed.
void applyLoginWindows(Manager& m, const RouteBook::HopOf& upstreamOf);
// Whether the account has a window open (for tests and the route list).
bool loginWindowOpen(Manager& m, const std::string& accountId);

}  // namespace zvt::window
