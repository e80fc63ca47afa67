#include "app/platform/menubaricon.hpp"

#include <cairo.h>

#include "app/core/menupanel.hpp"

namespace orvane::platform {

namespace {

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
  cairo_translate(cr, 0, -MenuBarIcon::kSize);
  cairo_set_source_rgba(cr, 0, 0, 0, MenuBarIcon::alpha(dimmed));
  cairo_set_line_width(cr, MenuBarIcon::kCrossWidth);
  for (const auto& line : MenuBarIcon::kCross) {
    cairo_move_to(cr, line[0].x, line[0].y);
    cairo_line_to(cr, line[1].x, line[1].y);
    cairo_stroke(cr);
  }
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
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < px; ++y) {
    for (int x = 0; x < px; ++x) {
      const auto* p = reinterpret_cast<const uint32_t*>(data + y * stride) + x;
      const uint8_t a = static_cast<uint8_t>(*p >> 24);
      uint8_t* o = out.data() + (static_cast<size_t>(y) * px + x) * 4;
      o[0] = a;
      o[1] = o[2] = o[3] = 255;  // white; the host tints it by the alpha
    }
  }
  cairo_surface_destroy(s);
  return out;
}

}  // namespace orvane::platform
