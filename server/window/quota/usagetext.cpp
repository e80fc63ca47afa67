// The lines of the engine's "/usage" text: a window's percent and reset, and the week of one
// model.
#include <re2/re2.h>

#include "base/strings.hpp"
#include "server/window/quota/usage.hpp"

namespace zvt::window {

namespace {

int64_t firstPct(std::string_view line) {
  static const RE2 pct(R"((\d+)%)");
  std::string digits;
  if (!RE2::PartialMatch(line, pct, &digits)) return 0;
  try {
    return std::stoll(digits);
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::pair<int64_t, std::string> usageLine(std::string_view text, std::string_view key) {
  for (auto line : base::split(text, '\n')) {
    if (line.find(key) == std::string_view::npos) continue;
    std::string reset;
    if (size_t at = line.find("resets "); at != std::string_view::npos)
      reset = std::string(base::trim_space(line.substr(at + 7)));
    return {firstPct(line), reset};
  }
  return {0, ""};
}

std::pair<std::string, int64_t> usageModelWeek(std::string_view text) {
  for (auto line : base::split(text, '\n')) {
    size_t at = line.find("week (");
    if (at == std::string_view::npos || line.find("all models") != std::string_view::npos) continue;
    std::string_view rest = line.substr(at + 6);
    size_t close = rest.find(')');
    std::string name = close == std::string_view::npos ? "" : std::string(base::trim_space(rest.substr(0, close)));
    // A line that names no model is not the model's line.
    if (name.empty()) continue;
    return {name, firstPct(line)};
  }
  return {"", 0};
}

}  // namespace zvt::window
