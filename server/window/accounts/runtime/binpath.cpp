#include "server/window/accounts/runtime/binpath.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "base/file.hpp"
#include "base/strings.hpp"

namespace zvt::window {

bool trustedBinDir(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & S_IWOTH) != 0) return false;
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

std::string userBinPath(const std::string& path, const std::string& home, bool (*isDir)(const std::string&)) {
  std::set<std::string> have;
  for (auto& part : base::split(path, ':')) have.insert(std::string(part));
  const std::vector<std::string> candidates = {
      base::path_join(home, ".local/bin"), base::path_join(home, ".claude/local"), "/opt/homebrew/bin",
      "/usr/local/bin", base::path_join(home, ".npm-global/bin"), base::path_join(home, ".bun/bin"),
      "/usr/bin", "/bin",
  };
  std::string front;
  for (const auto& c : candidates) {
    // Without a home folder its candidates would be relative, found from whatever folder
    // a child starts in; the root's "/.local/bin" is left out for the same reason.
    if (c.empty() || c[0] != '/') continue;
    if (have.count(c) != 0 || !isDir(c)) continue;
    have.insert(c);
    if (!front.empty()) front += ":";
    front += c;
  }
  if (front.empty()) return path;
  return path.empty() ? front : front + ":" + path;
}

void EnsureUserBinPath() {
  std::string home = base::home_dir();
  if (home.empty() && ::geteuid() == 0) home = "/root";
  const char* p = ::getenv("PATH");
  const std::string path = p != nullptr ? p : "";
  const std::string next = userBinPath(path, home, trustedBinDir);
  if (next != path) ::setenv("PATH", next.c_str(), 1);
}

}  // namespace zvt::window
