// The environment the server runs with: the user's login-shell environment merged over the
// app's own, without what must not reach the server, with PATH completed.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"

namespace orvane {

struct DaemonConfig;

using EnvMap = std::map<std::string, std::string>;
// What the user's service manager holds for a variable name; nothing when it holds none.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

EnvMap envMap(const zvt::base::Environ& env);
zvt::base::Environ toEnviron(const EnvMap& env);

struct ShellEnvironment {
  static constexpr std::string_view kBegin = "__ORVANE_ENV_BEGIN__";
  static constexpr std::string_view kEnd = "__ORVANE_ENV_END__";

  // The login shell's environment: first as an interactive login shell, then as a plain
  // login shell; each attempt at most `timeout` seconds. Blocking.
  static std::optional<EnvMap> capture(const EnvMap& base, double timeout, const std::string& shell = {});
  // The entries between the two markers, NUL-separated; only a result with PATH counts.
  static std::optional<EnvMap> parse(std::string_view bytes);
  // The user's login shell from the password database; "/bin/sh" when none is usable.
  static std::string userShell();
  // path when it names an executable file, else "/bin/sh".
  static std::string usableShell(const char* path);
  // A blank TMPDIR is removed (nothing here knows a per-user folder); any other is kept.
  static void repairTMPDIR(EnvMap& env);
  // The value the user's service manager holds for name (its environment is read at most
  // once per call of userManagerLookup's result).
  static EnvLookup userManagerLookup();
  // `systemctl --user show-environment` (5 s); nothing without a user manager.
  static std::optional<EnvMap> userManagerEnvironment();
  // Without the launcher variables when the app was started from inside a coding agent,
  // keeping those the lookup holds with the same value; else unchanged.
  static EnvMap withoutLauncherVars(const EnvMap& env, const EnvLookup& lookup);
  static bool startedFromAgent(const EnvMap& env);
  static bool isLauncherVar(const std::string& name);
  // One run of the shell with `args`; the bytes up to the end marker, nothing on time-out.
  static std::optional<std::string> run(const std::string& shell, const std::vector<std::string>& args,
                                        const EnvMap& env, const std::string& dir, double timeout);
};

// The standard folders PATH is completed with, in order.
std::vector<std::string> standardPathDirs(const std::string& home);

// The server's environment from the app's, the captured shell's and the configuration.
EnvMap daemonEnvironment(const EnvMap& appEnv, const std::optional<EnvMap>& shellEnv, const DaemonConfig& config,
                         const EnvLookup& lookup);

// What one build of the server's environment uses; the defaults are the real ones.
struct EnvSources {
  std::optional<EnvMap> appEnv;  // none: this process's environment
  std::string shell;             // empty: the user's login shell
  double captureTimeout = 6;
  EnvLookup lookup;              // none: the user manager's environment
};
// Builds the server's environment: blocking (up to two shell attempts), so in the background.
EnvMap buildServerEnvironment(const DaemonConfig& config, const EnvSources& sources = {});

}  // namespace orvane
