// The memory (PSS) one open SSH window adds to orvane, as a ratio to what one more window
// holding only a VTE terminal adds to a minimal GTK 4 program (reference_terminal), both
// running the same ssh to a loopback listener that accepts and stays silent, on one private X
// server and session bus. Only the window's program is counted: the ssh processes are alike.
//
//   app_ssh_bench [path of zvt] [windows]   (default: $ZVT_BIN, else the build's zvt; 4)
//
// orvane is $ORVANE_BIN, else the build's. Run it on a release build; under the sanitizers both
// programs are built alike and both figures grow, and the address sanitizer's quarantine is
// turned off for both: it keeps freed memory, so it grows with how busy a program is, not with
// what it holds.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/ctlclient.hpp"
#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/appgui/guisession.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"

namespace {

namespace base = zvt::base;
using namespace std::chrono_literals;

double pssMB(pid_t pid) {
  auto text = base::read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!text) return -1;
  auto at = text->find("\nPss:");
  return at == std::string::npos ? -1 : std::atof(text->c_str() + at + 5) / 1024.0;
}

// The live ssh processes whose parent is `parent`.
size_t sshChildren(pid_t parent) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = base::read_file("/proc/" + name + "/stat").value_or("");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(ssh)") == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z') ++n;
  }
  return n;
}

bool waitFor(pid_t parent, size_t n) {
  for (int i = 0; i < 200; ++i) {
    if (sshChildren(parent) >= n) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// One window first, so what every program loads once (the terminal's code, fonts, glyph caches)
// is counted on neither side; PSS once idle, then again after `windows` more windows each with
// its ssh running: the growth per window in MB, or a negative number.
template <class OpenOne>
double perWindow(pid_t pid, int windows, OpenOne open) {
  if (!open() || !waitFor(pid, 1)) return -1;
  std::this_thread::sleep_for(5s);
  const double before = pssMB(pid);
  for (int i = 2; i <= windows + 1; ++i) {
    if (!open() || !waitFor(pid, static_cast<size_t>(i))) return -1;
  }
  std::this_thread::sleep_for(5s);  // drawn, and the terminals settled
  const double after = pssMB(pid);
  if (std::getenv("APP_SSH_BENCH_VERBOSE")) std::fprintf(stderr, "pid %d: %.1f MB -> %.1f MB\n", pid, before, after);
  return before < 0 || after < 0 ? -1 : (after - before) / windows;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string zvt = zvt::testing::BenchZvtBinary(argc, argv);
  const int windows = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  const std::filesystem::path self = std::filesystem::absolute(argv[0]);
  const char* asan = std::getenv("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS",
           ((asan && *asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(),
           1);
  const std::string reference = (self.parent_path() / "reference_terminal").string();
  if (!std::getenv("ORVANE_BIN"))
    ::setenv("ORVANE_BIN", (self.parent_path().parent_path().parent_path() / "app/orvane").c_str(), 1);

  // The host: a loopback port that accepts and never answers, so ssh stays connecting.
  const int quiet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(quiet, 64) != 0 ||
      ::getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::fprintf(stderr, "app_ssh_bench: no loopback listener\n");
    return 1;
  }
  const std::string port = std::to_string(ntohs(a.sin_port));

  orvane::testing::GuiSession s;
  if (!s.error().empty()) {
    std::fprintf(stderr, "app_ssh_bench: %s\n", s.error().c_str());
    return 1;
  }
  const auto& home = s.tempHome();
  std::filesystem::create_directories(home.state_dir());
  ::chmod(home.state_dir().c_str(), 0700);
  const std::string hosts = "{\"at\": " + std::to_string(std::time(nullptr)) +
                            ", \"hosts\": [{\"id\": \"nas\", \"name\": \"NAS\", \"host\": \"127.0.0.1\", \"port\": " +
                            port + ", \"user\": \"deploy\"}]}";
  if (!base::write_file_atomic(home.state_dir() + "/sshhosts.json", hosts, 0600)) return 1;
  auto env = zvt::testing::ZvtEnviron(home);
  base::ProcessSpec invocation;
  invocation.argv = {zvt, "-addr", "127.0.0.1:" + zvt::testing::FreePort(), "-relay-url", "off"};
  invocation.env = std::move(env);
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Null;
  auto server = base::Process::start(invocation);
  if (!server) {
    std::fprintf(stderr, "app_ssh_bench: cannot start %s\n", zvt.c_str());
    return 1;
  }
  const std::string sock = home.state_dir() + "/ctl.sock";
  for (int i = 0; i < 300 && !orvane::CtlClient::request("overview", sock, 3); ++i) std::this_thread::sleep_for(100ms);
  auto stopServer = [&] {
    ::kill(server->pid(), SIGTERM);
    (void)server->wait(base::Context::Background());
  };

  // The reference first: its terminals run ssh exactly as orvane's do.
  base::ProcessSpec ref;
  ref.argv = {reference, "/usr/bin/ssh", "-p", port, "--", "deploy@127.0.0.1"};
  ref.env = s.environ();
  ref.in = base::Stdio::Null;
  ref.out = base::Stdio::Null;
  ref.err = base::Stdio::Null;
  ref.new_process_group = true;
  auto r = base::Process::start(ref);
  if (!r || s.xWindow("Reference Window") == 0) {
    std::fprintf(stderr, "app_ssh_bench: the reference window did not appear\n");
    stopServer();
    return 1;
  }
  const double refPer = perWindow(r->pid(), windows, [&] { return ::kill(r->pid(), SIGUSR1) == 0; });
  r->kill_group(SIGTERM);
  (void)r->wait(base::Context::Background());

  double appPer = -1;
  if (s.startApp() && s.openMain() && s.driver().click("SSH Remote") && s.driver().wait("label", "NAS")) {
    auto& d = s.driver();
    appPer = perWindow(s.appPid(), windows, [&] { return d.click("Connect"); });
  }
  s.stopApp();
  stopServer();
  ::close(quiet);
  if (refPer <= 0 || appPer <= 0) {
    std::fprintf(stderr, "app_ssh_bench: no measurement (orvane %.2f MB, reference %.2f MB per window)\n", appPer,
                 refPer);
    return 1;
  }
  std::printf("windows: %d\n", windows);
  std::printf("PSS added per SSH window: orvane %.2f MB, bare terminal window %.2f MB, ratio %.2f (aim: 1.2 or less)\n",
              appPer, refPer, appPer / refPer);
  return 0;
}
