#include "server/window/git/run/gitread.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.hpp"

namespace zvt::window {

namespace {

int64_t number(std::string_view s) {
  char* end = nullptr;
  std::string t(s);
  long long v = std::strtoll(t.c_str(), &end, 10);
  return end && *end == 0 && !t.empty() ? v : 0;
}

}  // namespace

void readAheadBehind(std::string_view out, protocol::GitInfo& info) {
  std::vector<std::string_view> fields;
  for (auto part : base::split(base::trim_space(out), '\t'))
    for (auto f : base::split(part, ' '))
      if (!base::trim_space(f).empty()) fields.push_back(base::trim_space(f));
  if (fields.size() == 2) {
    info.behind = number(fields[0]);
    info.ahead = number(fields[1]);
  }
}

void readStatusLines(std::string_view out, protocol::GitInfo& info) {
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  for (auto line : base::split(out, '\n')) {
    if (base::trim_space(line).empty()) continue;
    ++info.dirty;
    if (info.files.size() < kGitMaxFiles) info.files.emplace_back(line);
  }
}

void readCommits(std::string_view out, protocol::GitInfo& info) {
  for (auto line : base::split(out, '\n')) {
    auto parts = base::split(line, '\x1f');
    if (parts.size() != 4) continue;
    info.commits.push_back({std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), std::string(parts[3])});
  }
}

}  // namespace zvt::window
