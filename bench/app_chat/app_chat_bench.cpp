// How long orvane takes from exec until its chat window's page has loaded, and how much memory
// (PSS, the program with its web engine processes) it then holds, each as a ratio to a bare
// WebKitGTK 6.0 window program (reference_webview) loading the same page from the same
// server, in the same run, on one private X server and session bus.
//
//   app_chat_bench [path of orvane] [runs]   (default: <build>/app/orvane; 5)
//
// The page tells a loopback listener here when its load event fired. Reports the medians of
// the runs and the two ratios. Run it on a release build; under the sanitizers both grow.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "base/process.hpp"
#include "testing/appgui/guisession.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"

namespace {

namespace base = zvt::base;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the page's "loaded" beacons; answers every request with 204.
class Beacons {
 public:
  Beacons() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Beacons() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  int loaded() const { return loaded_.load(); }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::string req;
      char buf[2048];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      if (req.starts_with("GET /r?loaded")) ++loaded_;
      static const char kReply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)!::write(c, kReply, sizeof kReply - 1);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> loaded_{0};
  std::thread thread_;
};

// PSS of every process in the process group `pgid` (the program and the engine's helpers).
double groupPssMB(pid_t pgid) {
  double kb = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    auto stat = base::read_file(dir + "/stat");
    if (!stat) continue;
    // pid (comm) state ppid pgrp ...
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0, pgrp = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3 || pgrp != pgid) continue;
    auto smaps = base::read_file(dir + "/smaps_rollup");
    if (!smaps) continue;
    auto at = smaps->find("\nPss:");
    if (at != std::string::npos) kb += std::atof(smaps->c_str() + at + 5);
  }
  ::closedir(d);
  return kb / 1024.0;
}

struct Sample {
  double loadMs = -1;
  double pssMB = -1;
};

Sample measure(const orvane::testing::GuiSession& s, std::vector<std::string> argv, Beacons& beacons) {
  Sample out;
  base::ProcessSpec invocation;
  invocation.argv = std::move(argv);
  invocation.env = s.environ();
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Null;
  invocation.new_process_group = true;
  const int before = beacons.loaded();
  const auto t0 = Clock::now();
  auto p = base::Process::start(invocation);
  if (!p) return out;
  while (Clock::now() < t0 + 60s && beacons.loaded() == before) std::this_thread::sleep_for(1ms);
  if (beacons.loaded() != before) {
    out.loadMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::this_thread::sleep_for(3s);  // the first frames drawn, the status polls answered
    out.pssMB = groupPssMB(p->pid());
  }
  p->kill_group(SIGTERM);
  (void)p->wait(base::Context::Background());
  std::this_thread::sleep_for(500ms);  // the engine's helpers gone too
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path self = std::filesystem::absolute(argv[0]);
  const std::string orvane =
      argc > 1 && *argv[1] ? argv[1] : (self.parent_path().parent_path().parent_path() / "app/orvane").string();
  const std::string reference = (self.parent_path() / "reference_webview").string();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  orvane::testing::GuiSession s;
  if (!s.error().empty()) {
    std::fprintf(stderr, "app_chat_bench: %s\n", s.error().c_str());
    return 1;
  }
  Beacons beacons;
  if (beacons.port() == 0) {
    std::fprintf(stderr, "app_chat_bench: no loopback listener\n");
    return 1;
  }
  const std::string web = s.home() + "/web";
  std::filesystem::create_directories(web);
  std::ofstream(web + "/index.html") << "<!doctype html><html><head><meta charset=\"utf-8\"><title>Chat</title></head>"
                                        "<body><p>chat</p><script>addEventListener(\"load\", function () { "
                                        "new Image().src = \"http://127.0.0.1:"
                                     << beacons.port() << "/r?loaded=1\"; });</script></body></html>\n";
  // One server for both, started here; orvane finds it running and shows its page.
  const std::string port = zvt::testing::FreePort();
  auto server = zvt::testing::StartZvt(s.tempHome(), {"-addr", "127.0.0.1:" + port, "-relay-url", "off", "-web", web});
  if (!server) {
    std::fprintf(stderr, "app_chat_bench: zvt did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const std::string url = "http://127.0.0.1:" + port + "/";

  std::vector<double> oT, oP, rT, rP;
  // Alternating, so a machine that slows down mid-run weighs on both alike.
  for (int i = 0; i < runs; ++i) {
    auto r = measure(s, {reference, url}, beacons);
    auto o = measure(s, {orvane}, beacons);
    if (r.loadMs < 0 || o.loadMs < 0) {
      std::fprintf(stderr, "app_chat_bench: a page did not load (orvane %s)\n", orvane.c_str());
      server->kill_group(SIGTERM);
      (void)server->wait(base::Context::Background());
      return 1;
    }
    rT.push_back(r.loadMs), rP.push_back(r.pssMB), oT.push_back(o.loadMs), oP.push_back(o.pssMB);
  }
  server->kill_group(SIGTERM);
  (void)server->wait(base::Context::Background());
  const double ot = median(oT), op = median(oP), rt = median(rT), rp = median(rP);
  std::printf("runs: %d (medians)\n", runs);
  std::printf("exec to page loaded: orvane %.0f ms, reference %.0f ms, ratio %.2f\n", ot, rt, ot / rt);
  std::printf("PSS with the engine's processes: orvane %.1f MB, reference %.1f MB, ratio %.2f\n", op, rp, op / rp);
  return 0;
}
