// Quit-to-exit of the app with an idle server it launched, against the same server's own
// stop ("shutdown" over its control socket until the process is gone). Two app figures: the
// core's quit path (the quit decision, the shutdown job off the loop thread and the reply on
// the loop), and the built orvane under a private X server and session bus, from SIGTERM
// (which does not ask) until its process has exited, beside the same for the minimal GTK 4
// window program of bench/app_start (reference_window). Each program is signalled once it is
// at rest (its start drawn and settled: no CPU over a quarter second), as a person quits it.
//
//   appquit_bench [path of zvt] [rounds]   (default: $ZVT_BIN, else zvt beside the build; 5)
//
// Reports the median of each (ms), the ratios app quit / server stop, and orvane's exit
// against the reference window's exit with the server's stop added (what orvane must do
// beyond a bare GTK window's exit).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/core/appactions.hpp"
#include "base/file.hpp"
#include "app/core/ctlclient.hpp"
#include "app/core/manualloop.hpp"
#include "base/context.hpp"
#include "base/process.hpp"
#include "testing/appgui/guisession.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct QuietShell : orvane::AppShell {
  bool replied = false;
  bool ask(const orvane::Alert&) override { return true; }
  void dismissMenu() override {}
  void showWindow(const orvane::WindowKind&) override {}
  void showFileAccessGuide() override {}
  bool openFile(const std::string&) override { return true; }
  bool revealFolder(const std::string&) override { return true; }
  void terminate() override {}
  void replyToTerminate(bool) override { replied = true; }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Setup {
  zvt::testing::TempHome home;
  orvane::DaemonConfig config;
  orvane::DaemonSupervisor::Options options;
  explicit Setup(const std::string& zvt) {
    config.zvtURL = zvt;
    config.home = home.path();
    config.stateDir = home.state_dir();
    config.extraArgs = {"-addr", "127.0.0.1:" + zvt::testing::FreePort(), "-relay-url", "off"};
    options.env.appEnv = orvane::envMap(zvt::testing::ZvtEnviron(home, {"ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1"}));
    options.env.shell = "/bin/sh";
    options.env.lookup = [](const std::string&) { return std::optional<std::string>(); };
  }
};

bool runUntil(orvane::testing::ManualLoop& loop, const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!pred() && Clock::now() < end) {
    loop.runUntil(pred, 50ms);
    loop.advance(50ms);
  }
  return pred();
}

// One app quit, ms; negative when the server did not come up.
double appQuit(const std::string& zvt) {
  Setup s(zvt);
  orvane::testing::ManualLoop loop;
  orvane::DaemonSupervisor sup(loop, s.config, s.options);
  orvane::MainWindowModel model;
  orvane::Updater updater;
  QuietShell shell;
  orvane::AppDelegate app(loop, sup, model, updater, shell, false);
  sup.boot();
  if (!runUntil(loop, [&] { return sup.phase().is(orvane::Phase::running) && sup.status(); }, 60s)) return -1;
  std::this_thread::sleep_for(1s);  // idle
  const auto t0 = Clock::now();
  if (app.shouldTerminate(orvane::QuitReason::signal) != orvane::TerminateReply::later) return -1;
  loop.runUntil([&] { return shell.replied; }, 30s);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The same server started directly and told "shutdown", ms.
double serverStop(const std::string& zvt) {
  Setup s(zvt);
  auto p = zvt::testing::StartZvtFrom(zvt, s.home, s.config.extraArgs);
  if (!p) return -1;
  const std::string sock = s.config.ctlSocket();
  for (int i = 0; i < 600 && !orvane::fetchStatus(sock); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1s);
  const auto t0 = Clock::now();
  (void)orvane::CtlClient::request("shutdown", sock, 3);
  (void)p->wait(zvt::base::Context::Background());
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The process's CPU time so far, in clock ticks; -1 once it is gone.
long long cpuTicks(pid_t pid) {
  auto stat = zvt::base::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  // The fields after the command's closing parenthesis: state is the 3rd, utime the 14th.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<long long> f;
  for (size_t at = close + 2; at < stat->size() && f.size() < 15;) {
    const size_t end = stat->find(' ', at);
    f.push_back(std::atoll(stat->substr(at, end - at).c_str()));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return f.size() >= 14 ? f[11] + f[12] : -1;
}

// Waits until the process used no CPU over a quarter second (a tick at most), up to 20 s:
// its start done, nothing drawing.
void waitAtRest(pid_t pid) {
  const auto end = Clock::now() + 20s;
  long long before = cpuTicks(pid);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(250ms);
    const long long now = cpuTicks(pid);
    if (now < 0 || now - before <= 1) return;
    before = now;
  }
}

// Starts `program` in the session; nothing when it cannot start.
std::optional<zvt::base::Process> launch(const orvane::testing::GuiSession& s, const std::string& program,
                                         const std::string& zvt) {
  zvt::base::ProcessSpec invocation;
  invocation.argv = {program};
  zvt::base::Environ env = s.environ();
  env.set("ORVANE_ZVT_PATH", zvt);
  invocation.env = std::move(env);
  invocation.in = zvt::base::Stdio::Null;
  invocation.out = zvt::base::Stdio::Null;
  invocation.err = zvt::base::Stdio::Null;
  invocation.new_process_group = true;
  auto p = zvt::base::Process::start(invocation);
  if (!p) return std::nullopt;
  return std::move(*p);
}

// SIGTERM to the process's exit, ms (negative when it did not end within a minute); whatever
// is left of its group is killed.
double sigtermToExit(zvt::base::Process& p) {
  double ms = -1;
  const auto t0 = Clock::now();
  ::kill(p.pid(), SIGTERM);
  auto [ctx, cancel] = zvt::base::Context::Background().with_timeout(60s);
  if (p.wait(ctx)) ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  cancel();
  if (!p.try_wait()) {
    p.kill_group(SIGKILL);
    (void)p.wait(zvt::base::Context::Background());
  }
  return ms;
}

// The built program with the server it launched: SIGTERM to the program's exit, ms;
// negative when something did not come up or the server outlived the program.
double programQuit(const orvane::testing::GuiSession& s, const std::string& program, const std::string& zvt) {
  auto p = launch(s, program, zvt);
  if (!p) return -1;
  const std::string sock = s.tempHome().state_dir() + "/ctl.sock";
  std::optional<orvane::DaemonStatus> st;
  for (int i = 0; i < 600 && !(st && st->ready); ++i) {
    std::this_thread::sleep_for(50ms);
    st = orvane::fetchStatus(sock);
  }
  if (!(st && st->ready)) {
    p->kill_group(SIGKILL);
    (void)p->wait(zvt::base::Context::Background());
    return -1;
  }
  std::this_thread::sleep_for(1s);
  waitAtRest(p->pid());
  double ms = sigtermToExit(*p);
  if (::kill(st->pid, 0) == 0) ms = -1;
  return ms;
}

// The reference window: SIGTERM (its default action) to its exit once its window is shown.
double referenceQuit(orvane::testing::GuiSession& s, const std::string& program) {
  auto p = launch(s, program, "");
  if (!p) return -1;
  if (s.xWindow("Reference Window") == 0) {
    p->kill_group(SIGKILL);
    (void)p->wait(zvt::base::Context::Background());
    return -1;
  }
  std::this_thread::sleep_for(1s);
  waitAtRest(p->pid());
  return sigtermToExit(*p);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string zvt = zvt::testing::BenchZvtBinary(argc, argv);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const char* bin = std::getenv("ORVANE_BIN");
  const std::filesystem::path self = std::filesystem::absolute(argv[0]);
  const std::string program = bin && *bin ? bin : (self.parent_path().parent_path().parent_path() / "app/orvane").string();
  orvane::testing::GuiSession session;
  if (!session.error().empty()) {
    std::fprintf(stderr, "appquit_bench: %s\n", session.error().c_str());
    return 1;
  }
  const std::string reference = (self.parent_path().parent_path() / "app_start/reference_window").string();
  std::vector<double> quits, exits, stops, refs;
  for (int i = 0; i < rounds; ++i) {
    const double q = appQuit(zvt), st = serverStop(zvt);
    if (q < 0 || st < 0) {
      std::fprintf(stderr, "appquit_bench: a server did not come up\n");
      return 1;
    }
    const double e = programQuit(session, program, zvt);
    if (e < 0) {
      std::fprintf(stderr, "appquit_bench: %s did not start its server or did not end with it\n", program.c_str());
      return 1;
    }
    const double r = referenceQuit(session, reference);
    if (r < 0) {
      std::fprintf(stderr, "appquit_bench: %s did not show its window or did not end\n", reference.c_str());
      return 1;
    }
    quits.push_back(q);
    exits.push_back(e);
    stops.push_back(st);
    refs.push_back(r);
  }
  const double q = median(quits), e = median(exits), st = median(stops), r = median(refs);
  std::printf("rounds %d\n", rounds);
  std::printf("app quit to reply: median %.1f ms\n", q);
  std::printf("orvane SIGTERM to exit: median %.1f ms\n", e);
  std::printf("server's own stop: median %.1f ms\n", st);
  std::printf("reference window SIGTERM to exit: median %.1f ms\n", r);
  std::printf("ratio quit/stop %.2f, exit/stop %.2f, exit/(reference exit + stop) %.2f\n", st > 0 ? q / st : 0.0,
              st > 0 ? e / st : 0.0, r + st > 0 ? e / (r + st) : 0.0);
  return 0;
}
