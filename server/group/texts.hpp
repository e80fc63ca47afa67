// The texts a group job carries and the blocks they add to a prompt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zvt::group {

struct job;

// The display line of a job in the member window's chat, in the window's locale.
std::string displayText(const std::string& windowLocale, const std::string& groupTitle, const job& j,
                        const std::string& sender);
// The display line followed by the group-chat-context block holding `context`.
std::string dispatchPrompt(const std::string& display, const std::string& context);
// What a finished turn posts as its report.
std::string reportText(std::string_view text, const std::string& groupLocale);
// The first non-blank line, cut to 120 characters.
std::string firstLine(std::string_view text);
// Local time of day as "HH:MM".
std::string clock(int64_t ms);
// The text without a leading member-role block and without the group-chat-context block;
// used where a title is made from what the user sent.
std::string StripBlocks(std::string_view text);

}  // namespace zvt::group
