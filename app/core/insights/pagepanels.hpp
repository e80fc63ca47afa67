// How the chat page's script dialogs are worded. Pure functions, no toolkit.
#pragma once

#include <optional>
#include <string>

namespace orvane::ChatPanels {

struct Confirm {
  std::string message;
  std::optional<std::string> informative;  // only for a message with a line break
  bool operator==(const Confirm&) const = default;
};
// The question before the first "\n" as the message; the rest, without the line breaks
// around it, as the informative text.
Confirm confirm(const std::string& text);

}  // namespace orvane::ChatPanels
