#include "app/core/insights/pagepanels.hpp"

namespace orvane {

ChatPanels::Confirm ChatPanels::confirm(const std::string& text) {
  const size_t nl = text.find('\n');
  if (nl == std::string::npos) return {text, std::nullopt};
  std::string rest = text.substr(nl + 1);
  const size_t b = rest.find_first_not_of("\r\n");
  if (b == std::string::npos) return {text.substr(0, nl), std::string()};
  const size_t e = rest.find_last_not_of("\r\n");
  return {text.substr(0, nl), rest.substr(b, e - b + 1)};
}

}  // namespace orvane
