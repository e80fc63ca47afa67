// The seam between `zvt _overlay` and the desktop module's overlay window, and the drawing
// rules both the window and its tests go by. Plain data only, like the module's other entry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace zvt::desktop {

// int zvt_desktop_overlay(uint32_t displayid): runs the window until the end of its standard
// input; the exit status (0, or kOverlayNoScreen).
inline constexpr char kOverlayEntry[] = "zvt_desktop_overlay";
using OverlayEntryFn = int (*)(uint32_t displayid);
inline constexpr int kOverlayNoScreen = 3;

struct OverlayRGBA {
  double r = 1.0, g = 59.0 / 255, b = 48.0 / 255, a = 1.0;
  bool operator==(const OverlayRGBA&) const = default;
};

// "#RRGGBB" or "#RRGGBBAA"; anything else the default red (#FF3B30).
inline OverlayRGBA OverlayColor(const std::string& s) {
  if (s.empty() || s[0] != '#' || (s.size() != 7 && s.size() != 9)) return {};
  uint32_t v = 0;
  for (size_t i = 1; i < s.size(); i++) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return {};
    v = v << 4 | static_cast<uint32_t>(d);
  }
  if (s.size() == 7) v = v << 8 | 0xFF;
  return {(v >> 24 & 0xFF) / 255.0, (v >> 16 & 0xFF) / 255.0, (v >> 8 & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

// A line's width in pixels on a view this high: 4 when none is given, grown on tall screens.
inline double OverlayLineWidth(double width, double viewH) {
  return (width <= 0 ? 4.0 : width) * std::max(viewH / 900.0, 1.0);
}

}  // namespace zvt::desktop
