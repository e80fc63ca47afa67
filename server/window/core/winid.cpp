#include "server/window/core/winid.hpp"

namespace zvt::window {

bool safeWindowId(std::string_view id) {
  if (id.empty() || id.size() > kMaxWindowIdBytes) return false;
  if (id.find("..") != std::string_view::npos) return false;
  for (unsigned char c : id) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string pushSafeID(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (out.size() == 60) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      out.push_back(c);
  }
  return out;
}

}  // namespace zvt::window
