// The desktop module's input side: XTest events, the keymap for typed text, the CLIPBOARD
// selection and the accessibility focus, as plain functions beside the capture's entry. The
// rules the program's front applies before it calls them are inline here, so they are tested
// without an X server.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zvt::desktop {

inline constexpr int kNativeInputAbi = 1;
inline constexpr char kNativeInputEntry[] = "zvt_desktop_input";

struct NativeInput {
  int abi;
  size_t size;  // sizeof(NativeInput) as the module was built
  // The display opens and offers XTEST.
  bool (*trusted)();
  // Absolute root coordinates; the server turns a move with a held button into a drag.
  void (*motion)(int x, int y);
  void (*button)(int xbutton, bool down);
  void (*key)(int keycode, bool down);
  // Types each keysym (press, release), borrowing spare keycodes for those the map lacks.
  void (*type)(const uint32_t* keysyms, size_t n);
  // -1 when the accessibility bus does not answer in time.
  int (*textFocused)();
  int64_t (*clipChangeID)();
  // A malloc'ed copy (freed with clipFree), or null when the clipboard holds no text.
  char* (*clipRead)(size_t* len);
  void (*clipFree)(char* p);
  // 0 when the selection is ours.
  int (*clipWrite)(const char* data, size_t len);
};

// At most this many UTF-16 units of one text are typed.
inline constexpr size_t kTextUnits = 512;

// The code points of a UTF-8 text whose UTF-16 form fits in kTextUnits units; a pair that
// would be split by the cut is left out whole. Ill-formed bytes become U+FFFD.
inline std::vector<char32_t> TextCodePoints(std::string_view s) {
  std::vector<char32_t> out;
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    size_t len = 1;
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b < 0xE0 && cont(1)) {
      cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
      cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
      if (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
    } else if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
      cp = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    if (cp == 0) break;  // a text ends at an embedded zero
    const size_t need = cp > 0xFFFF ? 2 : 1;
    if (units + need > kTextUnits) break;
    units += need;
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The keysym that types a code point: Latin-1 as it is, line ends and tabs as their keys,
// everything else the Unicode keysym.
inline uint32_t KeysymFor(char32_t cp) {
  if (cp == '\n' || cp == '\r') return 0xFF0D;  // Return
  if (cp == '\t') return 0xFF09;                // Tab
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x1000000u + cp;
}

// The X button of a client's button number.
inline int XButton(int64_t b) {
  switch (b) {
    case 1: return 3;
    case 2: return 2;
    default: return 1;
  }
}

// Pixel scrolling as wheel clicks: each axis keeps what did not make a whole click.
struct ScrollClicks {
  int64_t restX = 0, restY = 0;
  static constexpr int64_t kPerClick = 40;
  struct Clicks {
    int button;  // 4 up, 5 down, 6 left, 7 right
    int64_t n;
  };
  // The clicks of one message, vertical first.
  std::vector<Clicks> add(double dx, double dy) {
    std::vector<Clicks> out;
    auto axis = [&](int64_t& rest, double d, int pos, int neg) {
      rest += static_cast<int64_t>(std::trunc(std::isfinite(d) ? std::clamp(d, -1e9, 1e9) : 0));
      const int64_t n = rest / kPerClick;  // toward zero: the rest keeps its sign
      rest -= n * kPerClick;
      if (n > 0) out.push_back({pos, n});
      if (n < 0) out.push_back({neg, -n});
    };
    axis(restY, dy, 4, 5);
    axis(restX, dx, 6, 7);
    return out;
  }
};

struct PointRect {
  double x = 0, y = 0, w = 0, h = 0;
};

// The root point of fractions of the target (not clamped).
inline std::pair<double, double> PointOf(const PointRect& t, double fx, double fy) {
  return {fx * t.w + t.x, fy * t.h + t.y};
}

// A relative move from p, kept on the monitor holding p (else the target), as fractions of
// the target.
inline std::pair<double, double> RelMoveFractions(const PointRect& target, const std::vector<PointRect>& monitors,
                                                  std::pair<double, double> p, double dx, double dy) {
  PointRect b = target;
  for (const auto& m : monitors)
    if (p.first >= m.x && p.first < m.x + m.w && p.second >= m.y && p.second < m.y + m.h) {
      b = m;
      break;
    }
  double qx = p.first + dx, qy = p.second + dy;
  qx = std::max(b.x, std::min(qx, b.x + b.w - 1));
  qy = std::max(b.y, std::min(qy, b.y + b.h - 1));
  if (target.w <= 0 || target.h <= 0) return {0, 0};
  return {(qx - target.x) / target.w, (qy - target.y) / target.h};
}

}  // namespace zvt::desktop
