#include "app/core/insights/downloadname.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "app/core/daemonstatus.hpp"

namespace orvane {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string cleaned(std::string s) {
  for (char& c : s)
    if (c == '/' || c == ':') c = '_';
  size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  s = s.substr(b, e - b);
  if (s.empty() || s == "." || s == "..") return "download";
  return s;
}

std::string joined(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

std::string ChatURL::downloadDestination(const std::string& dir, const std::string& suggested,
                                         const std::function<bool(const std::string&)>& exists) {
  const std::string name = cleaned(suggested);
  const std::string first = joined(dir, name);
  if (!exists(first)) return first;
  // A dot that opens or ends the name starts no extension (".profile", "notes.").
  std::string base = name, ext;
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && dot + 1 != name.size()) {
    base = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  const std::string tail = ext.empty() ? "" : "." + ext;
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = joined(dir, base + " (" + std::to_string(n) + ")" + tail);
    if (!exists(candidate)) return candidate;
  }
  return joined(dir, base + "-" + newRequestId().substr(0, 8) + tail);
}

bool ChatURL::taken(const std::string& path) {
  struct stat st {};
  // Anything lstat cannot rule out (permission, a too-long name) counts as taken too.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace orvane
