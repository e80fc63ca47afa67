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

}  // namespace zvt::window
