/*
 * Turns a chat page's JSON message into a typed memory action, places the share popover's anchor
 * and maps a memory's name to a file. memoryAction checks only the message's shape, so a name such
 * as "../notes" gets through it and is refused later by file. A rectangle that readRect accepts
 * travels inside the share action and is fitted into the view by anchor. No state is kept between
 * calls, and the file system is reached only through the Lstat function handed to file.
 */
#include "app/core/insights/memorylib.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <boost/json.hpp>

namespace orvane {
namespace {

// Accepts any of the parser's three number kinds; a string such as "10", a bool or null counts as
// no number.
std::optional<double> number(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  const auto& v = it->value();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

std::optional<ChatRect> readRect(const boost::json::object& body) {
  auto it = body.find("rect");
  if (it == body.end() || !it->value().is_object()) return std::nullopt;
  const auto& o = it->value().get_object();
  auto x = number(o, "x"), y = number(o, "y"), w = number(o, "width"), h = number(o, "height");
  // All four members are needed. x and y may be negative, as for an element scrolled partly out of
  // view.
  if (!x || !y || !w || !h) return std::nullopt;
  // "!(>= 0)" also refuses NaN.
  if (!(*w >= 0) || !(*h >= 0)) return std::nullopt;
  return ChatRect{*x, *y, *w, *h};
}

// Purely textual, so links are not resolved: "/a/sub/.." normalises to "/a/" and ends as "/a". A
// lone "/" is kept.
std::string standardised(const std::string& p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::optional<ChatBridge::MemoryAction> ChatBridge::memoryAction(std::string_view bodyJson) {
  boost::system::error_code ec;
  const boost::json::value body = boost::json::parse(bodyJson, ec);
  if (ec || !body.is_object()) return std::nullopt;
  const auto& o = body.get_object();
  auto verb = o.find("memory");
  if (verb == o.end() || !verb->value().is_string()) return std::nullopt;
  auto name = o.find("name");
  if (name == o.end() || !name->value().is_string() || name->value().get_string().empty()) return std::nullopt;
  std::string n(name->value().get_string());
  const auto& v = verb->value().get_string();
  // Only a share looks at the rectangle; a bad one on a reveal is ignored.
  if (v == "share") return MemoryAction::share(std::move(n), readRect(o));
  if (v == "reveal") return MemoryAction::reveal(std::move(n));
  return std::nullopt;
}

ChatRect ChatBridge::anchor(const std::optional<ChatRect>& r, const ChatRect& b, bool flipped) {
  const double midX = b.minX() + b.w() / 2, midY = b.minY() + b.h() / 2;
  // The fallback is a 2 by 2 square at the centre, the same in both orientations, so it can return
  // before the flip.
  if (!r || !std::isfinite(r->width) || !std::isfinite(r->height)) return {midX - 1, midY - 1, 2, 2};
  const double w = std::min(b.w(), std::max(1.0, r->w()));
  const double h = std::min(b.h(), std::max(1.0, r->h()));
  // In a view of 800 by 600, a 50 wide rectangle at x 790 moves to 750. Its y of 10 with height 1
  // becomes 0 + 600 - 10 - 1 = 589 when not flipped.
  const double x = std::min(b.maxX() - w, std::max(r->minX(), b.minX()));
  double y = std::min(b.maxY() - h, std::max(r->minY(), b.minY()));
  // The page measures from the top.
  if (!flipped) y = b.minY() + b.maxY() - y - h;
  return {x, y, w, h};
}

std::optional<std::string> ChatMemoryLib::file(const std::string& name, const std::string& dir, const Lstat& fm) {
  if (name.empty() || name.front() == '.') return std::nullopt;
  // The explicit length 3 makes the NUL part of the set; without it the literal would end before
  // it.
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return std::nullopt;
  // Counted in bytes, before ".jsonl" is added.
  if (name.size() > 250) return std::nullopt;
  const std::string path = (!dir.empty() && dir.back() == '/' ? dir : dir + "/") + name + ".jsonl";
  // An empty dir ends here too: the path's parent is "/", which differs from "".
  if (standardised(std::filesystem::path(path).parent_path().string()) != standardised(dir)) return std::nullopt;
  struct stat st {};
  // With lstat a link reports itself and not its target, so S_ISREG refuses it.
  if (fm(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

}  // namespace orvane
