// Window lists with many phones connected: one client makes windows one after another (each
// request waiting for the list that shows its window, every frame read) while idle phones stay
// connected and read nothing; then every phone reads what it was sent until it holds the list
// with the last window. Run with no idle phone, then with each count asked for, on a fresh
// server each time: the server CPU of the making and the reading after it, against the run with
// no idle phone; the bytes the server sent per window made (all clients) and per phone; the lists
// a phone read, and how many phones were sent the newest list at all.
//
//   lists_bench [path of zvt]      (default: $ZVT_BIN, else zvt next to this program)
//
// LISTS_PHONES lists the idle phone counts ("100,1000"), LISTS_WINDOWS the windows (1000).
// Run it on a release build; under the sanitizers the figures are several times larger.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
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

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

std::vector<int> phoneCounts() {
  const char* v = std::getenv("LISTS_PHONES");
  std::string s = v && *v ? v : "100,1000";
  std::vector<int> out;
  std::istringstream in(s);
  for (std::string part; std::getline(in, part, ',');)
    if (int n = std::atoi(part.c_str()); n > 0) out.push_back(n);
  return out;
}

// Server CPU (user + system, all threads) in microseconds.
int64_t cpuUs(pid_t pid) {
  auto st = base::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto close = st.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(st.substr(close + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return (utime + stime) * 1'000'000 / ::sysconf(_SC_CLK_TCK);
}

bool isList(const std::string& f) { return f.find("\"type\":\"windows\"") != std::string::npos; }

struct Run {
  int phones = 0;
  double cpuS = -1;
  int64_t makerBytes = 0, phoneBytes = 0;
  std::vector<int> listsPerPhone;
  int newest = 0;  // phones that read the list with the last window
  int lost = 0;    // phones whose connection ended before it
};

// One fresh server: `phones` idle phones, `windows` made, then every phone reads until it holds
// the newest list.
Run runOnce(const std::string& bin, int phones, int windows) {
  Run r;
  r.phones = phones;
  testing::TempHome home;
  const std::string port = testing::FreePort();
  const std::string addr = "127.0.0.1:" + port;
  auto proc = testing::StartZvtFrom(bin, home, {"-addr", addr, "-relay-url", "off"});
  if (!proc) {
    std::fprintf(stderr, "cannot start %s: %s\n", bin.c_str(), proc.error().message().c_str());
    return r;
  }
  const pid_t pid = proc->pid();
  auto [ctx, cancel] = base::Context::Background().with_timeout(1200s);
  testing::TestClientOptions opts;
  opts.key = testing::WaitForToken(home);
  auto maker = testing::TestClient::DialStarting(ctx, addr, opts);
  if (!maker) {
    std::fprintf(stderr, "cannot connect: %s\n", maker.error().message().c_str());
    return r;
  }
  std::vector<std::unique_ptr<testing::TestClient>> crowd;
  std::mutex mu;
  for (int done = 0; done < phones; done += 50) {
    std::vector<std::thread> dialers;
    for (int i = 0; i < std::min(50, phones - done); ++i) {
      dialers.emplace_back([&] {
        auto c = testing::TestClient::Dial(ctx, addr, opts);
        std::lock_guard l(mu);
        if (c) crowd.push_back(std::move(*c));
      });
    }
    for (auto& t : dialers) t.join();
  }
  if (static_cast<int>(crowd.size()) != phones)
    std::fprintf(stderr, "lists: %zu of %d phones connected\n", crowd.size(), phones);
  std::this_thread::sleep_for(2s);

  const std::string root = home.path() + "/projects";
  const std::string last = "\"id\":\"bw" + std::to_string(windows - 1) + "\"";
  const int64_t cpu0 = cpuUs(pid);
  for (int i = 0; i < windows; ++i) {
    const std::string id = "bw" + std::to_string(i);
    const std::string dir = root + "/p" + std::to_string(i);
    std::filesystem::create_directories(dir);
    if (!(*maker)->Send(ctx, R"({"type":"newWindow","windowId":")" + id + R"(","title":")" + id + R"(","dir":")" + dir +
                                 R"("})")) {
      std::fprintf(stderr, "lists: send failed\n");
      return r;
    }
    const std::string want = "\"id\":\"" + id + "\"";
    for (;;) {
      auto f = (*maker)->ReadFrame(ctx);
      if (!f) {
        std::fprintf(stderr, "lists: read failed at %d: %s\n", i, f.error().message().c_str());
        return r;
      }
      r.makerBytes += static_cast<int64_t>(f->size());
      if (isList(*f) && f->find(want) != std::string::npos) break;
    }
  }
  // Each phone reads what it was sent until the newest list; a phone that waits 3 s for a
  // frame was not sent it.
  r.listsPerPhone.assign(crowd.size(), 0);
  std::atomic<int64_t> bytes{0};
  std::atomic<int> newest{0}, lost{0};
  std::atomic<size_t> next{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 16; ++t) {
    readers.emplace_back([&] {
      for (size_t i; (i = next++) < crowd.size();) {
        for (;;) {
          auto [rctx, rcancel] = ctx.with_timeout(3s);
          auto f = crowd[i]->ReadFrame(rctx);
          if (!f) {
            if (!rctx.done() || ctx.done()) ++lost;
            break;
          }
          bytes += static_cast<int64_t>(f->size());
          if (!isList(*f)) continue;
          ++r.listsPerPhone[i];
          if (f->find(last) != std::string::npos) {
            ++newest;
            break;
          }
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  r.cpuS = static_cast<double>(cpuUs(pid) - cpu0) / 1e6;
  r.phoneBytes = bytes;
  r.newest = newest;
  r.lost = lost;
  crowd.clear();
  proc->kill_group(SIGTERM);
  (void)proc->wait(base::Context::Background());
  return r;
}

int run(const std::string& bin) {
  const int windows = std::max(1, envInt("LISTS_WINDOWS", 1000));
  std::vector<Run> runs{runOnce(bin, 0, windows)};
  for (int n : phoneCounts()) runs.push_back(runOnce(bin, n, windows));
  const double one = runs[0].cpuS;
  for (const auto& r : runs) {
    if (r.cpuS < 0) {
      std::printf("lists: %d idle phones: the run failed\n", r.phones);
      continue;
    }
    const double all = static_cast<double>(r.makerBytes + r.phoneBytes);
    std::printf("lists: %d windows, %d idle phones: server CPU %.2f s (%.2f times the run with none); sent %.1f MB "
                "(%.1f kB a window made",
                windows, r.phones, r.cpuS, one > 0 ? r.cpuS / one : 0, all / 1e6, all / 1e3 / windows);
    if (r.phones == 0) {
      std::printf(")\n");
      continue;
    }
    std::vector<int> lists = r.listsPerPhone;
    std::sort(lists.begin(), lists.end());
    const int mid = lists.empty() ? 0 : lists[lists.size() / 2];
    std::printf(", %.2f kB a phone, the maker %.1f kB); lists a phone read %d / %d / %d (min / median / max); "
                "%d of %d phones were sent the newest list, %d lost their connection\n",
                static_cast<double>(r.phoneBytes) / 1e3 / windows / r.phones,
                static_cast<double>(r.makerBytes) / 1e3 / windows, lists.empty() ? 0 : lists.front(), mid,
                lists.empty() ? 0 : lists.back(), r.newest, r.phones, r.lost);
  }
  return 0;
}

}  // namespace
}  // namespace zvt

int main(int argc, char** argv) {
  std::string bin = zvt::testing::BenchZvtBinary(argc, argv);
  return zvt::run(bin);
}
