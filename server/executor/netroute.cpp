/*
 * Turns an account's network route into what an engine process is started with: environment,
 * settings, command prefix and cleanup. The route comes from a process-wide resolver kept behind a
 * mutex; ApplyRoute and ApplyClaudeRoute build the environment from its mode first, because the
 * pinned settings and the confinement are both derived from that environment. On success the
 * caller takes over the cleanup, which releases the confinement and removes the settings file, so
 * it belongs after the process has ended. The remaining functions look for proxy variables in
 * managed settings, in a .env file and in the server's own environment.
 */
#include "server/executor/netroute.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "server/executor/claude_config.hpp"
#include "server/executor/pindir.hpp"
#include "server/executor/strict.hpp"

namespace zvt::executor {

namespace json = boost::json;

std::atomic<int64_t> RouteEpoch{0};

namespace {

// The four proxy variables that routes drop in any letter case.
bool is_drop_var(std::string_view name) {
  for (std::string_view v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
    if (base::iequals_ascii(name, v)) return true;
  return false;
}

void drop_proxy_vars(base::Environ& env) {
  // Names are collected first, because unsetting them inside the loop would change the entries
  // being walked.
  std::vector<std::string> drop;
  for (auto& [name, value] : env.entries())
    if (is_drop_var(name)) drop.push_back(name);
  for (auto& n : drop) env.unset(n);
}

// Sets a name so that it stands after everything already there.
void put(base::Environ& env, std::string_view name, std::string_view value) {
  env.unset(name);
  env.set(name, value);
}

// Adds http.proxy to the git configuration given through the environment, after the
// entries already there.
void put_git_proxy(base::Environ& env, const std::string& url) {
  int n = 0;
  if (auto c = env.get("GIT_CONFIG_COUNT")) {
    char* end = nullptr;
    long v = std::strtol(c->c_str(), &end, 10);
    // Accepts only a whole number from 1 to 999. "3x", "-1" and "1000" count as no entries, so the
    // proxy then takes index 0 and the count becomes 1.
    if (end != c->c_str() && *end == '\0' && v > 0 && v < 1000) n = int(v);
  }
  // Git numbers these entries from 0, so the old count is the next free index: a count of 2 gives
  // KEY_2, VALUE_2 and a new count of 3.
  put(env, "GIT_CONFIG_KEY_" + std::to_string(n), "http.proxy");
  put(env, "GIT_CONFIG_VALUE_" + std::to_string(n), url);
  put(env, "GIT_CONFIG_COUNT", std::to_string(n + 1));
}

void put_proxy(base::Environ& env, const std::string& url) {
  // Clears odd spellings such as "Http_Proxy" too, which the exact names set below would leave
  // standing.
  drop_proxy_vars(env);
  // Programs differ in which letter case they read, so both are set.
  for (std::string_view v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    put(env, v, url);
  // Replaces an inherited exception list, so hosts that the user had exempted go through the proxy
  // as well.
  put(env, "NO_PROXY", kLoopbackNoProxy);
  put(env, "no_proxy", kLoopbackNoProxy);
  put(env, "NODE_USE_ENV_PROXY", "1");
  put(env, "ORVANE_RELAY", url);
}

std::mutex g_resolver_mu;
std::shared_ptr<const NetResolver> g_resolver;  // guarded by g_resolver_mu

// A settings object's text: the file at a path, inline JSON, or nothing.
base::Result<json::object> settings_object(std::string_view existing) {
  std::string_view s = base::trim_space(existing);
  std::string text;
  if (s.empty()) return json::object{};
  // After trimming, a leading brace means inline JSON; anything else is taken as a path.
  if (s.starts_with("{")) {
    text = std::string(s);
  } else {
    auto t = base::read_placed(std::string(s), base::kStateFileMax);
    if (!t) return base::Fail(t.error().wrap("settings"));
    text = std::move(*t);
  }
  if (base::trim_space(text).empty()) return json::object{};
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return base::Failf("settings: {}", ec.message());
  if (!v.is_object()) return base::Failf("settings: not a JSON object");
  if (!WritableJSON(v)) return base::Failf("settings: a number is too large");
  return std::move(v.as_object());
}

// A file that is missing or may not be read is skipped; any other failure is reported.
enum class Read { Ok, Skip, Fail };
Read read_text(const std::string& path, std::string& out) {
  // Opened only to learn from errno why a file cannot be read. O_NONBLOCK keeps a FIFO without a
  // writer from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM) ? Read::Skip : Read::Fail;
  ::close(fd);
  auto t = base::read_placed(path, base::kStateFileMax);
  // The file can vanish between the probe and this read, which still counts as missing.
  if (!t) return t.error().is(base::ErrNotExist) ? Read::Skip : Read::Fail;
  out = std::move(*t);
  return Read::Ok;
}

// A plain substring search for text that does not parse, so a name inside a longer word or a value
// matches too.
bool mentions_proxy_var(std::string_view text) {
  std::string up = base::ascii_upper(text);
  for (std::string_view v : kProxyVars)
    if (up.find(base::ascii_upper(v)) != std::string::npos) return true;
  return false;
}

}  // namespace

bool IsProxyVar(std::string_view name) {
  for (std::string_view v : kProxyVars)
    if (base::iequals_ascii(name, v)) return true;
  return false;
}

base::Environ NetRoute::environ(std::string_view extra_proxy) const {
  return environFrom(base::Environ::current(), extra_proxy);
}

base::Environ NetRoute::environFrom(base::Environ env, std::string_view extra_proxy) const {
  if (Mode == "proxy") {
    put_proxy(env, ProxyURL);
    if (!EnvFile.empty()) put(env, "CLAUDE_ENV_FILE", EnvFile);
    if (!Ambient.empty()) put(env, "ORVANE_AMBIENT", Ambient);
    // Only a strict route writes the proxy into git's configuration as well; a plain proxy route
    // sets just the variables.
    if (!Strict.empty()) {
      put(env, "ORVANE_STRICT", "1");
      put_git_proxy(env, ProxyURL);
    }
    return env;
  }
  if (Mode == "direct") {
    drop_proxy_vars(env);
    if (!Ambient.empty()) put(env, "ORVANE_AMBIENT", Ambient);
    return env;
  }
  // Reached for a mode other than "proxy" and "direct". Those two ignore extra_proxy; here it is
  // applied if given, and otherwise the environment stays as it came.
  if (!extra_proxy.empty()) put_proxy(env, std::string(extra_proxy));
  return env;
}

// Returns the path of a new file that the caller must remove, or an empty string when the mode is
// not "proxy".
base::Result<std::string> NetRoute::claudeSettings(std::string_view existing, const base::Environ& child) const {
  if (Mode != "proxy") return std::string();
  // Checked before anything is written, so this failure leaves no file behind.
  if (std::string f = ClaudeManagedProxy(); !f.empty()) return base::Fail(base::Error(ErrManagedProxy, ErrManagedProxy.name));
  json::object obj = ZVT_TRY(settings_object(existing));
  json::object env_obj;
  // An "env" that is not an object is replaced by a new one; the other settings are carried over.
  if (auto* e = obj.if_contains("env"); e != nullptr && e->is_object()) env_obj = e->as_object();
  // The agent lets settings win over its environment: pin every proxy variable there.
  for (std::string_view v : kProxyVars) {
    if (auto val = child.get(v)) env_obj[v] = json::string(*val);
    else env_obj.erase(v);
  }
  // A proxy variable the child does not have must not come back through the settings.
  std::vector<std::string> stale;
  // The loop above handles the exact spellings in kProxyVars; this one finds other letter cases,
  // such as "Https_Proxy". Keys are collected first because erasing would disturb the walk.
  for (auto& kv : env_obj)
    if (IsProxyVar(std::string_view(kv.key())) && !child.has(std::string_view(kv.key()))) stale.emplace_back(kv.key());
  for (auto& k : stale) env_obj.erase(k);
  obj["env"] = std::move(env_obj);

  std::string text = json::serialize(obj);
  auto path = WritePrivateTemp("zvt-route-", ".json", text);
  if (!path) return base::Fail(path.error().wrap("route settings"));
  return *path;
}

base::Result<ClaudeRouteArgs> NetRoute::ClaudeArgs(const base::Environ& child) const {
  ClaudeRouteArgs out;
  // Does nothing by default, so a caller can run cleanup without checking the mode.
  out.cleanup = [] {};
  if (Mode != "proxy") return out;
  std::string path = ZVT_TRY(claudeSettings({}, child));
  out.args = {"--settings", path};
  out.cleanup = [path] { ::unlink(path.c_str()); };
  return out;
}

// An empty function removes the resolver, and ResolveNetRoute then returns a default NetRoute.
void SetNetResolver(NetResolver fn) {
  auto p = fn ? std::make_shared<const NetResolver>(std::move(fn)) : nullptr;
  std::lock_guard lock(g_resolver_mu);
  g_resolver = std::move(p);
}

NetRoute ResolveNetRoute(const std::string& account) {
  std::shared_ptr<const NetResolver> r;
  {
    std::lock_guard lock(g_resolver_mu);
    // The copy lets the resolver run outside the lock and keeps it alive if another thread
    // installs a new one during the call.
    r = g_resolver;
  }
  if (!r) return {};
  return (*r)(account.empty() ? std::string("claude") : account);
}

// Hands out a reference to one shared object without a lock; a change made through it is seen by
// later lookups.
RoutePlaces& routePlaces() {
  static RoutePlaces places = [] {
    RoutePlaces p;
#ifdef __APPLE__
    p.managed_settings = {"/Library/Application Support/ClaudeCode/managed-settings.json"};
#else
    p.managed_settings = {"/etc/claude-code/managed-settings.json"};
#endif
    return p;
  }();
  return places;
}

std::string ClaudeManagedProxy() {
  for (const std::string& path : routePlaces().managed_settings) {
    std::string text;
    Read got = read_text(path, text);
    if (got == Read::Skip) continue;
    if (got == Read::Fail) return path;  // it may well set one
    json::error_code ec;
    json::value v = json::parse(text, ec);
    // A file that does not parse is reported only if its text mentions a proxy variable, as a
    // cut-off {"env": {"HTTPS_PROXY" does.
    if (ec || !v.is_object()) {
      if (mentions_proxy_var(text)) return path;
      continue;
    }
    // Only the names count: a proxy variable set to an empty string is reported too.
    if (auto* env = v.as_object().if_contains("env"); env != nullptr && env->is_object())
      for (auto& kv : env->as_object())
        if (IsProxyVar(std::string_view(kv.key()))) return path;
  }
  return {};
}

std::string CodexDotEnvProxy(const std::string& home) {
  std::string dir = home;
  // The order is the argument, the configured place, CODEX_HOME and then .codex in the home
  // directory; the first that is not empty is used.
  if (dir.empty()) dir = routePlaces().codex_home;
  if (dir.empty())
    if (const char* h = std::getenv("CODEX_HOME"); h != nullptr && *h != '\0') dir = h;
  if (dir.empty()) {
    std::string h = base::home_dir();
    if (h.empty()) return {};
    dir = base::path_join(h, ".codex");
  }
  std::string path = base::path_join(dir, ".env");
  std::string text;
  Read got = read_text(path, text);
  if (got == Read::Skip) return {};
  if (got == Read::Fail) return path;
  for (auto line : base::split(text, '\n')) {
    std::string_view l = base::trim_space(line);
    // Seven is the length of "export" and one blank. "export HTTPS_PROXY=x" leaves the name
    // HTTPS_PROXY, while "# HTTPS_PROXY=x" keeps its hash sign and does not match.
    if (l.starts_with("export ") || l.starts_with("export\t")) l = base::trim_space(l.substr(7));
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    if (IsProxyVar(base::trim_space(l.substr(0, eq)))) return path;
  }
  return {};
}

std::map<std::string, std::string> AmbientProxyVars() {
  std::map<std::string, std::string> out;
  base::Environ env = base::Environ::current();
  for (auto& [name, value] : env.entries())
    if (IsProxyVar(name) && !value.empty()) out[name] = value;
  return out;
}

base::Result<RouteLaunch> ApplyRoute(const std::string& account, base::Environ env, const std::string& dir) {
  NetRoute r = ResolveNetRoute(account);
  if (r.Err) return base::Fail(*r.Err);
  RouteLaunch out;
  out.mode = r.Mode;
  out.cleanup = [] {};
  out.env = r.environFrom(std::move(env));
  if (!r.Strict.empty()) {
    // A strict route that cannot be confined fails the launch instead of running without
    // confinement.
    if (!StrictAvailable()) return base::Fail(base::Error(ErrStrictUnavailable, ErrStrictUnavailable.name));
    auto c = Confine(r.Strict, out.env, dir);
    if (!c) return base::Fail(c.error());
    out.prefix = std::move(c->prefix);
    out.cleanup = std::move(c->release);
  }
  return out;
}

base::Result<RouteLaunch> ApplyClaudeRoute(const std::string& account, base::Environ env,
                                           const std::string& settings, const std::string& dir) {
  NetRoute r = ResolveNetRoute(account);
  if (r.Err) return base::Fail(*r.Err);
  RouteLaunch out;
  out.mode = r.Mode;
  out.cleanup = [] {};
  out.env = r.environFrom(std::move(env));
  out.settings = settings;
  std::string pinned;
  if (r.Mode == "proxy") {
    // The given settings are merged into the new file, so its path can take their place.
    pinned = ZVT_TRY(r.claudeSettings(settings, out.env));
    out.settings = pinned;
  }
  if (!r.Strict.empty()) {
    if (!StrictAvailable()) {
      // The settings file already exists here and the caller gets no cleanup on failure, so each
      // error return from now on removes it itself.
      if (!pinned.empty()) ::unlink(pinned.c_str());
      return base::Fail(base::Error(ErrStrictUnavailable, ErrStrictUnavailable.name));
    }
    auto c = Confine(r.Strict, out.env, dir);
    if (!c) {
      if (!pinned.empty()) ::unlink(pinned.c_str());
      return base::Fail(c.error());
    }
    out.prefix = std::move(c->prefix);
    // One function undoes both steps. It holds the path by value, because it runs after this
    // function has returned.
    out.cleanup = [pinned, release = std::move(c->release)] {
      release();
      if (!pinned.empty()) ::unlink(pinned.c_str());
    };
  } else if (!pinned.empty()) {
    out.cleanup = [pinned] { ::unlink(pinned.c_str()); };
  }
  return out;
}

}  // namespace zvt::executor
