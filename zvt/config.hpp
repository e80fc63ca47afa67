// The server's settings: flags, their environment variables and the options saved by the
// last server start in daemon.json.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zvt::cli {

// The relay this build dials when no relay is given. This project runs none, so it is
// empty and the "auto" mode resolves to direct unless the user names a relay.
inline constexpr const char* kBuiltinRelayURL = "";

struct Config {
  std::string Mode;
  std::string Instance;
  std::string Addr;
  std::string Path;
  bool Insecure = false;
  bool JSON = false;
  std::string RelayURL;
  std::string RelayAdvertise;
  std::string PinCode;
  std::string PinSecret;
  std::string ShareRelay;
  std::string Room;
  std::string RoomToken;
  std::string Token;
  std::string WebRoot;
  std::string ClaudeBin;
  std::string CodexBin;
  std::string GeminiBin;
  bool StreamMode = true;
  std::string PermissionMode;
  std::string BrowseRoot;
  std::string SettingsPath;
  std::string StatePath;
  bool AutoUpdate = true;
  std::set<std::string> explicitFlags;

  bool Explicit(const std::string& name) const { return explicitFlags.count(name) > 0; }
};

// Parses flags (everything after the program or command word). On a flag error the parser's
// message and usage have been written to standard error (or `err_out` when given).
base::Result<Config> ParseConfig(const std::vector<std::string>& args, std::string* err_out = nullptr);

base::Status validInstanceName(const std::string& name);
// The instance named by an argument list, without parsing it; else KG_INSTANCE.
std::string InstanceOf(const std::vector<std::string>& args);

// The options of the last server start.
struct savedDaemon {
  std::vector<std::string> args;
  std::string addr;
  std::string path;
  std::string mode;
  std::string relayUrl;
  std::string relayAdvertise;
  std::string pinCode;
  std::string pinSecret;
};

std::string daemonCfgPath(const Config& c);
std::string encodeSavedDaemon(const savedDaemon& s);
std::optional<savedDaemon> decodeSavedDaemon(const std::string& text);
base::Status saveDaemonConfig(const Config& c, const std::vector<std::string>& args);
std::optional<savedDaemon> loadDaemonConfig(const Config& c);
void applySavedDaemonConfig(Config& c);
std::vector<std::string> mergeSpawnArgs(const std::optional<savedDaemon>& saved, const std::vector<std::string>& args);
std::string describeReuse(const Config& c, const std::vector<std::string>& args);

}  // namespace zvt::cli
