/*
 * Answers questions about files by asking the system on each call, with failures becoming false or
 * "".
 */
#include "app/core/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace orvane {

bool isFile(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isExecutableFile(const std::string& path) {
  return isFile(path) && ::access(path.c_str(), X_OK) == 0;
}

std::string runningProgram() {
  char buf[PATH_MAX];
  // No terminator is written, so the length matters.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace orvane
