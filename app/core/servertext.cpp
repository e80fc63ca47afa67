#include "app/core/servertext.hpp"

namespace orvane {

namespace {

// The length of the bidi control starting at s[i] (all are three bytes in UTF-8, U+061C two),
// or 0.
size_t bidiControlAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (i + 1 < s.size() && b(0) == 0xD8 && b(1) == 0x9C) return 2;  // U+061C
  if (i + 2 >= s.size() || b(0) != 0xE2) return 0;
  if (b(1) == 0x80 && (b(2) == 0x8E || b(2) == 0x8F)) return 3;   // U+200E, U+200F
  if (b(1) == 0x80 && b(2) >= 0xAA && b(2) <= 0xAE) return 3;     // U+202A..U+202E
  if (b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9) return 3;     // U+2066..U+2069
  return 0;
}

}  // namespace

std::string withoutBidiControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (size_t n = bidiControlAt(text, i)) {
      i += n;
      continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace orvane
