// How the chat page's script dialogs are worded. Pure functions, no toolkit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::ChatPanels {

struct Confirm {
  std::string message;
  std::optional<std::string> informative;  // only for a message with a line break
  bool operator==(const Confirm&) const = default;
};
// The question before the first "\n" as the message; the rest, without the line breaks
// around it, as the informative text.
Confirm confirm(const std::string& text);

// What a dialog shows of a page's text: at most `maxChars` characters and `maxLines` lines,
// cut at a character's boundary and ended with "…" when cut, so a page cannot hand the app a
// megabyte (or a window taller than any screen) to lay out.
inline constexpr size_t kShownChars = 3000;
inline constexpr size_t kShownLines = 40;
std::string shown(std::string_view text, size_t maxChars = kShownChars, size_t maxLines = kShownLines);

}  // namespace orvane::ChatPanels
