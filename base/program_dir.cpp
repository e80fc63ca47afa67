#include "base/program_dir.hpp"

#include <unistd.h>

#include <climits>
#include <string_view>

namespace zvt::base {

std::string program_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string p(buf, static_cast<size_t>(n));
  constexpr std::string_view kGone = " (deleted)";
  if (p.ends_with(kGone)) p.resize(p.size() - kGone.size());
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "" : p.substr(0, slash);
}

}  // namespace zvt::base
