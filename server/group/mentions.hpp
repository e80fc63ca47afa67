// Who a text addresses with "@name", and the part of a message that concerns one member.
// Pure functions of a text and the group's member names (in member order).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zvt::group {

struct mentionResult {
  std::vector<std::string> hits;     // names, in order of first mention, each once
  bool all = false;                  // everyone was addressed
  std::vector<std::string> unknown;  // tokens after a mention sign that name no member
};

// The names and everyone flag of one line.
struct owner {
  std::vector<std::string> hits;
  bool all = false;
};

mentionResult parseMentions(std::string_view text, const std::vector<std::string>& names);
// Mentions of the lines that begin with one (list, quote and emphasis marks aside).
owner lineLeadMentions(std::string_view text, const std::vector<std::string>& names);
// The final text of a turn with the earlier texts in front whose line-leading assignments
// name members that the final text does not mention.
std::string withEarlierAssignments(std::string_view final, const std::vector<std::string>& earlier,
                                   const std::vector<std::string>& names);
// The member's part of a message; empty when no line was addressed (the caller then gives
// the whole text). `preamble`: lines before the first addressed line belong to everyone.
std::string partFor(std::string_view text, std::string_view name, const std::vector<std::string>& names,
                    bool preamble);

bool boundaryOK(std::u32string_view name, std::u32string_view after);
// Length of an everyone alias at the start of `after`, or 0.
size_t allAlias(std::u32string_view after, const std::function<bool(std::u32string_view)>& isMemberName);
std::u32string unknownToken(std::u32string_view after);
std::string trimMarkdownLead(std::string_view line);
bool headingLike(std::string_view line);

// The text without the "<!-- SUGGEST: ... -->" comments an agent may leave.
std::string stripSuggest(std::string_view text);

std::u32string toU32(std::string_view s);
std::string toU8(std::u32string_view s);

}  // namespace zvt::group
