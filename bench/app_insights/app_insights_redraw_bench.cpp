// The AI pane's redraw with its widgets: the main thread's CPU time from the store's
// assignment of a new overview to the end of the first frame painted with it (the wall time
// would mostly be the wait for the frame clock's next tick), for an overview of 8 engines and
// 20 accounts of 4 quota lines each, as a ratio to an empty overview's. Three kinds:
//   - the first draw, from the "not running" line (so both overviews tear down the same
//     small form);
//   - a poll whose answer changed the engines' versions (8 rows);
//   - a poll whose answer changed every percentage (every quota row and account block).
// The pane runs in a window of its own on a private X server, ended with the program.
//
//   app_insights_redraw_bench [samples]   (default 15)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <gdkmm/frameclock.h>
#include <gtkmm/application.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/viewport.h>
#include <gtkmm/window.h>

#include "app/core/insights/insightsstore.hpp"
#include "app/gtk/insightspane.hpp"
#include "app/platform/glibloop.hpp"
#include "testing/xrecorder/xprocs.hpp"

#include "overviews.hpp"

namespace {

using orvane::InsightsStore;

// CPU time of the calling thread, in milliseconds: the pane builds, lays out and paints (the
// cairo renderer) on the main thread.
double threadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// What the stand-in socket answers next; nothing is "no server".
struct Reply {
  std::mutex mu;
  std::optional<std::string> next;
  void set(std::optional<std::string> r) {
    std::lock_guard lk(mu);
    next = std::move(r);
  }
  std::optional<std::string> get() {
    std::lock_guard lk(mu);
    return next;
  }
};

void iterateUntil(const bool& flag) {
  while (!flag) g_main_context_iteration(nullptr, TRUE);
}

// The pane's form: the scrolled content's first child.
Gtk::Widget* formOf(orvane::gtk::InsightsPane& pane) {
  auto* scroll = dynamic_cast<Gtk::ScrolledWindow*>(pane.get_first_child());
  if (!scroll) return nullptr;
  Gtk::Widget* content = scroll->get_child();
  // GTK puts a viewport between a scrolled window and a child that cannot scroll itself.
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(content)) content = viewport->get_child();
  return content ? content->get_first_child() : nullptr;
}

// The labels' texts under `w`, in order.
void labelsOf(Gtk::Widget* w, std::vector<std::string>& out) {
  for (; w; w = w->get_next_sibling()) {
    if (auto* l = dynamic_cast<Gtk::Label*>(w)) out.push_back(l->get_text());
    labelsOf(w->get_first_child(), out);
  }
}

// What the painted form must show: a label with `text`, or (empty text) exactly `count`
// labels.
struct Shows {
  std::string text;
  size_t count = 0;
  bool in(orvane::gtk::InsightsPane& pane) const {
    std::vector<std::string> texts;
    if (Gtk::Widget* form = formOf(pane)) labelsOf(form->get_first_child(), texts);
    if (text.empty()) return texts.size() == count;
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
};

struct Bench {
  Gtk::Window& win;
  orvane::gtk::InsightsPane& pane;
  std::shared_ptr<InsightsStore> store;
  Reply& reply;

  // CPU milliseconds from the assignment of `next` to the paint of a frame that shows it; the
  // bench's own look at the labels after each paint is left out.
  double redraw(std::optional<std::string> next, const Shows& shows) {
    reply.set(std::move(next));
    bool assigned = false, painted = false;
    double t0 = 0, t1 = 0, looking = 0;
    store->refresh([&] {
      assigned = true;
      t0 = threadCpuMs();
    });
    struct Watch {
      orvane::gtk::InsightsPane& pane;
      const Shows& shows;
      bool& assigned;
      bool& painted;
      double& t1;
      double& looking;
    } watch{pane, shows, assigned, painted, t1, looking};
    auto after = +[](GdkFrameClock*, gpointer data) {
      auto& w = *static_cast<Watch*>(data);
      if (!w.assigned || w.painted) return;
      const double t = threadCpuMs();
      if (w.shows.in(w.pane)) {
        w.painted = true;
        w.t1 = t;
      } else {
        w.looking += threadCpuMs() - t;
      }
    };
    GdkFrameClock* clock = win.get_frame_clock()->gobj();
    const gulong id = g_signal_connect(clock, "after-paint", G_CALLBACK(after), &watch);
    iterateUntil(painted);
    g_signal_handler_disconnect(clock, id);
    return t1 - t0 - looking;
  }

  static double median(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }

  // Each sample a first draw from the "not running" line (one label).
  double first(const std::function<std::pair<std::string, Shows>(int)>& overview, int samples) {
    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) {
      (void)redraw(std::nullopt, Shows{"", 1});
      auto [text, shows] = overview(i);
      ms.push_back(redraw(text, shows));
    }
    return median(ms);
  }

  // Each sample a poll answered with the next large overview, drawn over the one before: its
  // versions differ, and with `percentages` every percentage too.
  double polls(int base, bool percentages, int samples) {
    auto next = [&](int i) { return orvane::bench::bigOverview(base + i, percentages ? i % 2 : 0); };
    (void)redraw(next(0), Shows{version(base)});
    std::vector<double> ms;
    for (int i = 1; i <= samples; ++i) ms.push_back(redraw(next(i), Shows{version(base + i)}));
    return median(ms);
  }

  // The first engine's version text in bigOverview(v).
  static std::string version(int v) { return "1.0." + std::to_string(v); }
};

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  // Ended by hand before the program's exit, which skips destructors.
  auto x = std::make_unique<zvt::testing::Xvfb>(std::vector<std::string>{}, "1600x1000x24");
  if (x->display().empty()) {
    std::fprintf(stderr, "no X server\n");
    return 1;
  }
  ::setenv("DISPLAY", x->display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GSK_RENDERER", "cairo", 1);  // no GPU here; the same renderer every run

  int status = 1;
  auto app = Gtk::Application::create("org.orvane.bench.InsightsRedraw", Gio::Application::Flags::NON_UNIQUE);
  app->signal_activate().connect([&] {
    orvane::GlibMainLoop loop;
    Reply reply;
    auto store = InsightsStore::create(loop, "/nonexistent/ctl.sock",
                                       [&reply](const std::string&, const std::string&, double) { return reply.get(); });
    {
      // The header first: the pane takes its buttons out of it when the window goes.
      Gtk::HeaderBar header;
      Gtk::Window win;
      win.set_titlebar(header);
      win.set_default_size(860, 600);
      auto* pane = Gtk::make_managed<orvane::gtk::InsightsPane>(store, header);
      win.set_child(*pane);
      app->add_window(win);
      win.present();
      // Shown, with the watch loop's first answer drawn.
      bool first = false;
      store->refresh([&] { first = true; });
      iterateUntil(first);

      Bench b{win, *pane, store, reply};
      using orvane::bench::bigOverview;
      (void)b.redraw(bigOverview(1000), Shows{Bench::version(1000)});  // warm the theme and font caches
      const double big = b.first([](int i) { return std::pair{bigOverview(2000 + i), Shows{Bench::version(2000 + i)}}; },
                                 samples);
      const double empty =
          b.first([](int) { return std::pair{orvane::bench::emptyOverview(), Shows{"", 0}}; }, samples);
      const double versions = b.polls(3000, false, samples);
      const double every = b.polls(4000, true, samples);
      std::printf("pane redraw (main-thread CPU, assignment to painted frame), median of %d; 8 engines, 20 accounts "
                  "x 4 lines against an empty overview's first draw (%.2f ms):\n",
                  samples, empty);
      std::printf("  first draw %.2f ms, ratio %.1f\n", big, empty > 0 ? big / empty : 0.0);
      std::printf("  poll, 8 versions changed %.2f ms, ratio %.1f\n", versions, empty > 0 ? versions / empty : 0.0);
      std::printf("  poll, every percentage changed %.2f ms, ratio %.1f\n", every, empty > 0 ? every / empty : 0.0);
      status = 0;
      app->remove_window(win);
    }
    // The store's exchanges post back to this loop: let them land before it goes.
    while (store->inFlight() > 0) g_main_context_iteration(nullptr, TRUE);
    app->quit();
  });
  const int rc = app->run(1, argv);
  std::fflush(stdout);
  x.reset();
  // GTK and the modules it loads leave allocations behind whose code is gone by exit, which no
  // leak suppression can name (the GUI tests run the app without the leak check for the same
  // reason): end without the exit-time check.
  std::_Exit(rc != 0 ? rc : status);
}
