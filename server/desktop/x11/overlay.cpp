// The overlay window of `zvt _overlay`: one override-redirect window over one monitor that
// takes no input (an empty input shape) and stays above the other top-levels. Everything is
// drawn with cairo into a picture of the monitor's size and copied to the window. Without a
// compositing manager the window cannot be see-through, so its bounding shape is cut to the
// drawn pixels, drawn without antialiasing and opaque; with one, an ARGB window blends.
// Standard input is read on a thread; every change of the picture happens on the main loop,
// in the order the lines came.
// Before Xlib, whose macros (Bool, True) would break its templates.
#include <boost/json.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "server/desktop/native.hpp"
#include "server/desktop/overlay_native.hpp"

namespace zvt::desktop::x11 {

namespace {

struct strokeOp {
  std::vector<std::pair<double, double>> pts;  // the points of two numbers or more
  size_t given = 0;                            // entries in pts as received
  OverlayRGBA color;
  double width = 0;
};

struct message {
  enum { Stroke, Clear, Privacy, End } kind = End;
  strokeOp stroke;
  bool on = false;
  std::string pat, tip;
};

std::optional<double> number(const boost::json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

std::optional<message> parseLine(const std::string& line) {
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  const auto* op = o.if_contains("op");
  if (op == nullptr || !op->is_string()) return std::nullopt;
  message m;
  const std::string_view kind = op->get_string();
  auto text = [&](const char* k) -> std::optional<std::string> {
    const auto* x = o.if_contains(k);
    if (x == nullptr || !x->is_string()) return std::nullopt;
    return std::string(x->get_string());
  };
  if (kind == "clear") {
    m.kind = message::Clear;
  } else if (kind == "privacy") {
    m.kind = message::Privacy;
    const auto* on = o.if_contains("on");
    m.on = on != nullptr && on->is_bool() && on->get_bool();
    m.pat = text("pat").value_or("black");
    m.tip = text("tip").value_or("");
  } else if (kind == "stroke") {
    const auto* pts = o.if_contains("pts");
    if (pts == nullptr || !pts->is_array() || pts->get_array().empty()) return std::nullopt;
    m.kind = message::Stroke;
    m.stroke.given = pts->get_array().size();
    for (const auto& p : pts->get_array()) {
      if (!p.is_array() || p.get_array().size() < 2) continue;
      auto x = number(p.get_array()[0]), y = number(p.get_array()[1]);
      if (x && y) m.stroke.pts.emplace_back(*x, *y);
    }
    m.stroke.color = OverlayColor(text("color").value_or(""));
    if (const auto* w = o.if_contains("width")) m.stroke.width = number(*w).value_or(0);
  } else {
    return std::nullopt;
  }
  return m;
}

// Lines from standard input, handed to the main loop through a queue and a wake-up pipe.
class inbox {
 public:
  inbox() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~inbox() {
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  int fd() const { return wake_[0]; }
  void push(message m) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(m));
    }
    const char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  std::deque<message> take() {
    char buf[64];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
    std::lock_guard lk(mu_);
    return std::exchange(q_, {});
  }

 private:
  int wake_[2];
  std::mutex mu_;
  std::deque<message> q_;
};

void readInput(std::shared_ptr<inbox> box) {
  std::string pending;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl > start)
        if (auto m = parseLine(pending.substr(start, nl - start))) box->push(std::move(*m));
    }
    pending.erase(0, start);
  }
  box->push(message{});
}

struct box {
  int x0, y0, x1, y1;  // x1, y1 past the end
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

class overlay {
 public:
  bool open(uint32_t displayid) {
    const NativeEntry* e = zvt_desktop_module();
    NativeScreen s[16];
    const int n = e->listScreens(s, 16);
    if (n <= 0) return false;
    int pick = -1;
    for (int i = 0; i < n && displayid != 0; i++)
      if (e->displayIDAt(i) == displayid) pick = i;
    for (int i = 0; i < n && pick < 0; i++)
      if (s[i].primary) pick = i;
    mon_ = s[pick < 0 ? 0 : pick];
    if (mon_.w <= 0 || mon_.h <= 0) return false;
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_ == nullptr) return false;
    const int scr = DefaultScreen(dpy_);
    root_ = RootWindow(dpy_, scr);
    const std::string cm = "_NET_WM_CM_S" + std::to_string(scr);
    composited_ = XGetSelectionOwner(dpy_, XInternAtom(dpy_, cm.c_str(), False)) != None;

    Visual* visual = DefaultVisual(dpy_, scr);
    int depth = DefaultDepth(dpy_, scr);
    XSetWindowAttributes a{};
    unsigned long mask = CWOverrideRedirect | CWBorderPixel | CWEventMask;
    a.override_redirect = True;
    a.border_pixel = 0;
    a.event_mask = ExposureMask | StructureNotifyMask;
    XVisualInfo vi;
    if (composited_ && XMatchVisualInfo(dpy_, scr, 32, TrueColor, &vi) != 0) {
      visual = vi.visual;
      depth = 32;
      a.colormap = XCreateColormap(dpy_, root_, visual, AllocNone);
      a.background_pixel = 0;
      mask |= CWColormap | CWBackPixel;
    } else {
      composited_ = false;
    }
    win_ = XCreateWindow(dpy_, root_, mon_.x, mon_.y, static_cast<unsigned>(mon_.w), static_cast<unsigned>(mon_.h),
                         0, depth, InputOutput, visual, mask, &a);
    // Clicks go through to whatever lies below; set before mapping so none is ever caught.
    XShapeCombineRectangles(dpy_, win_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    if (!composited_) XShapeCombineRectangles(dpy_, win_, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XSelectInput(dpy_, root_, SubstructureNotifyMask);

    canvas_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, mon_.w, mon_.h);
    target_ = cairo_xlib_surface_create(dpy_, win_, visual, mon_.w, mon_.h);
    XMapRaised(dpy_, win_);
    for (XEvent ev;;) {
      XNextEvent(dpy_, &ev);
      if (ev.type == MapNotify && ev.xmap.window == win_) break;
    }
    return true;
  }

  ~overlay() {
    if (target_ != nullptr) cairo_surface_destroy(target_);
    if (canvas_ != nullptr) cairo_surface_destroy(canvas_);
    if (dpy_ != nullptr) {
      XSync(dpy_, True);
      XCloseDisplay(dpy_);
    }
    // The font caches, so a leak checker sees only what is ours.
    cairo_debug_reset_static_data();
  }

  int run(inbox& in) {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {in.fd(), POLLIN, 0}};
    for (;;) {
      for (auto& m : in.take()) {
        if (m.kind == message::End) {
          XUnmapWindow(dpy_, win_);
          XSync(dpy_, False);
          return 0;
        }
        apply(m);
      }
      // Last before the wait: XPending sends what was drawn and reads what came, so none waits
      // in Xlib's queue while poll sleeps (XFlush there would read events in and not say so).
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        onEvent(ev);
      }
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return 1;
    }
  }

 private:
  void onEvent(const XEvent& ev) {
    switch (ev.type) {
      case Expose:
        push({ev.xexpose.x, ev.xexpose.y, ev.xexpose.x + ev.xexpose.width, ev.xexpose.y + ev.xexpose.height});
        break;
      // Another top-level came up or moved in the stack: be on top again.
      case MapNotify:
        if (ev.xmap.window != win_) XRaiseWindow(dpy_, win_);
        break;
      case ConfigureNotify:
        if (ev.xconfigure.event == root_ && ev.xconfigure.window != win_) XRaiseWindow(dpy_, win_);
        break;
      default:
        break;
    }
  }

  void apply(const message& m) {
    const box all{0, 0, mon_.w, mon_.h};
    switch (m.kind) {
      case message::Privacy:
        if (m.on == privacy_ && m.pat == pattern_ && m.tip == tip_) return;
        privacy_ = m.on;
        pattern_ = m.pat;
        tip_ = m.tip;
        redraw(all, true);
        break;
      case message::Clear:
        strokes_.clear();
        redraw(all, true);
        break;
      case message::Stroke: {
        strokes_.push_back(m.stroke);
        if (m.stroke.pts.empty()) return;
        double x0 = 1e18, y0 = 1e18, x1 = -1e18, y1 = -1e18;
        for (auto [x, y] : m.stroke.pts) {
          x0 = std::min(x0, x * mon_.w), x1 = std::max(x1, x * mon_.w);
          y0 = std::min(y0, y * mon_.h), y1 = std::max(y1, y * mon_.h);
        }
        const double pad = OverlayLineWidth(m.stroke.width, mon_.h) + 2;
        box b{static_cast<int>(std::floor(x0 - pad)), static_cast<int>(std::floor(y0 - pad)),
              static_cast<int>(std::ceil(x1 + pad)), static_cast<int>(std::ceil(y1 + pad))};
        // A new line only adds pixels, so the shape grows by the box alone.
        redraw(b, false);
        break;
      }
      case message::End:
        break;
    }
  }

  // Draws the box anew into the picture, then onto the window and into its shape.
  void redraw(box b, bool reshape) {
    b = {std::max(b.x0, 0), std::max(b.y0, 0), std::min(b.x1, mon_.w), std::min(b.y1, mon_.h)};
    if (b.empty()) return;
    cairo_t* cr = cairo_create(canvas_);
    if (!composited_) cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_rectangle(cr, b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0);
    cairo_clip(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    if (privacy_) {
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_paint(cr);
      if (pattern_ == "stripes") stripes(cr);
      else if (pattern_ == "lock") lock(cr);
    }
    for (const auto& s : strokes_) line(cr, s);
    cairo_destroy(cr);
    cairo_surface_flush(canvas_);
    if (!composited_) shape(b, reshape);
    push(b);
  }

  void line(cairo_t* cr, const strokeOp& s) {
    if (s.pts.empty()) return;
    const double w = OverlayLineWidth(s.width, mon_.h);
    // Without a compositor a pixel is either drawn or not: colours are opaque.
    cairo_set_source_rgba(cr, s.color.r, s.color.g, s.color.b, composited_ ? s.color.a : 1.0);
    if (s.given == 1) {
      cairo_new_path(cr);
      cairo_arc(cr, s.pts[0].first * mon_.w, s.pts[0].second * mon_.h, w / 2, 0, 2 * M_PI);
      cairo_fill(cr);
      return;
    }
    cairo_set_line_width(cr, w);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_new_path(cr);
    cairo_move_to(cr, s.pts[0].first * mon_.w, s.pts[0].second * mon_.h);
    for (size_t i = 1; i < s.pts.size(); i++) cairo_line_to(cr, s.pts[i].first * mon_.w, s.pts[i].second * mon_.h);
    cairo_stroke(cr);
  }

  void stripes(cairo_t* cr) {
    const double W = mon_.w, H = mon_.h;
    cairo_save(cr);
    cairo_set_source_rgb(cr, 40 / 255.0, 40 / 255.0, 40 / 255.0);
    cairo_set_line_width(cr, 14);
    cairo_new_path(cr);
    for (double x = -H; x < W + H; x += 40) {
      cairo_move_to(cr, x, 0);
      cairo_line_to(cr, x + H, H);
    }
    cairo_stroke(cr);
    cairo_restore(cr);
  }

  void lock(cairo_t* cr) {
    const double W = mon_.w, H = mon_.h, s = std::min(W, H) / 10, cx = W / 2, cy = H / 2;
    cairo_save(cr);
    cairo_set_source_rgb(cr, 180 / 255.0, 180 / 255.0, 180 / 255.0);
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy - 0.60 * s + 0.42 * s, 0.42 * s, 0, 2 * M_PI);
    cairo_set_line_width(cr, 0.16 * s);
    cairo_stroke(cr);
    // The body, a rectangle with rounded corners.
    const double bx = cx - 0.62 * s, by = cy - 0.18 * s, bw = 1.24 * s, bh = 0.96 * s, r = 0.12 * s;
    cairo_new_path(cr);
    cairo_arc(cr, bx + bw - r, by + r, r, -M_PI / 2, 0);
    cairo_arc(cr, bx + bw - r, by + bh - r, r, 0, M_PI / 2);
    cairo_arc(cr, bx + r, by + bh - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, bx + r, by + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy - 0.03 * s + 0.13 * s, 0.13 * s, 0, 2 * M_PI);
    cairo_fill(cr);
    if (!tip_.empty()) {
      cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, 0.3 * s);
      if (!composited_) {
        cairo_font_options_t* fo = cairo_font_options_create();
        cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_NONE);
        cairo_set_font_options(cr, fo);
        cairo_font_options_destroy(fo);
      }
      cairo_text_extents_t te;
      cairo_font_extents_t fe;
      cairo_text_extents(cr, tip_.c_str(), &te);
      cairo_font_extents(cr, &fe);
      cairo_set_source_rgb(cr, 140 / 255.0, 140 / 255.0, 140 / 255.0);
      cairo_move_to(cr, cx - te.x_advance / 2, cy + 1.05 * s + fe.ascent);
      cairo_show_text(cr, tip_.c_str());
    }
    cairo_restore(cr);
  }

  // The window's bounding shape over the box: its drawn pixels, added to the shape as it was
  // (a new line) or replacing it (a full redraw).
  void shape(const box& b, bool replace) {
    const int w = b.x1 - b.x0, h = b.y1 - b.y0, stride = (w + 7) / 8;
    std::vector<char> bits(static_cast<size_t>(stride) * h, 0);
    const unsigned char* px = cairo_image_surface_get_data(canvas_);
    const int cs = cairo_image_surface_get_stride(canvas_);
    for (int y = 0; y < h; y++) {
      const auto* row = reinterpret_cast<const uint32_t*>(px + static_cast<size_t>(b.y0 + y) * cs) + b.x0;
      char* out = bits.data() + static_cast<size_t>(y) * stride;
      for (int x = 0; x < w; x++)
        if ((row[x] >> 24) != 0) out[x / 8] = static_cast<char>(out[x / 8] | (1 << (x % 8)));
    }
    Pixmap m = XCreateBitmapFromData(dpy_, win_, bits.data(), static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (replace) {
      XShapeCombineRectangles(dpy_, win_, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
      XShapeCombineMask(dpy_, win_, ShapeBounding, b.x0, b.y0, m, ShapeUnion);
    } else {
      XShapeCombineMask(dpy_, win_, ShapeBounding, b.x0, b.y0, m, ShapeUnion);
    }
    XFreePixmap(dpy_, m);
  }

  // Copies the box of the picture onto the window.
  void push(const box& b) {
    cairo_t* cr = cairo_create(target_);
    cairo_rectangle(cr, b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0);
    cairo_clip(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, canvas_, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target_);
  }

  NativeScreen mon_;
  Display* dpy_ = nullptr;
  Window root_ = 0, win_ = 0;
  bool composited_ = false;
  cairo_surface_t* canvas_ = nullptr;
  cairo_surface_t* target_ = nullptr;
  std::vector<strokeOp> strokes_;
  bool privacy_ = false;
  std::string pattern_, tip_;
};

int overlayMain(uint32_t displayid) {
  overlay o;
  if (!o.open(displayid)) {
    std::fputs("overlay: no screen\n", stderr);
    return kOverlayNoScreen;
  }
  auto in = std::make_shared<inbox>();
  // Detached: it may sit in a read of standard input when the window ends the process.
  std::thread(readInput, in).detach();
  return o.run(*in);
}

}  // namespace

}  // namespace zvt::desktop::x11

extern "C" __attribute__((visibility("default"))) int zvt_desktop_overlay(uint32_t displayid) {
  return zvt::desktop::x11::overlayMain(displayid);
}
