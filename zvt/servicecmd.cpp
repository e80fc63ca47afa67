// zvt up, down and uninstall.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "base/file.hpp"
#include "base/safe_path.hpp"
#include "zvt/config.hpp"
#include "zvt/ctlsock.hpp"
#include "zvt/main.hpp"
#include "zvt/pairing.hpp"
#include "zvt/service.hpp"

namespace zvt::cli {

namespace {

const char* const kAppRefusal =
    "This computer's Quorrel is run by the Orvane desktop app — use its menu bar icon instead (Start / Stop / "
    "Restart Service, Launch at Login).";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool isLink(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool existsNoFollow(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Removes a folder with everything in it, never following a link: a root that is a link is
// refused, and links inside are removed themselves.
base::Status removeRoot(const std::string& path) {
  if (isLink(path)) return base::Failf("{} is a symbolic link", path);
  const std::string parent = base::dir_name(path);
  base::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return base::Fail(base::sys_error("open " + parent, errno));
  return base::remove_tree_at(dir.get(), base::base_name(path), path);
}

std::string absolute(const std::string& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  return ec ? p : a.string();
}

// What the service's environment carries: the web folder of up's own environment (a
// service manager starts with a bare one) and the secret start flags.
std::vector<std::pair<std::string, std::string>> serviceEnv(const SplitArgs& split) {
  std::vector<std::pair<std::string, std::string>> vars;
  if (const std::string web = env("KG_WEB"); !web.empty()) vars.emplace_back("KG_WEB", web);
  vars.insert(vars.end(), split.secrets.begin(), split.secrets.end());
  return vars;
}

// The service manager's half of up: install the definition and (re)start it.
int installLaunchd(const std::vector<std::string>& start, const std::string& exe) {
  const std::string label = serviceLabel(start);
  const std::string log = serviceLog(start);
  const std::string plist = launchdPlistPath(label);
  if (auto st = base::make_dirs(base::dir_name(plist), 0755); !st) {
    std::cerr << "up: " << st.error().message() << "\n";
    return 1;
  }
  const SplitArgs split = splitSecretArgs(start);
  auto vars = serviceEnv(split);
  // Private: it may hold the secret start flags.
  if (auto st = base::write_file_atomic(plist, launchdPlist(label, exe, split.args, vars, log), 0600); !st) {
    std::cerr << "up: failed to write LaunchAgent: " << st.error().message() << "\n";
    return 1;
  }
  (void)runCmd("launchctl", {"unload", plist});
  if (auto st = runCmd("launchctl", {"load", plist}); !st) {
    std::cerr << "up: launchctl load failed: " << st.error().message() << "\n";
    return 1;
  }
  std::cout << "✓ Started and registered for login start (LaunchAgent). Logs: " << log << "\n";
  return 0;
}

int installSystemd(const std::vector<std::string>& start, const std::string& exe) {
  if (!hasSystemd()) {
    std::cerr << "up: systemd is not running on this machine (no /run/systemd/system), so there is no user service "
                 "to install — use  zvt start  instead.\n";
    return 1;
  }
  const std::string unit = serviceUnit(start);
  const std::string log = serviceLog(start);
  const std::string path = systemdUserUnitPath(unit);
  const std::string env_path = serviceEnvPath(start);

  // Secrets and the web folder reach the service through a private environment file.
  const SplitArgs split = splitSecretArgs(start);
  const auto vars = serviceEnv(split);
  if (auto st = base::make_dirs(base::dir_name(log), 0700); !st) {
    std::cerr << "up: " << st.error().message() << "\n";
    return 1;
  }
  if (vars.empty()) {
    ::unlink(env_path.c_str());
  } else if (auto st = base::write_file_atomic(env_path, envFileText(vars), 0600); !st) {
    std::cerr << "up: failed to write the service environment file: " << st.error().message() << "\n";
    return 1;
  }
  auto text = systemdUnitText(exe, split.args, vars.empty() ? "" : env_path, log);
  if (!text) {
    std::cerr << "up: failed to write the systemd unit: " << text.error().message() << "\n";
    return 1;
  }
  if (auto st = base::make_dirs(base::dir_name(path), 0755); !st) {
    std::cerr << "up: " << st.error().message() << "\n";
    return 1;
  }
  if (auto st = base::write_file_atomic(path, *text, 0600); !st) {
    std::cerr << "up: failed to write the systemd unit: " << st.error().message() << "\n";
    return 1;
  }
  if (auto st = systemctlUser({"daemon-reload"}); !st) {
    std::cerr << "up: systemctl --user daemon-reload failed: " << st.error().message() << "\n";
    return 1;
  }
  // A copy already running stops first, so the new start arguments take effect.
  (void)systemctlUser({"stop", unit});
  if (auto st = systemctlUser({"enable", "--now", unit}); !st) {
    std::cerr << "up: systemctl --user enable --now failed: " << st.error().message() << "\n";
    return 1;
  }
  std::cout << "✓ Started and registered for login start (systemd user unit " << unit << "). Logs: " << log << "\n";
  return 0;
}

}  // namespace

int upMain(const std::vector<std::string>& args) {
  std::string sink;
  auto parsed = ParseConfig(args, &sink);
  if (parsed && appManagedDaemon(*parsed)) {
    std::cerr << "up: " << kAppRefusal << "\n";
    return 1;
  }
  std::string exe = OwnExecutable();
  if (exe.empty()) {
    std::cerr << "up: cannot locate own path\n";
    return 1;
  }
  exe = absolute(exe);
  const std::vector<std::string> start = parsed ? mergeSpawnArgs(loadDaemonConfig(*parsed), args) : args;
  const int rc = kLaunchdServices ? installLaunchd(start, exe) : installSystemd(start, exe);
  if (rc != 0) return rc;
  std::cout << "\n" << std::flush;
  return QrMain(args);
}

int downMain(const std::vector<std::string>& args) {
  if (kLaunchdServices) {
    const std::string plist = launchdPlistPath(serviceLabel(args));
    (void)runCmd("launchctl", {"unload", plist});
    if (::unlink(plist.c_str()) != 0) {
      std::cout << "No registered LaunchAgent; if it is running in the background, try zvt stop.\n";
    } else {
      std::cout << "✓ Stopped and removed start-on-boot (LaunchAgent).\n";
    }
    return 0;
  }
  const std::string unit = serviceUnit(args);
  const std::string path = systemdUserUnitPath(unit);
  const bool systemd = hasSystemd();
  if (systemd) (void)systemctlUser({"disable", "--now", unit});
  if (::unlink(path.c_str()) != 0) {
    std::cout << "No registered systemd user unit; if it is running in the background, try zvt stop.\n";
    return 0;
  }
  ::unlink(serviceEnvPath(args).c_str());
  if (systemd) (void)systemctlUser({"daemon-reload"});
  std::cout << "✓ Stopped and removed start-on-boot (systemd user unit " << unit << ").\n";
  return 0;
}

int uninstallMain(const std::vector<std::string>& args) {
  bool yes = false, purge = false;
  for (const auto& a : args) {
    if (a == "-y" || a == "--yes") yes = true;
    if (a == "-purge" || a == "--purge") purge = true;
  }
  const std::string inst = serviceInstance(args);
  if (!yes) {
    if (!inst.empty()) {
      std::cout << "This will uninstall Quorrel instance " << inst
                << ": stop its service and remove start-on-boot (the program and web assets stay for other "
                   "instances). Continue? [y/N] ";
    } else {
      std::cout << "This will uninstall Quorrel: stop the service, remove start-on-boot, and delete the program and "
                   "web assets. Continue? [y/N] ";
    }
    std::cout << std::flush;
    std::string word;
    std::cin >> word;
    if (word != "y" && word != "Y") {
      std::cout << "Cancelled.\n";
      return 0;
    }
  }

  const std::string home = realHome();
  const std::string sudo_user = env("SUDO_USER");
  const bool for_sudo_user = !sudo_user.empty() && ::geteuid() == 0;
  const std::string state = home + "/.kiln-gate" + (inst.empty() ? "" : "-" + inst);
  std::string def;
  if (kLaunchdServices) {
    def = home + "/Library/LaunchAgents/" + serviceLabel(args) + ".plist";
    if (for_sudo_user) (void)runCmd("sudo", {"-n", "-u", sudo_user, "launchctl", "unload", def});
    else (void)runCmd("launchctl", {"unload", def});
  } else {
    const std::string unit = serviceUnit(args);
    def = systemdUserUnitPath(unit, home);
    if (hasSystemd()) {
      if (for_sudo_user) {
        // The user's own manager, reached as that user.
        const passwd* pw = ::getpwnam(sudo_user.c_str());
        const std::string runtime = pw ? "/run/user/" + std::to_string(pw->pw_uid) : "";
        (void)runCmd("sudo", {"-n", "-u", sudo_user, "env", "XDG_RUNTIME_DIR=" + runtime, "systemctl", "--user",
                              "disable", "--now", unit});
      } else {
        (void)systemctlUser({"disable", "--now", unit});
      }
    }
  }
  if (::unlink(def.c_str()) == 0) std::cout << "✓ Service stopped and start-on-boot removed\n";
  ::unlink((state + "/service.env").c_str());

  auto remove_root = [](const std::string& p, bool report_failure) {
    if (auto st = removeRoot(p); !st) {
      if (isLink(p)) std::cout << "! Not deleted (it is a symbolic link): " << p << "\n";
      else if (report_failure) std::cout << "! Delete failed (needs sudo): " << p << "\n";
      return false;
    }
    return true;
  };
  if (inst.empty()) {
    for (const std::string& dir : {std::string("/usr/local/share/zvt"), home + "/.local/share/zvt"}) {
      if (!existsNoFollow(dir)) continue;
      if (remove_root(dir, true)) std::cout << "✓ Deleted " << dir << "\n";
    }
  }
  if (purge) {
    if (existsNoFollow(state) && remove_root(state, false)) std::cout << "✓ Deleted pairing key and state " << state << "\n";
  } else if (existsNoFollow(state)) {
    std::cout << "· Kept pairing key/state " << state
              << " (so a reinstall needs no re-pairing; use zvt uninstall -purge to wipe it)\n";
  }
  if (!inst.empty()) {
    std::cout << "✓ Instance " << inst
              << " uninstalled (the program and web assets were kept; other instances keep working).\n";
    return 0;
  }
  const std::string exe = OwnExecutable();
  if (exe.empty()) return 0;
  if (exe.find("node_modules") != std::string::npos) {
    std::cout << "Installed via npm — finish with: sudo npm rm -g quorrel-cli\n"
              << "Everything else (service and assets) has been cleaned up.\n";
    return 0;
  }
  if (::unlink(exe.c_str()) != 0) {
    std::cout << "! Could not delete the binary (needs permission). Run: sudo rm " << exe << "\n";
  } else {
    std::cout << "✓ Deleted " << exe << "\n" << "Uninstall complete.\n";
  }
  return 0;
}

}  // namespace zvt::cli
