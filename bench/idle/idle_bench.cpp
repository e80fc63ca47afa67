// The server's resident memory when it holds 100 windows and nothing happens, against tmux
// holding 100 windows in the same run (without tmux, against the smallest process this
// machine starts, `sleep`).
//
//   idle_bench [path of zvt] [windows]   (default: $ZVT_BIN, else zvt next to this program; 100)
//
// Reports counts: each process's RSS (MB, the median of five samples a second apart once it
// has settled), the server's private and file-backed parts and its threads, and the ratio;
// the server started again with no windows, for the bytes a window costs at rest; and the server
// started empty, 100 windows made over the protocol and 30 short connections come and gone, 5 s
// after the last client left.
// Run it on a release build; under the sanitizers the figures are several times larger.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/procstat.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/test_client.hpp"

namespace zvt {
namespace {

using namespace std::chrono_literals;

double medianRss(pid_t pid) {
  std::vector<double> s;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(1s);
    s.push_back(testing::RssMB(pid));
  }
  std::sort(s.begin(), s.end());
  return s[2];
}

double kb(pid_t pid, const char* field) { return static_cast<double>(testing::StatusField(pid, field)) / 1024.0; }

// The process's resident pages by what they map (a file's base name, or the heap, stacks and
// other anonymous memory), largest first, down to 100 kB; the rest in one line.
void printMappings(pid_t pid) {
  auto text = base::read_file("/proc/" + std::to_string(pid) + "/smaps");
  if (!text) return;
  std::map<std::string, std::pair<long, long>> by;  // name -> (Rss, Private) in kB
  std::istringstream in(*text);
  std::string line, name;
  long mappings = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      ++mappings;
      std::istringstream f(line);
      std::string range, perms, off, dev, inode;
      f >> range >> perms >> off >> dev >> inode;
      name.clear();
      std::getline(f >> std::ws, name);
      if (name.empty()) name = "[anonymous]";
      else if (name[0] == '/') name = std::filesystem::path(name).filename().string();
      continue;
    }
    long kb = 0;
    if (std::sscanf(line.c_str(), "Rss: %ld kB", &kb) == 1) by[name].first += kb;
    else if (std::sscanf(line.c_str(), "Private_Clean: %ld kB", &kb) == 1) by[name].second += kb;
    else if (std::sscanf(line.c_str(), "Private_Dirty: %ld kB", &kb) == 1) by[name].second += kb;
  }
  std::vector<std::pair<std::string, std::pair<long, long>>> rows(by.begin(), by.end());
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.second.first > b.second.first; });
  std::printf("zvt resident pages by mapping (%ld mappings, %zu files and areas), kB Rss / private:\n", mappings,
              rows.size());
  long restRss = 0, restPriv = 0, restN = 0;
  for (auto& [n, v] : rows) {
    if (v.first >= 100) {
      std::printf("  %6ld %6ld  %s\n", v.first, v.second, n.c_str());
    } else {
      restRss += v.first;
      restPriv += v.second;
      ++restN;
    }
  }
  std::printf("  %6ld %6ld  (%ld more under 100 kB each)\n", restRss, restPriv, restN);
}

bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  for (size_t at = 0; at <= p.size();) {
    size_t end = p.find(':', at);
    if (end == std::string::npos) end = p.size();
    if (end > at && ::access((p.substr(at, end - at) + "/" + name).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// tmux with `n` windows on a socket of its own; its server's RSS, or -1.
double tmuxRss(const std::string& folder, int n) {
  const std::string tmux = "env -i PATH=/usr/bin:/bin HOME=" + folder + " SHELL=/bin/sh TERM=xterm tmux -S " + folder +
                           "/tmux.sock -f /dev/null ";
  if (std::system((tmux + "new-session -d -x 80 -y 24").c_str()) != 0) return -1;
  for (int i = 1; i < n; ++i)
    if (std::system((tmux + "new-window -d").c_str()) != 0) break;
  double rss = -1;
  if (FILE* f = ::popen((tmux + "display-message -p '#{pid} #{session_windows}'").c_str(), "r")) {
    long pid = 0, windows = 0;
    if (std::fscanf(f, "%ld %ld", &pid, &windows) == 2) {
      std::this_thread::sleep_for(2s);
      rss = medianRss(static_cast<pid_t>(pid));
      std::printf("tmux: %ld windows\n", windows);
    }
    ::pclose(f);
  }
  (void)std::system((tmux + "kill-server").c_str());
  return rss;
}

double sleepRss() {
  base::ProcessSpec plan;
  plan.argv = {"sleep", "600"};
  auto p = base::Process::start(plan);
  if (!p) return -1;
  std::this_thread::sleep_for(1s);
  double rss = medianRss(p->pid());
  p->kill_group(SIGTERM);
  (void)p->wait(base::Context::Background());
  return rss;
}

// The server started on a home whose windows.json holds `n` windows, one client connected
// and gone; its idle RSS in MB, or -1. `show` prints the details and the mappings.
double serverRss(const std::string& bin, int n, bool show) {
  testing::TempHome home;
  const std::string state = home.state_dir();
  std::string windows = "[";
  for (int i = 1; i <= n; ++i) {
    std::string dir = home.path() + "/p" + std::to_string(i);
    std::filesystem::create_directories(dir);
    if (i > 1) windows += ",";
    windows += R"({"id":"w)" + std::to_string(i) + R"(","dir":")" + dir + R"(","title":"p)" + std::to_string(i) + R"("})";
  }
  windows += "]";
  std::filesystem::create_directories(state);
  if (!base::write_file_atomic(state + "/windows.json", windows, 0600)) {
    std::fprintf(stderr, "cannot write %s/windows.json\n", state.c_str());
    return -1;
  }

  const std::string port = testing::FreePort();
  auto proc = testing::StartZvtFrom(bin, home, {"-addr", "127.0.0.1:" + port, "-relay-url", "off"});
  if (!proc) {
    std::fprintf(stderr, "cannot start %s: %s\n", bin.c_str(), proc.error().message().c_str());
    return -1;
  }
  const pid_t pid = proc->pid();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  testing::TestClientOptions opts;
  opts.key = testing::WaitForToken(home);
  {
    // One client proves the server is up; it leaves before the measure.
    auto first = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + port, opts);
    if (!first) {
      std::fprintf(stderr, "cannot connect: %s\n", first.error().message().c_str());
      return -1;
    }
  }
  std::this_thread::sleep_for(3s);
  const double rss = medianRss(pid);
  if (show) {
    std::printf("zvt: %d windows, idle RSS %.1f MB (private %.1f, file-backed %.1f), %ld threads\n", n, rss,
                kb(pid, "RssAnon:"), kb(pid, "RssFile:"), testing::Threads(pid));
    printMappings(pid);
  }
  proc->kill_group(SIGTERM);
  (void)proc->wait(base::Context::Background());
  return rss;
}

// The server started on an empty home; one client makes `n` windows over the protocol, one after
// another, and 30 short connections come and go; 5 s after the last client left, its RSS in MB
// (the median of five samples a second apart), or -1. `show` prints the mappings.
double madeRss(const std::string& bin, int n, bool show) {
  testing::TempHome home;
  const std::string port = testing::FreePort();
  const std::string addr = "127.0.0.1:" + port;
  auto proc = testing::StartZvtFrom(bin, home, {"-addr", addr, "-relay-url", "off"});
  if (!proc) {
    std::fprintf(stderr, "cannot start %s: %s\n", bin.c_str(), proc.error().message().c_str());
    return -1;
  }
  const pid_t pid = proc->pid();
  auto [ctx, cancel] = base::Context::Background().with_timeout(300s);
  testing::TestClientOptions opts;
  opts.key = testing::WaitForToken(home);
  double start = -1, made = -1;
  {
    auto c = testing::TestClient::DialStarting(ctx, addr, opts);
    if (!c) {
      std::fprintf(stderr, "cannot connect: %s\n", c.error().message().c_str());
      return -1;
    }
    std::this_thread::sleep_for(2s);
    start = testing::RssMB(pid);
    for (int i = 0; i < n; ++i) {
      const std::string id = "mw" + std::to_string(i);
      const std::string dir = home.path() + "/projects/p" + std::to_string(i);
      std::filesystem::create_directories(dir);
      if (!(*c)->Send(ctx, R"({"type":"newWindow","windowId":")" + id + R"(","title":")" + id + R"(","dir":")" + dir +
                               R"("})"))
        return -1;
      const std::string want = "\"id\":\"" + id + "\"";
      for (;;) {
        auto f = (*c)->ReadFrame(ctx);
        if (!f) return -1;
        if (f->find("\"type\":\"windows\"") != std::string::npos && f->find(want) != std::string::npos) break;
      }
    }
    made = testing::RssMB(pid);
  }
  for (int i = 0; i < 30; ++i) {
    auto c = testing::TestClient::Dial(ctx, addr, opts);
    if (c) (void)(*c)->ReadFrame(ctx);
  }
  std::this_thread::sleep_for(5s);
  const double rss = medianRss(pid);
  if (show) {
    std::printf("zvt: %d windows made over the protocol and 30 short connections, all gone 5 s: RSS %.1f MB (private "
                "%.1f, file-backed %.1f), %ld threads; with the first client %.1f MB, once the windows were made %.1f "
                "MB\n",
                n, rss, kb(pid, "RssAnon:"), kb(pid, "RssFile:"), testing::Threads(pid), start, made);
    printMappings(pid);
  }
  proc->kill_group(SIGTERM);
  (void)proc->wait(base::Context::Background());
  return rss;
}

int run(const std::string& bin, int n) {
  const double none = serverRss(bin, 0, false);
  const double rss = serverRss(bin, n, true);
  const double made = madeRss(bin, n, true);
  if (none < 0 || rss < 0) return 1;
  std::printf("zvt: no windows, idle RSS %.1f MB; a window at rest costs %.0f bytes\n", none,
              (rss - none) * 1024 * 1024 / n);

  std::string name = "tmux";
  testing::TempHome home;
  double ref = onPath("tmux") ? tmuxRss(home.path(), n) : -1;
  if (ref <= 0) {
    name = "sleep (tmux is not installed)";
    ref = sleepRss();
  }
  std::printf("reference %s: idle RSS %.1f MB\n", name.c_str(), ref);
  if (ref > 0) std::printf("ratio zvt / reference: %.2f\n", rss / ref);
  std::printf("goal: zvt idle RSS with 100 windows <= 15 MB: %s\n", rss <= 15.0 ? "met" : "not met");
  if (made > 0)
    std::printf("goal: zvt RSS with 100 windows made over the protocol, all clients gone 5 s, <= 15 MB: %.1f MB, %s\n",
                made, made <= 15.0 ? "met" : "not met");
  return 0;
}

}  // namespace
}  // namespace zvt

int main(int argc, char** argv) {
  std::string bin = zvt::testing::BenchZvtBinary(argc, argv);
  int n = argc > 2 ? std::atoi(argv[2]) : 100;
  return zvt::run(bin, n > 0 ? n : 100);
}
