/*
 * Builds the environment the server is started with. The app's own variables are first stripped of
 * what an agent launcher added, then a login shell is run on that result and made to print its
 * environment between two markers. The parsed variables are laid over the stripped ones, desktop
 * session handles are restored from the app, per-shell variables are dropped and PATH is
 * completed. If no shell run yields a usable environment, the stripped one goes through the same
 * last steps alone. The user manager's environment is asked only when a launcher variable needs to
 * be judged.
 */
#include "app/core/serverenv.hpp"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>

#include "app/core/daemonconfig.hpp"
#include "app/core/files.hpp"
#include "app/core/runprocess.hpp"
#include "base/file.hpp"
#include "base/strings.hpp"

namespace orvane {

namespace base = zvt::base;

EnvMap envMap(const base::Environ& env) {
  EnvMap m;
  for (const auto& [k, v] : env.entries()) m[k] = v;
  return m;
}

base::Environ toEnviron(const EnvMap& env) {
  base::Environ e;
  for (const auto& [k, v] : env) e.set(k, v);
  return e;
}

namespace {

constexpr std::array<const char*, 5> kLauncherMarkers{"CLAUDECODE", "CLAUDE_CODE_SESSION_ID",
                                                      "CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_ENTRYPOINT",
                                                      "CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST"};
constexpr std::array<const char*, 4> kLauncherNames{"AI_AGENT", "GIT_EDITOR", "COREPACK_ENABLE_AUTO_PIN",
                                                    "NoDefaultCurrentDirectoryInExePath"};
// These describe one shell or one app run and would mislead a server that inherits them. They are
// erased after the merge, because the captured shell brings its own SHLVL, PWD and _.
constexpr std::array<const char*, 7> kAlwaysRemoved{"SHLVL",  "PWD",         "OLDPWD",          "_",
                                                    "KG_STATE", "KG_INSTANCE", "ZVT_SHOW_PAIRING"};
// The desktop session's handles: the server's own windows and helpers need them, whatever
// the shell profile says.
constexpr std::array<const char*, 5> kDesktopVars{"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                                  "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};

}  // namespace

bool ShellEnvironment::startedFromAgent(const EnvMap& env) {
  for (const char* m : kLauncherMarkers) {
    if (env.contains(m)) return true;
  }
  // Without any marker, AI_AGENT alone is enough if its value starts with "claude-code"; other
  // values do not count.
  auto it = env.find("AI_AGENT");
  return it != env.end() && it->second.starts_with("claude-code");
}

bool ShellEnvironment::isLauncherVar(const std::string& name) {
  if (name.starts_with("CLAUDE") || name.starts_with("ANTHROPIC_")) return true;
  return std::find(kLauncherNames.begin(), kLauncherNames.end(), name) != kLauncherNames.end();
}

// Does nothing unless the app was started from an agent, so a user's own settings with these names
// survive a normal start.
EnvMap ShellEnvironment::withoutLauncherVars(const EnvMap& env, const EnvLookup& lookup) {
  if (!startedFromAgent(env)) return env;
  EnvMap out;
  for (const auto& [k, v] : env) {
    if (!isLauncherVar(k)) {
      out[k] = v;
      continue;
    }
    auto held = lookup ? lookup(k) : std::nullopt;
    // A launcher-like variable stays only if the lookup holds the same value, which shows it was
    // set for the whole session. With X=1 here and X=2 or nothing there, it is dropped; with no
    // lookup, all of them are.
    if (held && *held == v) out[k] = v;
  }
  return out;
}

std::optional<EnvMap> ShellEnvironment::userManagerEnvironment() {
  auto systemctl = base::look_path("systemctl");
  if (!systemctl) return std::nullopt;
  auto r = runProcess(*systemctl, {"--user", "show-environment"}, base::Environ::current(), 5);
  if (!r || r->signaled || r->status != 0) return std::nullopt;
  EnvMap env;
  const std::string text = base::to_valid_utf8(r->out);
  for (auto line : base::split(text, '\n')) {
    auto eq = line.find('=');
    // Only the first '=' separates, so A=b=c gives A the value "b=c". Lines without a name are
    // skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    env[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return env;
}

EnvLookup ShellEnvironment::userManagerLookup() {
  struct Cache {
    std::once_flag once;
    std::optional<EnvMap> env;
  };
  // The copies of the returned function share this cache, so systemctl runs at most once for them,
  // and not at all if nobody asks. A failed query is kept too: later lookups answer nothing
  // without trying again.
  auto cache = std::make_shared<Cache>();
  return [cache](const std::string& name) -> std::optional<std::string> {
    std::call_once(cache->once, [&] { cache->env = userManagerEnvironment(); });
    if (!cache->env) return std::nullopt;
    auto it = cache->env->find(name);
    // An empty value counts as not held, so an empty launcher variable is never kept on its
    // account.
    if (it == cache->env->end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

std::string ShellEnvironment::usableShell(const char* path) {
  if (path && *path && isExecutableFile(path)) return path;
  return "/bin/sh";
}

std::string ShellEnvironment::userShell() {
  // A user without a passwd entry gives null here, which usableShell turns into /bin/sh.
  const passwd* pw = ::getpwuid(::getuid());
  return usableShell(pw ? pw->pw_shell : nullptr);
}

// Removes a TMPDIR that is empty or only blanks, so programs fall back to their default. The
// trimming is for the test alone: any other value stays as it was, outer blanks included.
void ShellEnvironment::repairTMPDIR(EnvMap& env) {
  auto it = env.find("TMPDIR");
  if (it == env.end()) return;
  std::string_view v = it->second;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) env.erase(it);
}

// Takes only what stands between the markers, so greetings printed by a profile before or after do
// no harm. Entries end in a NUL, not a newline, so values of several lines survive.
std::optional<EnvMap> ShellEnvironment::parse(std::string_view bytes) {
  size_t b = bytes.find(kBegin);
  if (b == std::string_view::npos) return std::nullopt;
  size_t from = b + kBegin.size();
  size_t e = bytes.find(kEnd, from);
  if (e == std::string_view::npos) return std::nullopt;
  EnvMap env;
  for (auto piece : base::split(bytes.substr(from, e - from), '\0')) {
    if (piece.empty()) continue;
    std::string text = base::to_valid_utf8(piece);
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  // A result without PATH is treated as a failed capture, which lets the caller try again or do
  // without.
  if (!env.contains("PATH")) return std::nullopt;
  return env;
}

// Returns the raw output once the end marker is seen or the output ends, and nothing if the time
// runs out first. Output that ended without the marker is returned as well; parse then rejects it.
std::optional<std::string> ShellEnvironment::run(const std::string& shell, const std::vector<std::string>& args,
                                                 const EnvMap& env, const std::string& dir, double timeout) {
  base::ProcessSpec invocation;
  invocation.program = shell;
  invocation.argv.push_back(shell);
  invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
  invocation.env = toEnviron(env);
  invocation.dir = dir;
  // Its own group: what the profile starts in the background dies with it on a time-out.
  invocation.new_process_group = true;
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Pipe;
  invocation.err = base::Stdio::Null;
  auto started = base::Process::start(invocation);
  if (!started) return std::nullopt;
  base::Process p = std::move(*started);
  base::Fd out(p.take_stdout());
  base::set_nonblocking(out.get());

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + secondsAsDuration(timeout);
  std::string got;
  bool done = false;
  char buf[65536];
  while (!done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{out.get(), POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    // A time-out of this one poll or an interrupting signal leads back to the deadline check,
    // which alone decides when to stop.
    if (r <= 0) continue;
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      done = true;  // end of output
      break;
    }
    // Only the tail can complete a marker cut between reads.
    size_t from = got.size() >= kEnd.size() ? got.size() - kEnd.size() : 0;
    got.append(buf, static_cast<size_t>(n));
    // Stopping at the marker instead of at end of file matters when a background program from the
    // profile keeps the pipe open.
    if (got.find(kEnd, from) != std::string::npos) done = true;
  }
  if (!done) {
    p.kill_group(SIGKILL);
    (void)p.wait(base::Context::Background());
    return std::nullopt;
  }
  // A shell that printed everything but lingers (a profile waiting on something) is ended.
  if (!p.try_wait()) {
    p.kill_group(SIGKILL);
    (void)p.wait(base::Context::Background());
  }
  return got;
}

std::optional<EnvMap> ShellEnvironment::capture(const EnvMap& base, double timeout, const std::string& shell) {
  const std::string sh = shell.empty() ? userShell() : shell;
  // env -0 is called by its full path, so an alias or a PATH broken by the profile cannot replace
  // it. The markers are printed without a newline, which would otherwise become part of the first
  // entry.
  const std::string script = "printf '%s' '" + std::string(kBegin) + "'; /usr/bin/env -0; printf '%s' '" +
                             std::string(kEnd) + "'";
  std::string dir = "/";
  if (auto it = base.find("HOME"); it != base.end() && !it->second.empty()) dir = it->second;
  // The interactive login shell comes first because many users set variables in files that only
  // interactive shells read. If it hangs or prints nothing usable, the plain login shell gets a
  // full time-out of its own, so a capture may take twice the given time.
  if (auto bytes = run(sh, {"-l", "-i", "-c", script}, base, dir, timeout)) {
    if (auto env = parse(*bytes)) return env;
  }
  auto bytes = run(sh, {"-l", "-c", script}, base, dir, timeout);
  if (!bytes) return std::nullopt;
  return parse(*bytes);
}

std::vector<std::string> standardPathDirs(const std::string& home) {
  return {home + "/.local/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};
}

// Later steps override earlier ones, so their order is the precedence: stripped app variables,
// shell variables, the app's desktop handles, removals, and last the values set here.
EnvMap daemonEnvironment(const EnvMap& appEnv, const std::optional<EnvMap>& shellEnv, const DaemonConfig& config,
                         const EnvLookup& lookup) {
  EnvMap env = ShellEnvironment::withoutLauncherVars(appEnv, lookup);
  if (shellEnv) {
    for (const auto& [k, v] : *shellEnv) env[k] = v;
  }
  for (const char* name : kDesktopVars) {
    // A handle the app does not have is left alone, so one set by the shell remains.
    if (auto it = appEnv.find(name); it != appEnv.end()) env[name] = it->second;
  }
  for (const char* name : kAlwaysRemoved) env.erase(name);

  std::vector<std::string> dirs;
  if (auto it = env.find("PATH"); it != env.end()) {
    for (auto d : base::split(it->second, ':')) {
      // An empty piece of PATH means the current directory, which would depend on where the server
      // runs, so it is dropped.
      if (!d.empty()) dirs.emplace_back(d);
    }
  }
  for (const auto& d : standardPathDirs(config.home)) {
    // Missing standard directories go to the end, so the user's order wins. With home /home/u,
    // "/opt/bin::/bin" becomes
    // "/opt/bin:/bin:/home/u/.local/bin:/usr/local/bin:/usr/bin:/usr/sbin:/sbin".
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  }
  std::string path;
  for (const auto& d : dirs) {
    if (!path.empty()) path += ':';
    path += d;
  }
  env["PATH"] = path;

  ShellEnvironment::repairTMPDIR(env);
  env["ZVT_APP_MANAGED"] = "1";
  if (config.webDist) env["KG_WEB"] = *config.webDist;
  return env;
}

// Blocks while the shell runs, and possibly systemctl too, so it belongs off the loop thread. Each
// source that is set replaces the real one.
EnvMap buildServerEnvironment(const DaemonConfig& config, const EnvSources& sources) {
  EnvMap appEnv = sources.appEnv ? *sources.appEnv : envMap(base::Environ::current());
  EnvLookup lookup = sources.lookup ? sources.lookup : ShellEnvironment::userManagerLookup();
  // The shell must start from the stripped variables: it passes on what it inherits, and the merge
  // would bring the launcher's values back. What it still reports under such names was kept by the
  // lookup or set by the profile.
  EnvMap start = ShellEnvironment::withoutLauncherVars(appEnv, lookup);
  auto shellEnv = ShellEnvironment::capture(start, sources.captureTimeout, sources.shell);
  // The unstripped appEnv is passed on and stripped again inside; the same lookup is used, so the
  // default one answers from its cache.
  return daemonEnvironment(appEnv, shellEnv, config, lookup);
}

}  // namespace orvane
