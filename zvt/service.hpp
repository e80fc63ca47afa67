// The server as a service of the user's session: the names every service-related command
// uses, the unit and property-list texts, the service manager of this system (a systemd
// user unit on Linux, a LaunchAgent on macOS) and the small helpers for running its tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace zvt::cli {

// Names derived from an argument list. The instance comes from the arguments or
// KG_INSTANCE; an invalid name counts as none.
std::string serviceInstance(const std::vector<std::string>& args);
std::string serviceLabel(const std::vector<std::string>& args);  // "com.zvt.server[.<n>]"
std::string serviceUnit(const std::vector<std::string>& args);   // "zvt[-<n>].service"
// The log the service writes: the state folder's zvt.log (a private folder, never a shared
// temporary path).
std::string serviceLog(const std::vector<std::string>& args);
// The private file that hands secret start flags to the service instead of its command
// line: the state folder's "service.env".
std::string serviceEnvPath(const std::vector<std::string>& args);
std::string launchdPlistPath(const std::string& label);
// "~/.config/systemd/user/<unit>" of the given home folder (the current one when empty).
std::string systemdUserUnitPath(const std::string& unit, const std::string& home = "");

// Where the systemd folders are looked up: "" on a real system; ZVT_SYSTEMD_ROOT when set,
// so that tests can stand in a tree of their own.
std::string systemdRoot();
// "/run/systemd/system" exists (below systemdRoot) and systemctl is on the search path.
bool hasSystemd();

// Runs a program with this process's standard output and error; its failure is a start
// failure or a non-zero exit.
base::Status runCmd(const std::string& program, const std::vector<std::string>& args);
// Runs a program and returns its standard output; a failure or a time-out is an error.
base::Result<std::string> runOutput(const std::string& program, const std::vector<std::string>& args,
                                    int timeout_seconds = 10);
// systemctl <verb> <unit> on the system manager: directly as root, else through
// "sudo -n" (which fails instead of asking for a password).
base::Status systemctlSys(const std::string& verb, const std::string& unit);
// systemctl --user with the arguments, output passed through.
base::Status systemctlUser(const std::vector<std::string>& args);

// The invoking user's home when running as root through sudo, else the current user's.
std::string realHome();

// Start flags whose values are secrets never go on a command line (any local user can read
// it); they travel as their environment variables instead.
struct SplitArgs {
  std::vector<std::string> args;                            // without the secret flags
  std::vector<std::pair<std::string, std::string>> secrets;  // variable, value
};
SplitArgs splitSecretArgs(const std::vector<std::string>& args);
// The arguments with each secret value shown as "****".
std::vector<std::string> maskSecretArgs(const std::vector<std::string>& args);

// The LaunchAgent property list; `env` (KG_WEB and the secrets) becomes its
// EnvironmentVariables, left out when empty.
std::string xmlEscape(std::string_view s);
std::string launchdPlist(const std::string& label, const std::string& exe, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env, const std::string& log);

// The systemd user unit. `env_file` is named when not empty. A value holding a line break
// cannot be written into a unit and is refused.
base::Result<std::string> systemdUnitText(const std::string& exe, const std::vector<std::string>& args,
                                          const std::string& env_file, const std::string& log);
// "NAME=value" lines of an environment file, each value double-quoted.
std::string envFileText(const std::vector<std::pair<std::string, std::string>>& vars);

// Which manager this build drives: launchd on macOS, systemd everywhere else.
#if defined(__APPLE__)
inline constexpr bool kLaunchdServices = true;
#else
inline constexpr bool kLaunchdServices = false;
#endif

// An installed service of this system's manager.
struct ServiceRef {
  std::string kind;  // "systemd" or "launchd"
  std::string name;  // the unit or the label
  std::string path;  // the unit file or the property list
};
// The service of an argument list, when it is installed and its manager runs here.
std::optional<ServiceRef> serviceManaged(const std::vector<std::string>& args);
// Manager operations with their output passed through.
base::Status serviceStart(const ServiceRef& s);
base::Status serviceStop(const ServiceRef& s);
base::Status serviceRestart(const ServiceRef& s);

// The user id in decimal (the launchd domain is "gui/" followed by it).
std::string uidString();

int upMain(const std::vector<std::string>& args);
int downMain(const std::vector<std::string>& args);
int uninstallMain(const std::vector<std::string>& args);

}  // namespace zvt::cli
