// Bash deny rules of a project: the Bash(pattern) entries of the deny list in the
// window folder's .claude/settings.local.json, matched against each simple command of a
// shell command line. A match does not refuse the call; it puts a confirm card to the user.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zvt::window {

class Manager;

// The simple commands of a command line, split at "\n", ";", "&&", "||", "|" and "&" in
// that order, trimmed, empty parts dropped. Shell quoting is not understood.
std::vector<std::string> splitBashOps(std::string_view command);
// Whole-text match where "*" stands for any run of characters; nothing else is special.
bool globMatch(std::string_view pattern, std::string_view text);
// The patterns of the Bash(...) entries of a deny list, in list order.
std::vector<std::string> bashDenyPatterns(const std::vector<std::string>& denyEntries);
// "Bash(<pattern>)" of the first pattern that matches a simple command of the line, or
// empty. A pattern that is only a star is ignored.
std::string matchBashDeny(const std::vector<std::string>& patterns, std::string_view command);

// The Bash deny patterns of the project in dir; none when the file is missing or malformed.
std::vector<std::string> projectBashDenyRulesIn(const std::string& dir);
std::vector<std::string> projectBashDenyRules(const Manager& m, const std::string& windowID);
// The matched rule and true when the "command" of the tool input hits a deny rule.
std::pair<std::string, bool> bashDenied(const Manager& m, const std::string& windowID, std::string_view inputJson);

}  // namespace zvt::window
