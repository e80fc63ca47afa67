// The app's user defaults: a flat JSON object of texts and switches in
// $XDG_CONFIG_HOME/orvane/settings.json, written whole (atomically, 0600) on every change.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"

namespace orvane {

class Settings {
 public:
  // The keys the app uses.
  static constexpr const char* kZvtPath = "zvtPath";
  static constexpr const char* kDevArgs = "devArgs";
  static constexpr const char* kShowMenuBarIcon = "showMenuBarIcon";
  static constexpr const char* kLoginItemDefaulted = "loginItemDefaulted";
  static constexpr const char* kFullDiskGuideOffered = "fullDiskGuideOffered";
  static constexpr const char* kFullDiskSettingsOpened = "fullDiskSettingsOpened";
  static constexpr const char* kDevUpdates = "devUpdates";
  static constexpr const char* kDevFeedURL = "devFeedURL";
  static constexpr const char* kDevUpdateNow = "devUpdateNow";

  // $XDG_CONFIG_HOME/orvane/settings.json ($HOME/.config when unset or not absolute).
  static std::string defaultPath();
  // Reads `path`; a missing, unreadable or malformed file gives no stored values, and
  // members that are neither text nor a switch are left out. A file that is there but cannot
  // be read as an object (a hand edit's syntax error) is first moved aside to
  // "<path>.bad-<unix time>" and said in the log, so the next save does not replace it.
  static Settings load(const std::string& path);
  // Removes the temporaries a save that was killed left beside `path` (start only, while no
  // save of this app runs).
  static void removeTemporaries(const std::string& path);
  static Settings load() { return load(defaultPath()); }

  explicit Settings(std::string path = {}) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // A stored text; nothing when absent or stored as a switch.
  std::optional<std::string> text(const std::string& key) const;
  // A stored switch, else the key's default (showMenuBarIcon: true; others false).
  bool flag(const std::string& key) const;
  // Store and write the file; the value stays set in memory even when writing fails.
  zvt::base::Status setText(const std::string& key, const std::string& value);
  zvt::base::Status setFlag(const std::string& key, bool value);
  zvt::base::Status remove(const std::string& key);

  // The file's text for the current values (keys sorted).
  std::string encode() const;

 private:
  zvt::base::Status save() const;
  std::string path_;
  std::map<std::string, std::variant<bool, std::string>> values_;
};

}  // namespace orvane
