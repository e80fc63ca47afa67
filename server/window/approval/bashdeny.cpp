/*
 * Finds the Bash deny rule that a command line hits. The tool input's "command" is cut into simple
 * commands, and each is matched as a whole against the patterns taken from the project's settings
 * file. That file is read on each call, and whatever cannot be read or has the wrong shape counts
 * as no rules or no match.
 */
#include "server/window/approval/bashdeny.hpp"

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

namespace json = boost::json;

// Each separator gets its own pass over the parts left by the one before. For "ls 2>&1 | grep x"
// the "|" pass leaves "ls 2>&1 " and " grep x", then the "&" pass cuts the first into "ls 2>" and
// "1 "; trimming comes last.
std::vector<std::string> splitBashOps(std::string_view command) {
  static constexpr std::array<std::string_view, 6> kSeps = {"\n", ";", "&&", "||", "|", "&"};
  std::vector<std::string> parts{std::string(command)};
  for (auto sep : kSeps) {
    std::vector<std::string> next;
    for (const auto& p : parts) {
      size_t from = 0;
      for (;;) {
        size_t at = p.find(sep, from);
        if (at == std::string::npos) {
          next.push_back(p.substr(from));
          break;
        }
        next.push_back(p.substr(from, at - from));
        from = at + sep.size();
      }
    }
    parts = std::move(next);
  }
  std::vector<std::string> out;
  for (const auto& p : parts) {
    auto t = base::trim_space(p);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Scans without recursion, going back only to the latest star. With "a*c" on "abcbc" the star
// first takes "b", the pattern ends at the first "c" with text left over, so the star is widened
// to "bcb" and the last "c" matches.
bool globMatch(std::string_view pattern, std::string_view text) {
  size_t t = 0, p = 0;
  size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // A star is a wildcard even where the text holds a star too.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star == std::string_view::npos) {
      return false;
    } else {
      // Lets the star take one more character and retries the pattern just after it.
      p = star + 1;
      t = ++mark;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> bashDenyPatterns(const std::vector<std::string>& denyEntries) {
  std::vector<std::string> out;
  for (const auto& e : denyEntries) {
    // Drops the five characters of "Bash(" and the closing bracket: "Bash(rm *)" has 10, so 4
    // remain, "rm *". "Bash()" yields an empty pattern.
    if (e.size() >= 6 && e.starts_with("Bash(") && e.ends_with(")")) out.push_back(e.substr(5, e.size() - 6));
  }
  return out;
}

// Commands form the outer loop, so the earliest command in the line decides, not the earliest
// pattern: with "curl *" and "rm *", the line "rm x; curl y" returns "Bash(rm *)".
std::string matchBashDeny(const std::vector<std::string>& patterns, std::string_view command) {
  if (patterns.empty() || base::trim_space(command).empty()) return "";
  for (const auto& simple : splitBashOps(command)) {
    for (const auto& pat : patterns) {
      if (base::trim_space(pat) == "*") continue;
      if (globMatch(pat, simple)) return "Bash(" + pat + ")";
    }
  }
  return "";
}

std::vector<std::string> projectBashDenyRulesIn(const std::string& dir) {
  if (dir.empty()) return {};
  auto text = base::read_placed(base::path_join(base::path_join(dir, ".claude"), "settings.local.json"), base::kStateFileMax);
  if (!text) return {};
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return {};
  auto* perms = v.get_object().if_contains("permissions");
  if (perms == nullptr || !perms->is_object()) return {};
  auto* deny = perms->get_object().if_contains("deny");
  if (deny == nullptr || !deny->is_array()) return {};
  std::vector<std::string> entries;
  for (const auto& e : deny->get_array()) {
    if (e.is_string()) entries.emplace_back(e.get_string());
  }
  return bashDenyPatterns(entries);
}

std::vector<std::string> projectBashDenyRules(const Manager& m, const std::string& windowID) {
  auto w = m.get(windowID);
  return w ? projectBashDenyRulesIn(w->Dir) : std::vector<std::string>{};
}

std::pair<std::string, bool> bashDenied(const Manager& m, const std::string& windowID, std::string_view inputJson) {
  boost::system::error_code ec;
  json::value v = json::parse(inputJson, ec);
  if (ec || !v.is_object()) return {"", false};
  auto* c = v.get_object().if_contains("command");
  if (c == nullptr || !c->is_string() || base::trim_space(c->get_string()).empty()) return {"", false};
  auto rule = matchBashDeny(projectBashDenyRules(m, windowID), c->get_string());
  // A hit is never empty, since even an empty pattern would be wrapped as "Bash()", so the flag
  // can be taken from the text.
  return {rule, !rule.empty()};
}

}  // namespace zvt::window
