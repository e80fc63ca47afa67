// The app at rest: the PSS of orvane with its web engine's processes while the chat window
// shows its page, and again once that window is closed (the app lives on behind its panel
// icon), with the number of engine processes each time and the ratio of the two.
//
//   app_rest_bench [path of orvane] [runs]   (default: <build>/app/orvane; 3)
//
// One real `zvt -web` on loopback serves a small page; each run starts orvane on a private X
// server and session bus, waits for the page's engine processes, closes the window through
// its close button in the accessibility tree, and measures 5 s later. Reports medians.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/file.hpp"
#include "testing/appgui/guisession.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"

namespace {

namespace base = zvt::base;
using namespace std::chrono_literals;

struct Group {
  double pssMB = 0;
  int engines = 0;  // the web engine's helper processes
};

// Every process in the process group `pgid`: their PSS, and how many are the engine's.
Group measureGroup(pid_t pgid) {
  Group g;
  double kb = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return g;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    auto stat = base::read_file(dir + "/stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0, pgrp = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3 || pgrp != pgid) continue;
    if (state == 'Z') continue;
    if (stat->find("(WebKit") != std::string::npos) ++g.engines;
    auto smaps = base::read_file(dir + "/smaps_rollup");
    if (!smaps) continue;
    auto at = smaps->find("\nPss:");
    if (at != std::string::npos) kb += std::atof(smaps->c_str() + at + 5);
  }
  ::closedir(d);
  g.pssMB = kb / 1024.0;
  return g;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && *argv[1]) ::setenv("ORVANE_BIN", argv[1], 1);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<double> open, rest, openEngines, restEngines;
  for (int i = 0; i < runs; ++i) {
    orvane::testing::GuiSession s;
    if (!s.error().empty()) {
      std::fprintf(stderr, "app_rest_bench: %s\n", s.error().c_str());
      return 1;
    }
    const std::string web = s.home() + "/web";
    std::filesystem::create_directories(web);
    std::ofstream(web + "/index.html") << "<!doctype html><html><head><meta charset=\"utf-8\"><title>Chat</title>"
                                          "</head><body><p>chat</p></body></html>\n";
    const std::string port = zvt::testing::FreePort();
    auto server =
        zvt::testing::StartZvt(s.tempHome(), {"-addr", "127.0.0.1:" + port, "-relay-url", "off", "-web", web});
    if (!server) {
      std::fprintf(stderr, "app_rest_bench: zvt did not start\n");
      return 1;
    }
    std::this_thread::sleep_for(2s);
    if (!s.startApp()) {
      std::fprintf(stderr, "app_rest_bench: orvane did not start\n");
      return 1;
    }
    auto& d = s.driver();
    if (!d.wait("frame", "Orvane", 60)) {
      std::fprintf(stderr, "app_rest_bench: no chat window\n");
      return 1;
    }
    // The page's engine processes up, then a settled figure.
    for (int t = 0; t < 300 && measureGroup(s.appPid()).engines < 2; ++t) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(3s);
    const Group withWindow = measureGroup(s.appPid());
    if (!d.pressIn("Orvane", "push_button", "Close")) {
      std::fprintf(stderr, "app_rest_bench: the window's close button was not found\n");
      return 1;
    }
    std::this_thread::sleep_for(5s);
    const Group none = measureGroup(s.appPid());
    std::printf("run %d: chat window %.1f MB (%d engine processes), no window %.1f MB (%d)\n", i + 1,
                withWindow.pssMB, withWindow.engines, none.pssMB, none.engines);
    open.push_back(withWindow.pssMB), rest.push_back(none.pssMB);
    openEngines.push_back(withWindow.engines), restEngines.push_back(none.engines);
    s.stopApp();
    server->kill_group(SIGTERM);
    (void)server->wait(base::Context::Background());
  }
  const double o = median(open), r = median(rest);
  std::printf("runs: %d (medians)\n", runs);
  std::printf("PSS with the chat window: %.1f MB, %.0f engine processes\n", o, median(openEngines));
  std::printf("PSS with no window: %.1f MB, %.0f engine processes; ratio to the open window %.2f\n", r,
              median(restEngines), r / o);
  return 0;
}
