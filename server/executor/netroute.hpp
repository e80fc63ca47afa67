// The network route of one engine process: which proxy it must use (or none), the
// environment and Claude settings that pin it there, and whether it runs confined.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace zvt::executor {

// The proxy variables, in the order routes write them.
inline constexpr std::string_view kProxyVars[] = {"HTTP_PROXY",  "HTTPS_PROXY", "ALL_PROXY",
                                                  "NO_PROXY",    "http_proxy",  "https_proxy",
                                                  "all_proxy",   "no_proxy",    "NODE_USE_ENV_PROXY"};
// What a proxied engine still reaches directly.
inline constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.1,::1";

// True when the name is one of kProxyVars, ignoring case.
bool IsProxyVar(std::string_view name);

// Fixed refusals, compared by identity (the Codex driver's own is ErrCodexMCPUnknown).
inline constexpr base::ErrorId ErrManagedProxy{
    "Claude Code's managed settings on this computer set their own proxy, which would override this account's "
    "proxy - nothing was sent"};
inline constexpr base::ErrorId ErrRouteChanged{
    "the proxy settings of this account kept changing while the turn was starting - send it again"};
inline constexpr base::ErrorId ErrStrictUnavailable{
    "strict mode is on for this account but this computer can no longer confine processes"};

// The arguments a proxy route adds to a claude command line, and what removes their file.
struct ClaudeRouteArgs {
  std::vector<std::string> args;
  std::function<void()> cleanup;  // never empty
};

struct NetRoute {
  std::string Mode;      // "proxy", "direct" or empty for no route
  std::string ProxyURL;  // the account's loopback relay, with its user and token
  bool Explicit = false;
  std::string Strict;   // sandbox profile; empty when strict mode does not apply
  std::string Ambient;  // net-env/ambient.json, or empty
  std::string EnvFile;  // net-env/<id>.sh, or empty
  std::optional<base::Error> Err;  // a refusal: nothing may run

  // The child environment from the server's own environment; `extra_proxy` is used only
  // when the route is neither "proxy" nor "direct". Every name appears once.
  base::Environ environ(std::string_view extra_proxy = {}) const;
  // The same, starting from `env` instead of the server's environment.
  base::Environ environFrom(base::Environ env, std::string_view extra_proxy = {}) const;

  // For a proxy route: a new private settings file made of `existing` (a path, inline JSON
  // or empty) whose "env" also holds the proxy variables of `child`; its path is returned.
  // Other routes: an empty path. Fails with ErrManagedProxy when managed settings set a
  // proxy of their own.
  base::Result<std::string> claudeSettings(std::string_view existing, const base::Environ& child) const;
  // "--settings" and that file for a proxy route, with a clean-up that removes it.
  base::Result<ClaudeRouteArgs> ClaudeArgs(const base::Environ& child) const;
};

// The resolver from account id to route; an empty function removes it.
using NetResolver = std::function<NetRoute(const std::string& account)>;
void SetNetResolver(NetResolver fn);
// The route of an account ("" stands for "claude"); the empty route without a resolver.
NetRoute ResolveNetRoute(const std::string& account);

// Bumped on every change of the proxy book, re-pointed relays or dropped account route.
extern std::atomic<int64_t> RouteEpoch;

// Where the managed Claude settings and the Codex home are looked for; tests point them
// at files of their own.
struct RoutePlaces {
  std::vector<std::string> managed_settings;  // Claude Code managed-settings files
  std::string codex_home;                     // empty: $CODEX_HOME, else ~/.codex
};
RoutePlaces& routePlaces();

// The first managed-settings file whose "env" sets a proxy variable (or that cannot be
// parsed but mentions one, or cannot be read for a reason other than missing or
// permission); empty when none.
std::string ClaudeManagedProxy();
// The ".env" of the Codex home (`home`, else CODEX_HOME, else the default) when it sets a
// proxy variable or cannot be read for a reason other than missing or permission.
std::string CodexDotEnvProxy(const std::string& home);

// Non-empty proxy variables of the server's own environment, by name.
std::map<std::string, std::string> AmbientProxyVars();

// What an engine process gets from its route: its environment, its settings file (a proxy
// route replaces it with one that also pins the proxy), the words put before its command
// (the confinement of a strict route) and a clean-up to run when the process has ended.
struct RouteLaunch {
  std::string mode;  // the route's Mode
  base::Environ env;
  std::string settings;
  std::vector<std::string> prefix;
  std::function<void()> cleanup;  // never empty
};
// Applies the route of `account` to a claude process: refuses routes with an error and
// strict routes this computer cannot confine. `settings` is the process's own settings
// file, may be empty. `dir` is the process's working folder.
base::Result<RouteLaunch> ApplyClaudeRoute(const std::string& account, base::Environ env,
                                           const std::string& settings, const std::string& dir = {});
// The same for engines that take no Claude settings (the environment and confinement only).
base::Result<RouteLaunch> ApplyRoute(const std::string& account, base::Environ env, const std::string& dir = {});

}  // namespace zvt::executor
