// The app's own update state as the views and the quit path read it. Nothing fills it yet:
// without an update framework no update is ever downloaded, so readyVersion stays empty.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace orvane {

struct Updater {
  bool enabled = false;
  // The version of a downloaded update waiting to be installed.
  std::optional<std::string> readyVersion;
  // Installs the downloaded update now (ends the process); empty while none waits.
  std::function<void()> installNow;
  // Called right before installing.
  std::function<void()> onWillInstall;
  bool installWhenReady = false;
  // A started update framework (none here).
  bool hasController() const { return false; }
};

}  // namespace orvane
