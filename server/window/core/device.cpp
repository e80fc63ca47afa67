/*
 * Asks the system for the host name and picks a readable system name out of os-release text. One
 * pass gathers three keys with their quotes removed, and the choice falls after the loop, so the
 * order of the keys does not matter.
 */
#include "server/window/core/device.hpp"

#include <unistd.h>

#include <climits>

#include "base/strings.hpp"

namespace zvt::window {

std::string deviceHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last zero byte is kept out of the call, so a truncated name is still terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

namespace {

// One value of a KEY=value line, with shell-style quotes removed.
std::string unquote(std::string_view v) {
  v = base::trim_space(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char q = v.front();
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // Only double quotes have escapes: "a\"b" gives a"b, and a lone backslash at the end stays.
      if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::string osReleaseName(const std::string& text) {
  std::string pretty, name, version;
  for (auto line : base::split(text, '\n')) {
    line = base::trim_space(line);
    size_t eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    auto val = unquote(line.substr(eq + 1));
    if (key == "PRETTY_NAME") pretty = val;
    else if (key == "NAME") name = val;
    else if (key == "VERSION_ID") version = val;
  }
  if (!pretty.empty()) return pretty;
  if (!name.empty() && !version.empty()) return name + " " + version;
  return name;
}

}  // namespace zvt::window
