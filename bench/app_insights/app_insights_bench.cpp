// An hour of the AI pane's 20 s overview polls, on a loop whose clock the bench moves, with
// each reply turned into the pane's model as the pane does: the CPU this process spends
// against the CPU the server (the built zvt, the stand-in engine as `claude`) spends
// answering them. Then the pane model's build time for an overview of 8 engines and 20
// accounts of 4 quota lines each, as a ratio to an empty overview's.
//
//   app_insights_bench [path of zvt]   (default: $ZVT_BIN, else the build's zvt)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/core/ctlclient.hpp"
#include "app/core/insights/aipanemodel.hpp"
#include "app/core/insights/insightsstore.hpp"
#include "app/core/manualloop.hpp"
#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"

#include "overviews.hpp"

namespace {

namespace base = zvt::base;
using namespace std::chrono_literals;
using orvane::AIPaneModel;
using orvane::InsightsStore;

double selfCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User and system time of a process from /proc/<pid>/stat.
double processCpu(pid_t pid) {
  auto stat = base::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return -1;
  unsigned long ut = 0, st = 0;
  // Fields after the command: state(3) ... utime(14) stime(15).
  if (std::sscanf(stat->c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2)
    return -1;
  return static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Microseconds per build of the pane model from a decoded state.
double buildMicros(const InsightsStore::State& s, int runs) {
  const auto t0 = std::chrono::steady_clock::now();
  size_t sink = 0;
  for (int i = 0; i < runs; ++i) sink += AIPaneModel::make(s, i % 2 == 0).engines.size();
  const auto t1 = std::chrono::steady_clock::now();
  if (sink == 12345678) std::puts("");
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string zvt = zvt::testing::BenchZvtBinary(argc, argv);
  zvt::testing::TempHome home;
  const std::string bin = home.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(FAKEENGINE_BIN, bin + "/claude");
  std::filesystem::create_directories(home.state_dir());
  ::chmod(home.state_dir().c_str(), 0700);
  auto env = zvt::testing::ZvtEnviron(home);
  env.set("PATH", bin + ":" + env.get("PATH").value_or("/usr/bin:/bin"));
  env.set("ZVT_PUBLIC_IP_URLS", "http://127.0.0.1:1");
  base::ProcessSpec invocation;
  invocation.argv = {zvt, "-addr", "127.0.0.1:" + zvt::testing::FreePort(), "-relay-url", "off"};
  invocation.env = std::move(env);
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Null;
  auto server = base::Process::start(invocation);
  if (!server) {
    std::fprintf(stderr, "cannot start %s\n", zvt.c_str());
    return 1;
  }
  const std::string sock = home.state_dir() + "/ctl.sock";
  bool listed = false;
  for (int i = 0; i < 300 && !listed; ++i) {
    auto r = orvane::CtlClient::request("overview", sock, 3);
    listed = r && r->find("\"accountsAt\"") != std::string::npos;
    if (!listed) std::this_thread::sleep_for(100ms);
  }
  if (!listed) {
    std::fprintf(stderr, "the server listed no accounts\n");
    ::kill(server->pid(), SIGTERM);
    return 1;
  }

  // An hour of polls: the pane rebuilds its model on every assignment and redraws only a
  // changed one.
  orvane::testing::ManualLoop loop;
  auto store = InsightsStore::create(loop, sock);
  std::optional<AIPaneModel> shown;
  size_t polls = 0, redraws = 0;
  store->observe([&](const InsightsStore::State& next) {
    ++polls;
    AIPaneModel m = AIPaneModel::make(next, false);
    if (!shown || *shown != m) ++redraws, shown = std::move(m);
  });
  const double app0 = selfCpu(), zvt0 = processCpu(server->pid());
  store->startWatching();
  const int hour = 3600 / 20;
  for (int i = 0; i < hour; ++i) {
    loop.runUntil([&] { return polls > static_cast<size_t>(i); });
    loop.advance(20s);
  }
  loop.runUntil([&] { return store->inFlight() == 0; });
  store->stopWatching();
  const double appCpu = selfCpu() - app0, zvtCpu = processCpu(server->pid()) - zvt0;
  ::kill(server->pid(), SIGTERM);
  (void)server->wait(base::Context::Background());

  std::printf("polls: %zu, redraws: %zu\n", polls, redraws);
  std::printf("app CPU %.3f s, zvt CPU %.3f s, ratio app/zvt %.2f (aim: 1 or less)\n", appCpu, zvtCpu,
              zvtCpu > 0 ? appCpu / zvtCpu : 0.0);

  const auto big = InsightsStore::parse(orvane::bench::bigOverview());
  const auto empty = InsightsStore::parse(orvane::bench::emptyOverview());
  if (big.kind != InsightsStore::Kind::ok || empty.kind != InsightsStore::Kind::ok) {
    std::fprintf(stderr, "the sample overviews do not decode\n");
    return 1;
  }
  const double b = buildMicros(big, 200), e = buildMicros(empty, 20000);
  std::printf("pane model build: 8 engines, 20 accounts x 4 lines %.1f us, empty %.2f us, ratio %.0f\n", b, e,
              e > 0 ? b / e : 0.0);
  return 0;
}
