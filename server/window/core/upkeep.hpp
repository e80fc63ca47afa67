// What the device information reports about the computer's upkeep: git and the server's version.
#pragma once

#include <string>

namespace zvt::window {

// git is on the search path and answers its version.
bool gitAvailable();
// gitAvailable, cached for two minutes; callers wait for one check rather than run several.
bool GitInstalled();
// The next GitInstalled checks again.
void invalidateGitCache();

// The running server's version, recorded once at start-up before any task runs.
void setCurrentVersion(std::string v);

struct UpdateInfo {
  std::string current;
  std::string latest;  // the newest published version shown to users; empty until a check answered
  bool available = false;
};
// No update check runs in this server, so the newest version stays unknown and no update is
// offered.
UpdateInfo ServerUpdateInfo();

}  // namespace zvt::window
