// Route resolution: which rule decides for an account (its own, its platform's, the
// default), which ids may be routed at all, the account relays, and the NetRoute every
// engine process of an account is started with. It fails closed: a route that cannot be
// followed is a refusal, never a direct connection.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "server/egress/http_transport.hpp"
#include "server/egress/upstream.hpp"
#include "server/executor/netroute.hpp"
#include "server/protocol/outbound.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/routes/proxybook.hpp"

namespace zvt::window::routes {

// Rebuilds the book's id → kind table from the registered instances; the caller holds
// the accounts lock (only an atomic publish happens here).
void syncAccountKindsLocked(Manager& m);
// The same, taking the accounts lock itself.
void syncAccountKinds(Manager& m);

// Whether the id may be routed: a main account, one being joined, signing in, registered,
// an AI provider, or anything while the book is unused. Never "held:" ids.
bool netKnown(Manager& m, const std::string& account);
// The account's pick, refusing ids that may not be routed.
routePick pick(Manager& m, std::string account);
// The pick on the Claude platform and whether strict mode is on for the id.
std::pair<routePick, bool> pickOfAny(Manager& m, const std::string& account);
// Clears the preset marks of ids that have just been registered.
void accountJoined(Manager& m, const std::vector<std::string>& ids);
// An id of a new slot ("claude-3", "codex-2") that is not registered yet.
bool freshSlot(Manager& m, const std::string& account);

// The route of one engine process; installed as the engines' resolver.
executor::NetRoute netRoute(Manager& m, std::string account);
// One try; the bool asks for another (strict mode changed meanwhile).
std::pair<executor::NetRoute, bool> netRouteOnce(Manager& m, const std::string& account);

// ---- upstream choice ----

struct upstreamChoice {
  std::optional<egress::Upstream> up;  // a proxy route's hop
  bool direct = false;                 // a direct route
  bool explicit_ = false;              // not inherited from the default
  std::optional<base::Error> err;
};
// The default route's hop for the server's own downloads: none for "off".
base::Result<std::optional<egress::Upstream>> defaultUpstream(Manager& m);
upstreamChoice upstreamFor(Manager& m, const std::string& account);
// For an account about to be made on `platform` with the route the user chose (none or
// "inherit": the platform's rule, then the default).
upstreamChoice upstreamForNew(Manager& m, const std::string& platform, const std::optional<protocol::ProxyRoute>& route);

// An address without its credentials: scheme://host:port; "?" when it names no host.
std::string redactProxyText(std::string_view text);
// The first proxy variable the server was started with (HTTPS first); "" when none.
std::string ambientEnvProxy();

// ---- strict mode ----

// What the local port survey reports: listening ports whose programs carry traffic out of
// this computer, and the Unix sockets in use.
struct portSurvey {
  std::set<int> carriers;
  std::vector<std::string> sockets;
};
// The survey and the local proxy ports; replaced by the port survey. Until then the survey
// fails, so strict proxy routes are refused.
std::function<base::Result<portSurvey>()>& lookAroundHook();
std::function<std::set<int>()>& localProxyPortsHook();
inline constexpr base::ErrorId ErrNoSurvey{"the local port survey is not available"};

// The URLs of the MCP servers discovery found (enabled or not); installed by the start-up.
std::function<std::vector<std::string>(Manager&)>& discoveredMCPHook();
// The confinement probe (executor::StrictAvailable by default); tests replace it.
std::function<bool()>& strictProbe();
// Loopback ports of the local services the account's engine is set to use (its provider's
// base URL, the MCP servers). Takes the providers lock, then the main lock, never the book's.
std::vector<int> localServicePorts(Manager& m, const std::string& account);
// The loopback TCP port a URL or proxy address points at; 0 for none.
int localPortOf(std::string_view text);
// The allowed loopback ports: the relay's first, the service ports, then the development
// ranges, leaving out proxy ports (and carriers in the ranges); each once.
std::vector<int> strictPorts(int relayPort, const std::vector<int>& service, const std::set<int>& proxyPorts,
                             const std::set<int>& carriers);

// ---- environment files ----

// The shell text of an account's environment file for a relay URL.
std::string envFileText(const std::string& relayURL);
// A file in a folder named "net-env": one of this server's.
bool OwnEnvFile(std::string_view path);

// ---- the terminal's route files ----

// Bring the files beside config.json up to date after the current account or a route
// changed (both do the same; nothing without a configuration path).
void writeCurrentAccountDirFile(Manager& m);
void writeCurrentAccountNetFile(Manager& m);
// Rewrites the strict profile of the current account every `every` until ctx or the
// Manager's base context ends.
void refreshTerminalRules(Manager& m, const base::Context& ctx, std::chrono::steady_clock::duration every);
// Writes "hold\n" over the file in place (creating it 0600, never through a link).
bool holdInPlace(const std::string& path);
// The text written atomically (0600), else the file held in place; true only when the
// file now says what was asked.
bool writeNetLine(const std::string& path, const std::string& text);

// ---- start-up ----

// Reads proxies.json for the Manager (called by its construction, after config.json).
void loadBook(Manager& m, const LoadedConfig& loaded);
// Installs the route resolver (which the default environment of the server's own tools
// follows too); once, after the Manager is made.
void UseNetRoutes(Manager& m);
// The account route's environment, or its refusal.
base::Result<base::Environ> netEnviron(Manager& m, const std::string& account);
// The default route's proxy URL with its login ("" when the default is not a proxy; for a
// node the default relay's). Hand it on only in an environment or a libcurl option.
base::Result<std::string> defaultProxyURL(Manager& m);
// The server's own downloads: through `up`, or direct (no proxy variables) without one.
std::shared_ptr<egress::HttpTransport> daemonTransport(const std::optional<egress::Upstream>& up);
// A transport that answers every request with `err` and sends nothing.
std::shared_ptr<egress::HttpTransport> failTransport(base::Error err);
// The node core's download: the default route's, direct when that route is a node, and the
// route's error when it is refused.
std::shared_ptr<egress::HttpTransport> nodeFetchTransport(Manager& m);

}  // namespace zvt::window::routes

namespace zvt::window {
// The book's answers to the Manager's construction and the accounts' route hooks.
void installBookHooks();
}  // namespace zvt::window
