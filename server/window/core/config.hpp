// config.json: the global settings that belong to no window, next to windows.json.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "server/window/core/records.hpp"
#include "server/window/core/services.hpp"

namespace zvt::window {

// Prefixes and suffixes of wraps seen before, to strip them from shown messages.
struct wrapHistory {
  std::vector<std::string> prefixes;
  std::vector<std::string> suffixes;
  bool scanned = false;

  static constexpr std::string_view kName = "wrapHistory";
  static constexpr bool kLocal = true;
  bool operator==(const wrapHistory&) const = default;
  static constexpr auto fields() {
    using protocol::Rule;
    using protocol::field;
    return std::tuple{
        field("prefixes", &wrapHistory::prefixes, Rule::kOmit),
        field("suffixes", &wrapHistory::suffixes, Rule::kOmit),
        field("scanned", &wrapHistory::scanned, Rule::kOmit),
    };
  }
};

struct appConfig {
  std::string settingsPath;
  std::vector<protocol::MCPServerInfo> mcpServers;
  std::vector<protocol::HookRule> hooks;
  std::string proxyUrl;
  bool proxyEnabled = false;
  int64_t proxyRev = 0;
  std::string currentAccount;
  bool mainAccountRemoved = false;
  int64_t uploadTtlHours = 0;
  std::optional<int64_t> compactAtWan;
  std::optional<int64_t> compactKeepWan;
  bool keepAwakeOff = false;
  bool askToolsOff = false;
  bool autoSwitchAccount = false;
  bool autoRestoreModel = false;
  std::map<std::string, std::string> autoRestoreTarget;
  std::map<std::string, WarnMark> quotaWarned;
  std::optional<protocol::SupervisorSettings> supervisor;
  std::vector<protocol::WrapItem> wrapItems;
  std::optional<wrapHistory> wrapHistory_;

  static constexpr std::string_view kName = "appConfig";
  static constexpr bool kLocal = true;
  bool operator==(const appConfig&) const = default;
  static constexpr auto fields() {
    using protocol::Rule;
    using protocol::field;
    using C = appConfig;
    return std::tuple{
        field("settingsPath", &C::settingsPath, Rule::kKeep),
        field("mcpServers", &C::mcpServers, Rule::kOmit),
        field("hooks", &C::hooks, Rule::kOmit),
        field("proxyUrl", &C::proxyUrl, Rule::kOmit),
        field("proxyEnabled", &C::proxyEnabled, Rule::kOmit),
        field("proxyRev", &C::proxyRev, Rule::kOmit),
        field("currentAccount", &C::currentAccount, Rule::kOmit),
        field("mainAccountRemoved", &C::mainAccountRemoved, Rule::kOmit),
        field("uploadTtlHours", &C::uploadTtlHours, Rule::kOmit),
        field("compactAtWan", &C::compactAtWan, Rule::kOmit),
        field("compactKeepWan", &C::compactKeepWan, Rule::kOmit),
        field("keepAwakeOff", &C::keepAwakeOff, Rule::kOmit),
        field("askToolsOff", &C::askToolsOff, Rule::kOmit),
        field("autoSwitchAccount", &C::autoSwitchAccount, Rule::kOmit),
        field("autoRestoreModel", &C::autoRestoreModel, Rule::kOmit),
        field("autoRestoreTarget", &C::autoRestoreTarget, Rule::kOmit),
        field("quotaWarned", &C::quotaWarned, Rule::kOmit),
        field("supervisor", &C::supervisor, Rule::kOmit),
        field("wrapItems", &C::wrapItems, Rule::kOmit),
        field("wrapHistory", &C::wrapHistory_, Rule::kOmit),
    };
  }
};

// How a load went.
enum class ConfigLoad {
  kMissing,  // no path or no file: defaults
  kLoaded,
  kFailed,   // the file exists but could not be read or parsed: defaults
};

struct LoadedConfig {
  appConfig cfg;
  ConfigLoad how = ConfigLoad::kMissing;
  // The text of a file that was read but did not decode (it has been moved aside).
  std::optional<std::string> raw;
  bool loaded() const { return how == ConfigLoad::kLoaded; }
};

// Reads and decodes path. A file that exists but does not parse is renamed
// "<path>.corrupt-<unix>" so the next save cannot silently replace it. A loaded file is
// set to mode 0600.
LoadedConfig loadConfig(const std::string& path);
// Writes cfg atomically at mode 0600; silent on failure, leaving the previous file.
base::Status saveConfig(const std::string& path, const appConfig& cfg);

std::string encodeConfig(const appConfig& cfg);

// Clamps applied when settings are loaded or set.
int64_t clampCompactAtWan(int64_t v);    // 1..6 -> 7, 7..96 kept, else 0
int64_t clampCompactKeepWan(int64_t v);  // 0..16
protocol::SupervisorSettings normalizeSupervisor(protocol::SupervisorSettings s);
int64_t clampUploadTTL(int64_t hours);   // 0..8760

}  // namespace zvt::window
