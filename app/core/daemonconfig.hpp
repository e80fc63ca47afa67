// Where the server is: its program, the developer's extra arguments, its state folder
// (by the server's own rule) and the web client beside the app. Built once at start.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace orvane {

class Settings;

// The folder of the running program (the server and the web client sit beside it).
struct Bundle {
  std::string dir;
  // The folder of /proc/self/exe.
  static Bundle running();
  // <dir>/zvt.
  std::string zvtPath() const;
  // <dir>/../share/orvane/web, else <dir>/web: the first holding "index.html".
  std::optional<std::string> webDist() const;
};

struct DaemonConfig {
  std::string zvtURL;
  std::vector<std::string> extraArgs;
  // Empty when the extra arguments name an instance the server refuses; argsError then
  // holds the server's own message and no folder may be made.
  std::string stateDir;
  std::optional<std::string> webDist;
  std::string home;
  std::string argsError;

  bool operator==(const DaemonConfig&) const = default;

  using Getenv = std::function<const char*(const char*)>;
  // ORVANE_DEV_ARGS, else "devArgs"; ORVANE_ZVT_PATH, else "zvtPath", else zvt beside the app.
  static DaemonConfig current(const Bundle& bundle, const Settings& settings, const std::string& home,
                              const Getenv& getenv);
  static DaemonConfig current(const Bundle& bundle, const Settings& settings, const std::string& home);

  // The server's state folder for these arguments: -state's folder, else
  // home/.kiln-gate-<instance>, else home/.kiln-gate. An instance name the server
  // refuses is an error with the server's message.
  static zvt::base::Result<std::string> stateDirFor(const std::vector<std::string>& args, const std::string& home);
  // -name value, -name=value, --name value, --name=value; the first that matches.
  static std::optional<std::string> flagValue(const std::string& name, const std::vector<std::string>& args);
  // At spaces, tabs and newlines; no quoting.
  static std::vector<std::string> splitArgs(const std::string& text);
  // `args` with each -state value written as the absolute path the app reads it as ("~"
  // expanded, a relative path from the home folder): the server expands neither, and would
  // make a folder named "~" while the app waited on another.
  static std::vector<std::string> resolvedArgs(std::vector<std::string> args, const std::string& home);
  // The server's rule for -instance names (1 to 32 of letters, digits, "-", "_").
  static zvt::base::Status validInstanceName(const std::string& name);

  std::string ctlSocket() const { return stateDir.empty() ? "" : stateDir + "/ctl.sock"; }
  std::string lockFile() const { return stateDir.empty() ? "" : stateDir + "/zvt.lock"; }
  std::string logFile() const { return stateDir.empty() ? "" : stateDir + "/zvt.log"; }
  // The instance of the extra arguments, when valid; else empty.
  std::string instance() const;
  // The systemd user unit the server's `up` installs: zvt.service or zvt-<instance>.service.
  std::string unitName() const;
  // home/.config/systemd/user/<unit>.
  std::string launchAgentPlist() const;
};

// Who holds the server's instance lock, without taking it: nothing when the file is missing
// or nobody holds it; else the pid written in it, 0 when that cannot be read.
struct InstanceLock {
  static std::optional<int32_t> holder(const std::string& lockPath);
  // Whether the kernel's lock table names pid itself as the lock's holder.
  static bool heldBy(const std::string& lockPath, int32_t pid);
};

// "MainPID=<n>" of `systemctl show`; 0 or anything else is none.
std::optional<int32_t> parseLaunchdPid(const std::string& text);
// The running main process of a systemd user unit (up to 5 s).
std::optional<int32_t> launchdPid(const std::string& unit);
// Whether pid is the main process of the unit the server's `up` installed for config.
// Blocking; run it in the background.
bool isLaunchAgentProcess(const DaemonConfig& config, pid_t pid);

class MainLoop;
// The same from the loop: the lookup runs in the background, `then` gets the answer.
void isLaunchAgentProcess(MainLoop& loop, const DaemonConfig& config, pid_t pid, std::function<void(bool)> then);
// Polls the holder every 100 ms in the background until the lock is free (true) or the
// seconds have passed (false).
void waitForLockRelease(MainLoop& loop, const std::string& lockPath, double seconds, std::function<void(bool)> then);

}  // namespace orvane
