// What the chat page may ask about the server's saved memories: share or reveal one by name,
// the anchor of the share popover, and the file a name stands for. Pure functions, no toolkit.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// A rectangle in points; the page's are in viewport coordinates (y grows downwards).
struct ChatRect {
  double x = 0, y = 0, width = 0, height = 0;
  // A rectangle of negative size is measured as its standardised one.
  double minX() const { return width < 0 ? x + width : x; }
  double minY() const { return height < 0 ? y + height : y; }
  double w() const { return width < 0 ? -width : width; }
  double h() const { return height < 0 ? -height : height; }
  double maxX() const { return minX() + w(); }
  double maxY() const { return minY() + h(); }
  bool operator==(const ChatRect&) const = default;
};

namespace ChatBridge {

struct MemoryAction {
  enum class Kind { share, reveal };
  Kind kind = Kind::reveal;
  std::string name;
  std::optional<ChatRect> rect;  // share only: where the clicked element sits on the page

  static MemoryAction share(std::string name, std::optional<ChatRect> rect = std::nullopt) {
    return {Kind::share, std::move(name), rect};
  }
  static MemoryAction reveal(std::string name) { return {Kind::reveal, std::move(name), std::nullopt}; }
  bool operator==(const MemoryAction&) const = default;
};

// The message body as the engine serialises it (JSON text):
// {"memory": "share"|"reveal", "name": …, "rect": {x, y, width, height}}. A share with an
// unreadable rectangle is still a share, without one.
std::optional<MemoryAction> memoryAction(std::string_view bodyJson);
// The rectangle to point the share popover at, inside `bounds`; flipped: y grows downwards.
ChatRect anchor(const std::optional<ChatRect>& r, const ChatRect& bounds, bool flipped);

}  // namespace ChatBridge

namespace ChatMemoryLib {

using Lstat = std::function<int(const char*, struct stat*)>;
// The regular file "<name>.jsonl" in `dir`, or nothing: a name the server would refuse, a
// path that leaves the folder, or anything but a regular file there (links included). `fm`
// is asked once, and only about a name that passes the rules.
std::optional<std::string> file(const std::string& name, const std::string& dir, const Lstat& fm = ::lstat);

}  // namespace ChatMemoryLib

}  // namespace orvane
