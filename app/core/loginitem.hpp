// Launch at login: the autostart entry $XDG_CONFIG_HOME/autostart/com.brindle.Orvane.desktop
// that starts this program with "--login-item", its state for the views, and the default that
// turns it on the first time the app runs from an installed place. Loop thread only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/core/observers.hpp"
#include "app/core/settings.hpp"

namespace orvane {

class LoginItem {
 public:
  static constexpr const char* kFileName = "com.brindle.Orvane.desktop";

  // `autostartDir` holds the entry; `program` is the path the entry starts.
  LoginItem(std::string autostartDir, std::string program);
  // $XDG_CONFIG_HOME/autostart and this process's program.
  LoginItem();

  // Published state; every change reaches the observers.
  bool enabled = false;
  // Always false here: an autostart entry needs nobody's approval.
  bool needsApproval = false;
  // The failing call's message of the last change.
  std::optional<std::string> error;

  // Reads the entry: enabled when it starts this program and is neither Hidden nor
  // X-GNOME-Autostart-enabled=false.
  void refresh();
  // The user's switch: writes or removes the entry, then refreshes.
  void set(bool on);
  // The first-launch default, applied once per account ("loginItemDefaulted") and only from
  // an installed place.
  void enableOnFirstLaunchIfInstalled(Settings& defaults, const std::string& program);
  void enableOnFirstLaunchIfInstalled(Settings& defaults) { enableOnFirstLaunchIfInstalled(defaults, program_); }

  // "/usr/…", "/opt/…" or <home>/.local/…; "/usr" itself or "/optional/…" do not count.
  static bool isInstalled(const std::string& program, const std::string& home);
  // The entry's text for `program`.
  static std::string desktopEntry(const std::string& program);
  // One argument of an Exec key, quoted so that spaces, quotes, "$", "`", "\" and "%" reach
  // the program unchanged.
  static std::string quoteExecArg(const std::string& arg);
  // The Exec key's program, unquoted; nothing when the key is malformed.
  static std::optional<std::string> execProgram(const std::string& exec);

  const std::string& path() const { return path_; }
  const std::string& program() const { return program_; }

  int observe(std::function<void()> fn);
  void unobserve(int id);

 private:
  void notify();
  std::string dir_;
  std::string path_;
  std::string program_;
  Observers<> observers_;
};

}  // namespace orvane
