// The Wayland capture against the X11 one at 1280×720: how long a screen change takes to
// reach a decoded picture, and the capturing process's CPU seconds per second of moving
// content. Each form runs in a child process of its own (both modules carry the same entry
// names); the parent prints the Wayland/X11 ratios.
#include <sys/resource.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "server/desktop/native.hpp"
#include "server/desktop/platform.hpp"
#include "testing/wlclient/decode.hpp"
#include "testing/wlclient/wlsession.hpp"

using namespace std::chrono_literals;
using zvt::testing::rgb;

namespace {

constexpr int kChanges = 30;
constexpr auto kMoving = 4s;

// Fills the whole screen with one colour and returns once the server has done it.
struct filler {
  virtual ~filler() = default;
  virtual void fill(uint32_t rgb) = 0;
};

struct xfill : filler {
  explicit xfill(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    scr = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, scr->root, 0, nullptr);
  }
  ~xfill() override { xcb_disconnect(c); }
  void fill(uint32_t v) override {
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &v);
    xcb_rectangle_t r{0, 0, scr->width_in_pixels, scr->height_in_pixels};
    xcb_poly_fill_rectangle(c, scr->root, gc, 1, &r);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  xcb_connection_t* c;
  xcb_screen_t* scr;
  xcb_gcontext_t gc;
};

struct wlfill : filler {
  explicit wlfill(zvt::testing::LineChild* w) : win(w) {}
  void fill(uint32_t v) override {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%06x", v);
    const std::string h(hex);
    win->say("color " + h + " " + h + " " + h + " " + h + "\n");
    for (int i = 0; i < 20; i++)
      if (auto l = win->line(100ms); l && *l == "drawn") return;
  }
  zvt::testing::LineChild* win;
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One form's median latency (ms) and CPU seconds per second; both negative when it failed.
std::pair<double, double> measure(const char* module, filler& f) {
  auto e = zvt::desktop::LoadNativeIn(ZVT_DESKTOP_MODULE_DIR, module);
  if (!e) {
    std::fprintf(stderr, "%s: %s\n", module, e.error().message().c_str());
    return {-1, -1};
  }
  auto cap = zvt::desktop::NewNativeCapturer(*e);
  zvt::testing::collector col;
  zvt::desktop::CaptureConfig cfg;
  cfg.FPS = 30;
  cfg.HideCursor = true;
  f.fill(0x202020);
  if (!cap->Start(cfg, col.sink())) return {-1, -1};
  zvt::testing::decoder dec;
  size_t from = 0;
  std::vector<double> ms;
  for (int i = 0; i < kChanges; i++) {
    const uint32_t v = i % 2 == 0 ? 0xc83232 : 0x3232c8;
    const rgb want = i % 2 == 0 ? rgb{0xc8, 0x32, 0x32} : rgb{0x32, 0x32, 0xc8};
    const size_t seen = col.since(0).size();
    from = std::max(from, seen);
    const auto t0 = std::chrono::steady_clock::now();
    f.fill(v);
    // Frames before the change still feed the decoder, so it keeps its references.
    auto at = zvt::testing::decodeUntil(col, dec, from,
                                        [&](const zvt::testing::decoder& d) { return zvt::testing::within(d.at(0.5, 0.5), want, 8); });
    if (at) ms.push_back(std::chrono::duration<double, std::milli>(*at - t0).count());
    std::this_thread::sleep_for(100ms);
  }
  // Moving content: a new colour every frame; nothing decoded meanwhile.
  const double c0 = cpuSeconds();
  const auto w0 = std::chrono::steady_clock::now();
  for (uint32_t i = 0; std::chrono::steady_clock::now() - w0 < kMoving; i++) {
    f.fill((i * 0x0a0503u) & 0xffffff);
    std::this_thread::sleep_for(33ms);
  }
  const double perSecond = (cpuSeconds() - c0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  cap->Stop();
  if (ms.empty()) return {-1, perSecond};
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], perSecond};
}

int child(const std::string& form) {
  std::pair<double, double> r{-1, -1};
  if (form == "x11") {
    zvt::testing::Xvfb x({}, "1280x720x24");
    if (x.display().empty()) return 2;
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    xfill f(x.display());
    r = measure(zvt::desktop::kNativeFile, f);
  } else {
    if (!zvt::testing::WaylandDesktop::unavailable().empty()) return 2;
    zvt::testing::WaylandDesktop desk;
    if (!desk.up()) return 2;
    desk.applyHere();
    auto win = desk.client(ZVT_WLCLIENT);
    if (!win) return 2;
    wlfill f(win.get());
    r = measure(zvt::desktop::kNativeWaylandFile, f);
  }
  std::printf("%f %f\n", r.first, r.second);
  return r.first < 0 ? 1 : 0;
}

std::pair<double, double> run(const std::string& form) {
  zvt::base::ProcessSpec invocation;
  invocation.argv = {"/proc/self/exe", form};
  invocation.in = zvt::base::Stdio::Null;
  auto out = zvt::base::run_process(zvt::base::Context::Background(), invocation);
  double a = -1, b = -1;
  if (out) std::sscanf(out->out.c_str(), "%lf %lf", &a, &b);
  return {a, b};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return child(argv[1]);
  const auto x = run("x11");
  const auto w = run("wayland");
  std::printf("x11:     change to decoded picture %.1f ms (median of %d), %.3f CPU-s per second of moving content\n",
              x.first, kChanges, x.second);
  std::printf("wayland: change to decoded picture %.1f ms (median of %d), %.3f CPU-s per second of moving content\n",
              w.first, kChanges, w.second);
  if (x.first <= 0 || w.first <= 0 || x.second <= 0) {
    std::printf("a form did not run here: no ratio\n");
    return 1;
  }
  std::printf("wayland/x11 latency ratio %.2f, CPU ratio %.2f\n", w.first / x.first, w.second / x.second);
  return 0;
}
