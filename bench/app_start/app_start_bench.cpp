// How long orvane takes from exec to its first window (the chat window, "Orvane") being
// mapped, and how much memory (PSS) it holds once idle, each as a ratio to a minimal GTK 4
// window program built beside it (reference_window), both on one private X server and
// session bus. The chat page's load is bench/app_chat's.
//
//   app_start_bench [path of orvane] [runs]   (default: <build>/app/orvane; 5)
//
// Reports the medians of the runs and the two ratios. Run it on a release build; under the
// sanitizers both are built alike, and both figures grow.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/appgui/guisession.hpp"

// Last: Xlib defines macros (Status, Bool) that the headers above use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace base = zvt::base;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The window's title as the program set it (_NET_WM_NAME, else WM_NAME).
std::string titleOf(Display* dpy, Window w) {
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False), net = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, net, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  if (out.empty()) {
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
      out = name;
      XFree(name);
    }
  }
  return out;
}

struct Sample {
  double startMs = -1;
  double pssMB = -1;
};

double pssMB(pid_t pid) {
  auto text = base::read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!text) return -1;
  auto at = text->find("\nPss:");
  return at == std::string::npos ? -1 : std::atof(text->c_str() + at + 5) / 1024.0;
}

// One start: exec, wait for the MapNotify of a top-level window titled `title`, then let it
// settle and read its PSS.
Sample measure(const orvane::testing::GuiSession& s, const std::string& program, const std::string& title) {
  Sample out;
  Display* dpy = XOpenDisplay(s.display().c_str());
  if (!dpy) return out;
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  XSync(dpy, False);

  base::ProcessSpec invocation;
  invocation.argv = {program};
  invocation.env = s.environ();
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Null;
  invocation.new_process_group = true;
  const auto t0 = Clock::now();
  auto p = base::Process::start(invocation);
  if (!p) {
    XCloseDisplay(dpy);
    return out;
  }
  const auto deadline = t0 + 30s;
  while (Clock::now() < deadline && out.startMs < 0) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == MapNotify && titleOf(dpy, ev.xmap.window) == title) {
        out.startMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
    }
    if (out.startMs < 0) std::this_thread::sleep_for(1ms);
  }
  XCloseDisplay(dpy);
  if (out.startMs >= 0) {
    std::this_thread::sleep_for(3s);  // the first frames drawn, the status poll answered
    out.pssMB = pssMB(p->pid());
  }
  p->kill_group(SIGTERM);
  (void)p->wait(base::Context::Background());
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path self = std::filesystem::absolute(argv[0]);
  const std::string orvane = argc > 1 && *argv[1] ? argv[1] : (self.parent_path().parent_path().parent_path() / "app/orvane").string();
  const std::string reference = (self.parent_path() / "reference_window").string();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  orvane::testing::GuiSession s;
  if (!s.error().empty()) {
    std::fprintf(stderr, "app_start_bench: %s\n", s.error().c_str());
    return 1;
  }
  std::vector<double> oT, oP, rT, rP;
  // Alternating, so a machine that slows down mid-run weighs on both alike.
  for (int i = 0; i < runs; ++i) {
    auto r = measure(s, reference, "Reference Window");
    auto o = measure(s, orvane, "Orvane");
    if (r.startMs < 0 || o.startMs < 0) {
      std::fprintf(stderr, "app_start_bench: a window did not appear (orvane %s)\n", orvane.c_str());
      return 1;
    }
    rT.push_back(r.startMs), rP.push_back(r.pssMB), oT.push_back(o.startMs), oP.push_back(o.pssMB);
  }
  const double ot = median(oT), op = median(oP), rt = median(rT), rp = median(rP);
  std::printf("runs: %d (medians)\n", runs);
  std::printf("exec to mapped window: orvane %.0f ms, reference %.0f ms, ratio %.2f\n", ot, rt, ot / rt);
  std::printf("idle PSS: orvane %.1f MB, reference %.1f MB, ratio %.2f\n", op, rp, op / rp);
  return 0;
}
