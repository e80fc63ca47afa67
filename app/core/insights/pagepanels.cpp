/*
 * Splits a confirm text into question and detail, and cuts long dialog texts at a character's
 * first byte.
 */
#include "app/core/insights/pagepanels.hpp"

namespace orvane {

ChatPanels::Confirm ChatPanels::confirm(const std::string& text) {
  const size_t nl = text.find('\n');
  if (nl == std::string::npos) return {text, std::nullopt};
  std::string rest = text.substr(nl + 1);
  const size_t b = rest.find_first_not_of("\r\n");
  // There was a line break but nothing else, so the detail is empty and not absent.
  if (b == std::string::npos) return {text.substr(0, nl), std::string()};
  const size_t e = rest.find_last_not_of("\r\n");
  return {text.substr(0, nl), rest.substr(b, e - b + 1)};
}

std::string ChatPanels::shown(std::string_view text, size_t maxChars, size_t maxLines) {
  size_t chars = 0, lines = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;  // inside a character
    // Tested before counting, so a text of exactly maxChars stays whole.
    if (chars == maxChars || lines > maxLines) return std::string(text.substr(0, i)) + "…";
    ++chars;
    if (c == '\n' && ++lines > maxLines) return std::string(text.substr(0, i)) + "…";
  }
  return std::string(text);
}

}  // namespace orvane
