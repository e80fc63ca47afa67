/*
 * Draws the icon's shape with cairo, then uses only the alpha of that drawing as a coverage mask.
 * A second pass over the pixels paints the mask white, adds a dark rim around it and writes the
 * result with colour not multiplied by alpha. Dimming is divided out of the mask first and applied
 * once at the end, so shape and rim fade together.
 */
#include "app/platform/menubaricon.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "app/core/menupanel.hpp"

namespace orvane::platform {

namespace {

// The rim's opacity where the drawing beside it is solid, before any dimming.
constexpr double kRimAlpha = 0.55;
constexpr double kRimGrey = 32;

void diamond(cairo_t* cr, const MenuBarIcon::Point (&p)[4]) {
  cairo_move_to(cr, p[0].x, p[0].y);
  for (int i = 1; i < 4; ++i) cairo_line_to(cr, p[i].x, p[i].y);
  cairo_close_path(cr);
}

}  // namespace

std::vector<uint8_t> menuBarIconPixels(bool running, bool dimmed, int px) {
  std::vector<uint8_t> out(static_cast<size_t>(px) * px * 4, 0);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, px, px);
  cairo_t* cr = cairo_create(s);
  // Points with y up: flip and scale to the pixel size.
  cairo_scale(cr, px / MenuBarIcon::kSize, -px / MenuBarIcon::kSize);
  // With the flip, y = kSize lands on the top row and y = 0 on the bottom edge.
  cairo_translate(cr, 0, -MenuBarIcon::kSize);
  cairo_set_source_rgba(cr, 0, 0, 0, MenuBarIcon::alpha(dimmed));
  cairo_set_line_width(cr, MenuBarIcon::kCrossWidth);
  for (const auto& line : MenuBarIcon::kCross) {
    cairo_move_to(cr, line[0].x, line[0].y);
    cairo_line_to(cr, line[1].x, line[1].y);
    cairo_stroke(cr);
  }
  // CLEAR erases whatever the fill covers, so the hole must follow the cross and precede the
  // centre; without the return to OVER the centre would erase too.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  diamond(cr, MenuBarIcon::kHole);
  cairo_fill(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  if (running) {
    diamond(cr, MenuBarIcon::kFilled);
    cairo_fill(cr);
  } else {
    cairo_set_line_width(cr, MenuBarIcon::kOutlineWidth);
    diamond(cr, MenuBarIcon::kOutline);
    cairo_stroke(cr);
  }
  cairo_destroy(cr);
  // Pending drawing must reach the memory before it is read directly.
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // The drawing's coverage at full strength; the dimmed form scales everything below.
  const double dim = MenuBarIcon::alpha(dimmed);
  auto cover = [&](int x, int y) -> double {
    if (x < 0 || y < 0 || x >= px || y >= px) return 0;
    // ARGB32 pixels are native-endian words with alpha in the top byte. Dimmed to 0.4, a solid
    // pixel holds 102, and 102 / 255 / 0.4 gives 1 again.
    return (*(reinterpret_cast<const uint32_t*>(data + y * stride) + x) >> 24) / 255.0 / dim;
  };
  // White on a dark rim, so the icon stands out on a light panel as on a dark one.
  const int rim = std::max(1, px / 18);
  for (int y = 0; y < px; ++y) {
    for (int x = 0; x < px; ++x) {
      // Overlapping dimmed strokes can exceed 1: two at 0.4 make 0.64, which divides to 1.6.
      const double a = std::min(1.0, cover(x, y));
      double near = 0;
      // The strongest coverage in the square around the pixel sets the rim, which is 1 pixel wide
      // at size 18 and 2 at 36.
      for (int dy = -rim; dy <= rim; ++dy)
        for (int dx = -rim; dx <= rim; ++dx) near = std::max(near, cover(x + dx, y + dy));
      const double h = std::min(1.0, near) * kRimAlpha;
      // White laid over the rim. Just outside a solid edge a = 0 and h = 0.55, giving alpha 140
      // and grey 32; at a = 0.5 beside solid coverage, alpha is 0.775 and grey 176.
      const double alpha = a + h * (1 - a);
      uint8_t* o = out.data() + (static_cast<size_t>(y) * px + x) * 4;
      o[0] = static_cast<uint8_t>(std::lround(alpha * dim * 255));
      const double grey = alpha > 0 ? (255 * a + kRimGrey * h * (1 - a)) / alpha : 255;
      o[1] = o[2] = o[3] = static_cast<uint8_t>(std::lround(grey));
    }
  }
  cairo_surface_destroy(s);
  return out;
}

}  // namespace orvane::platform
