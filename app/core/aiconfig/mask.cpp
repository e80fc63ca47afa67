#include "app/core/aiconfig/mask.hpp"

#include <utility>

namespace orvane {

namespace {

// The byte length of the first n code points of s (all of s when it has fewer), and whether
// s has more than n.
std::pair<size_t, bool> prefix(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return {i, i < s.size()};
}

std::string maskPart(const std::string& part) {
  auto [cut, more] = prefix(part, 2);
  if (!more) return "••";
  return part.substr(0, cut) + "•••";
}

}  // namespace

std::string maskEmail(const std::string& s) {
  const size_t at = s.find('@');
  if (at != std::string::npos) return maskPart(s.substr(0, at)) + s.substr(at);
  if (s.empty()) return s;
  return maskPart(s);
}

}  // namespace orvane
