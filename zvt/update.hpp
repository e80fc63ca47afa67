// `zvt update`: replaces this installation by the newest release the way it was installed
// (npm, the install script or a source checkout) and restarts the server that runs it.
// Nothing fetched is installed or run unverified.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zvt/config.hpp"
#include "zvt/daemon.hpp"

namespace zvt::cli {

int updateMain(const std::vector<std::string>& args);

// The facts start-up turns into an update channel.
UpdateFacts gatherAutoUpdateFacts(const Config& c);
// (can run without a password, why not).
std::pair<bool, std::string> canUpdateUnattended(const std::string& exe, bool npm);

// The active systemd unit whose ExecStart starts `exe`: system folders first, then the
// user's own; empty name when none.
struct SystemdUnit {
  std::string name;
  bool user = false;
};
SystemdUnit findSystemdUnitFor(const std::string& exe);
bool execStartUses(std::string_view unitText, const std::string& exe);
bool systemctlActive(const std::string& unit, bool user = false);
void restartDeployedDaemon(const std::vector<std::string>& args);

bool dirWritable(const std::string& dir);
// "YYYYMMDD-HHMMSS" in local time.
std::string backupStamp();
// A version text npm may be asked for: it orders (relaxed semantic version) and holds only
// the characters of a version.
bool pinnableVersion(std::string_view v);

// The environment variable the background self-update sets, so the update knows nobody is
// at hand to vouch for an unchecked install script.
inline constexpr const char* kUnattendedEnv = "ZVT_UPDATE_UNATTENDED";

// A portable release (zvt-<version>-linux-<arch>.tar.gz) unpacked into a folder of its own
// carries this file; `zvt update` then installs the newest archive from the release source
// (the base address in ZVT_RELEASES, where <archive> and <archive>.sha256 are published).
inline constexpr const char* kPortableMarker = ".zvt-portable";
inline constexpr const char* kReleasesEnv = "ZVT_RELEASES";

}  // namespace zvt::cli
