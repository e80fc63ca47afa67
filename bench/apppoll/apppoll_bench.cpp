// The app's CPU time per hour of idle polling (a status request every 2 s to a ready server
// it launched), against the idle server's own CPU time over the same stretch.
//
//   apppoll_bench [path of zvt] [seconds]   (default: $ZVT_BIN, else zvt beside the build; 60)
//
// Reports counts: both CPU times (ms, and ms per hour), the polls made and the ratio
// app / server. The app side is this whole process: the loop, its background workers and the
// status exchanges.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "app/core/manualloop.hpp"
#include "app/core/supervisor.hpp"
#include "base/file.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"

namespace {

double selfCpuMs() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

double procCpuMs(pid_t pid) {
  auto stat = zvt::base::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  std::istringstream in(stat->substr(stat->rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return static_cast<double>(utime + stime) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const std::string zvt = zvt::testing::BenchZvtBinary(argc, argv);
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  zvt::testing::TempHome home;
  orvane::DaemonConfig config;
  config.zvtURL = zvt;
  config.home = home.path();
  config.stateDir = home.state_dir();
  config.extraArgs = {"-addr", "127.0.0.1:" + zvt::testing::FreePort(), "-relay-url", "off"};
  orvane::DaemonSupervisor::Options options;
  options.env.appEnv = orvane::envMap(zvt::testing::ZvtEnviron(home, {"ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1"}));
  options.env.shell = "/bin/sh";
  options.env.lookup = [](const std::string&) { return std::optional<std::string>(); };

  orvane::testing::ManualLoop loop;
  orvane::DaemonSupervisor sup(loop, config, options);
  int statuses = 0;
  sup.observe([&] { ++statuses; });
  sup.boot();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!sup.phase().is(orvane::Phase::running) && std::chrono::steady_clock::now() < deadline) {
    loop.runUntil([] { return false; }, 100ms);
    loop.advance(100ms);
  }
  if (!sup.phase().is(orvane::Phase::running)) {
    std::fprintf(stderr, "apppoll_bench: the server did not come up (%s)\n", sup.phase().text().c_str());
    return 1;
  }
  const pid_t server = sup.childPid();
  std::this_thread::sleep_for(3s);  // let the server settle

  const double app0 = selfCpuMs(), server0 = procCpuMs(server);
  int polls = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2s);
    const int before = statuses;
    loop.advance(2s);
    loop.runUntil([&] { return statuses != before; }, 3s);
    ++polls;
  }
  const double app = selfCpuMs() - app0, srv = procCpuMs(server) - server0;
  const double perHour = 3600.0 / seconds;
  std::printf("polls %d over %d s\n", polls, seconds);
  std::printf("app cpu %.1f ms (%.0f ms per hour)\n", app, app * perHour);
  std::printf("server cpu %.1f ms (%.0f ms per hour)\n", srv, srv * perHour);
  std::printf("ratio app/server %.3f\n", srv > 0 ? app / srv : 0.0);

  bool done = false;
  sup.stop([&] { done = true; });
  loop.runUntil([&] { return done; }, 20s);
  return 0;
}
