// On Linux the system's name comes from os-release, the way sw_vers names macOS.
#include "base/file.hpp"
#include "server/window/core/device.hpp"

namespace zvt::window {

std::string deviceOSName() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = base::read_file(path);
    if (!text) continue;
    if (auto name = osReleaseName(*text); !name.empty()) return name;
  }
  return "Linux";
}

}  // namespace zvt::window
