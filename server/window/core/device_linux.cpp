// On Linux the system's name comes from os-release, the way sw_vers names macOS.
#include <sys/stat.h>

#include <mutex>

#include "base/file.hpp"
#include "server/window/core/device.hpp"

namespace zvt::window {

namespace {

std::string readOSName() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = base::read_file(path);
    if (!text) continue;
    if (auto name = osReleaseName(*text); !name.empty()) return name;
  }
  return "Linux";
}

}  // namespace

std::string deviceOSName() {
  // Every connection asks; the file is read again only once it changed (an upgrade).
  struct stat st{};
  const bool known = ::stat("/etc/os-release", &st) == 0;
  static std::mutex mu;
  static bool cached = false;
  static struct stat seen{};
  static std::string name;
  std::lock_guard lk(mu);
  if (!known || !cached || st.st_ino != seen.st_ino || st.st_dev != seen.st_dev || st.st_size != seen.st_size ||
      st.st_mtim.tv_sec != seen.st_mtim.tv_sec || st.st_mtim.tv_nsec != seen.st_mtim.tv_nsec) {
    name = readOSName();
    cached = known;
    seen = st;
  }
  return name;
}

}  // namespace zvt::window
