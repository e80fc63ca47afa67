#include "server/window/lifecycle/quickdir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "base/file.hpp"
#include "base/safe_path.hpp"
#include "fmt/format.h"
#include "server/window/core/manager.hpp"

namespace zvt::window {

std::string playgroundBase(const std::string& browseRoot, const std::string& home) {
  // The home folder is judged by its cleaned form: "/root/../etc" is not inside "/root".
  if (!home.empty() && !browseRoot.empty() && base::path_within(base::clean_path(home), browseRoot)) {
    return base::path_join(home, "Quorrel");
  }
  return base::path_join(browseRoot, "Quorrel");
}

std::string playgroundBase(const Manager& m) { return playgroundBase(m.browseRoot, base::home_dir()); }

base::Result<std::string> quickWindowDirIn(const std::string& base, std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string month = base::path_join(base::path_join(base, "对话"),
                                      fmt::format("{:04}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1));
  ZVT_TRYV(base::make_dirs(month, 0755));
  std::string name = fmt::format("{:04}-{:02}-{:02} {:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min);
  for (int n = 1; n <= 60; ++n) {
    std::string cand = base::path_join(month, n == 1 ? name : fmt::format("{}-{}", name, n));
    struct stat st{};
    if (::lstat(cand.c_str(), &st) != 0 && errno == ENOENT) {
      if (::mkdir(cand.c_str(), 0755) == 0) return cand;
      if (errno != EEXIST) return base::Fail(base::ErrnoError("mkdir " + cand, errno));
    }
  }
  return base::Fail(base::Error("同一分钟内新建太多窗口,请稍后再试"));
}

base::Result<std::string> quickWindowDir(const Manager& m, std::chrono::system_clock::time_point t) {
  return quickWindowDirIn(playgroundBase(m), t);
}

std::string quickWindowTitle(const std::string& name) {
  if (name.size() < 15 || name[10] != ' ') return name;
  std::string rest = name.substr(11);
  auto dash = rest.find('-');
  std::string timePart = dash == std::string::npos ? rest : rest.substr(0, dash);
  std::string suffix = dash == std::string::npos ? "" : rest.substr(dash);
  if (timePart.size() != 4) return name;
  for (char c : timePart)
    if (c < '0' || c > '9') return name;
  return name.substr(0, 11) + timePart.substr(0, 2) + ":" + timePart.substr(2) + suffix;
}

}  // namespace zvt::window
