// The running server under many clients at once: a thousand idle sealed clients (threads and
// resident memory against idle), and a thousand clients connecting at the same moment, all
// from 127.0.0.1 or spread over 20 loopback source addresses (127.0.0.2 to .21), the two kinds
// alternated: how many were answered (their first frame after the sealed handshake), how many
// were closed, and the time until the last was answered; then a thousand windows made one
// after another through the protocol by one client that reads every frame: the server CPU of
// the whole run and of the first and the last hundred, beside the in-process floor of the same
// work (cost_bench's BM_MakeThousandWindows, run in the same run) and the ratio of the two.
//
//   crowd_bench [path of zvt]      (default: $ZVT_BIN, else zvt next to this program)
//
// The floor is bench/window/cost_bench beside this program's folder ($CROWD_FLOOR_BIN overrides
// it; an empty value skips it), run CROWD_FLOOR_RUNS times (3): its median is the figure, since
// one run alone moves by a fifth from one to the next.
//
// CROWD_CLIENTS changes the thousand clients, CROWD_ROUNDS the storms of each kind (2),
// CROWD_WINDOWS the windows (1000; 0 skips them), CROWD_MEMBERS the members added to groups
// while another client watches (300; 0 skips them). Run it on a
// release build; under the sanitizers the figures are several times larger.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/procstat.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/client_handshake.hpp"
#include "testing/testclient/test_client.hpp"

namespace zvt {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

// A blocking WebSocket from a chosen source address, as the handshake's carrier.
class SyncChannel final : public transport::msgChannel {
 public:
  explicit SyncChannel(beast::websocket::stream<tcp::socket>& ws) : ws_(ws) {}
  base::Status CloseMsg() override { return base::Ok(); }
  base::Status PingMsg(const base::Context&) override { return base::Ok(); }
  base::Result<std::string> ReadMsg(const base::Context&) override {
    beast::flat_buffer b;
    beast::error_code ec;
    ws_.read(b, ec);
    if (ec) return base::Failf("read: {}", ec.message());
    return beast::buffers_to_string(b.data());
  }
  base::Status WriteMsg(const base::Context&, std::string_view msg) override {
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(msg.data(), msg.size()), ec);
    if (ec) return base::Failf("write: {}", ec.message());
    return base::Ok();
  }

 private:
  beast::websocket::stream<tcp::socket>& ws_;
};

enum class Outcome { kAnswered, kClosed, kFailed };

// One client of a storm: connects from `from`, upgrades, runs the sealed handshake and reads
// its first frame.
Outcome stormClient(const std::string& from, uint16_t port, const std::string& key, std::latch& go,
                    Clock::time_point& answeredAt) {
  asio::io_context ioc;
  beast::websocket::stream<tcp::socket> ws(ioc);
  beast::error_code ec;
  auto& s = ws.next_layer();
  s.open(tcp::v4(), ec);
  s.bind({asio::ip::make_address(from), 0}, ec);
  if (ec) return Outcome::kFailed;
  go.arrive_and_wait();
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return Outcome::kFailed;
  s.set_option(tcp::no_delay(true), ec);
  ws.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
  if (ec) return Outcome::kClosed;
  SyncChannel ch(ws);
  auto hs = testing::clientHandshakeOn(base::Context::Background(), ch, key);
  if (!hs) return Outcome::kClosed;
  auto first = ch.ReadMsg(base::Context::Background());
  if (!first || !hs->sealer->Open(*first)) return Outcome::kClosed;
  answeredAt = Clock::now();
  ws.close(beast::websocket::close_code::normal, ec);
  return Outcome::kAnswered;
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

// The in-process floor: CPU seconds of cost_bench making 1,000 windows (each saved before it is
// shown, as the server does), or a negative value when it could not be run.
double floorSeconds(const std::string& bin) {
  if (bin.empty() || !std::filesystem::exists(bin)) return -1;
  const std::string cmd = "'" + bin + "' --benchmark_filter='^BM_MakeThousandWindows' --benchmark_format=json";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return -1;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  if (::pclose(f) != 0) return -1;
  constexpr std::string_view kKey = "\"cpu_s_1000_windows\": ";
  const auto at = out.find(kKey);
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + kKey.size());
}

std::string floorBinary() {
  if (const char* env = std::getenv("CROWD_FLOOR_BIN")) return env;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (self.parent_path().parent_path() / "window" / "cost_bench").string();
}

// Windows made one at a time: each request waits for the window list that shows it; every
// frame is read. Server CPU per hundred windows. Returns the CPU seconds of the whole run.
double makeWindows(int n, pid_t pid, const std::string& addr, const testing::TestClientOptions& opts,
                 const std::string& root, const base::Context& ctx) {
  auto c = testing::TestClient::Dial(ctx, addr, opts);
  if (!c) {
    std::fprintf(stderr, "windows: cannot connect: %s\n", c.error().message().c_str());
    return -1;
  }
  std::vector<int64_t> at{cpuUs(pid)};
  int frames = 0, lists = 0;
  for (int i = 0; i < n; ++i) {
    const std::string id = "bw" + std::to_string(i);
    const std::string dir = root + "/p" + std::to_string(i);
    std::filesystem::create_directories(dir);
    if (!(*c)->Send(ctx, R"({"type":"newWindow","windowId":")" + id + R"(","title":")" + id + R"(","dir":")" + dir +
                             R"("})")) {
      std::fprintf(stderr, "windows: send failed\n");
      return -1;
    }
    const std::string want = "\"id\":\"" + id + "\"";
    for (;;) {
      auto f = (*c)->ReadFrame(ctx);
      if (!f) {
        std::fprintf(stderr, "windows: read failed at %d: %s\n", i, f.error().message().c_str());
        return -1;
      }
      ++frames;
      if (f->find("\"type\":\"windows\"") == std::string::npos) continue;
      ++lists;
      if (f->find(want) != std::string::npos) break;
    }
    if ((i + 1) % 100 == 0) at.push_back(cpuUs(pid));
  }
  const double all = static_cast<double>(at.back() - at.front()) / 1e6;
  const double first = static_cast<double>(at[1] - at[0]) / 1e3;
  const double last = static_cast<double>(at.back() - at[at.size() - 2]) / 1e3;
  std::printf("windows: %d made, %d frames read (%d window lists); server CPU %.2f s, first 100 %.0f ms, last 100 "
              "%.0f ms (last / first %.2f)\n",
              n, frames, lists, all, first, last, last / first);
  return all;
}

// Members added one after another (twenty to a group) by one client while a second only watches:
// the bytes the watcher receives over the first and the last hundred adds, in all, of `groups`
// frames and of window lists.
void addMembers(int n, const std::string& addr, const testing::TestClientOptions& opts, const base::Context& ctx) {
  auto c = testing::TestClient::Dial(ctx, addr, opts);
  auto w = testing::TestClient::Dial(ctx, addr, opts);
  if (!c || !w) {
    std::fprintf(stderr, "members: cannot connect\n");
    return;
  }
  auto until = [&](const std::vector<std::string>& parts) -> std::string {
    for (;;) {
      auto f = (*c)->ReadFrame(ctx);
      if (!f) return {};
          bool all = true;
      for (const auto& p : parts) all = all && f->find(p) != std::string::npos;
      if (all) return *f;
    }
  };
  // A group holds at most 20 members: a new group takes each next twenty.
  auto newGroup = [&](int k) -> std::string {
    const std::string req = "g" + std::to_string(k);
    (void)(*c)->Send(ctx, R"({"type":"groupCreate","reqId":")" + req + R"("})");
    std::string created = until({R"("type":"groupCreated")", "\"reqId\":\"" + req + "\""});
    auto at = created.find(R"("groupId":")");
    if (at == std::string::npos) return {};
    return created.substr(at + 11, created.find('"', at + 11) - at - 11);
  };
  std::string gid;
  std::atomic<int64_t> groupBytes{0}, groupFrames{0}, allBytes{0}, listBytes{0};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      auto f = (*w)->ReadFrame(ctx);
      if (!f) return;
      allBytes += static_cast<int64_t>(f->size());
      if (f->find(R"("type":"windows")") != std::string::npos) listBytes += static_cast<int64_t>(f->size());
      if (f->find(R"("type":"groups")") == std::string::npos) continue;
      groupBytes += static_cast<int64_t>(f->size());
      ++groupFrames;
    }
  });
  std::vector<int64_t> bytesAt{0}, allAt{0}, listAt{0};
  for (int i = 0; i < n; ++i) {
    if (i % 20 == 0 && (gid = newGroup(i / 20)).empty()) {
      std::fprintf(stderr, "members: no group made\n");
      break;
    }
    const std::string req = "m" + std::to_string(i);
    (void)(*c)->Send(ctx, R"({"type":"memberAdd","reqId":")" + req + R"(","groupId":")" + gid +
                              R"(","member":{"name":"Member )" + std::to_string(i) + R"("}})");
    if (until({R"("type":"memberAdded")", "\"reqId\":\"" + req + "\""}).empty()) {
      std::fprintf(stderr, "members: no answer to add %d\n", i);
      break;
    }
    if ((i + 1) % 100 == 0) {
      std::this_thread::sleep_for(300ms);  // what this hundred sent has arrived
      bytesAt.push_back(groupBytes.load());
      allAt.push_back(allBytes.load());
      listAt.push_back(listBytes.load());
      std::fprintf(stderr, "members: %d added\n", i + 1);
    }
  }
  done = true;
  (void)(*c)->Send(ctx, R"({"type":"groupList","reqId":"end"})");
  (void)(*w)->Send(ctx, R"({"type":"groupList","reqId":"end"})");
  watch.join();
  if (bytesAt.size() < 3) return;
  auto hundreds = [](const std::vector<int64_t>& at) {
    return std::pair{static_cast<double>(at[1] - at[0]) / 1e6, static_cast<double>(at.back() - at[at.size() - 2]) / 1e6};
  };
  const auto [first, last] = hundreds(bytesAt);
  std::printf("members: %d added one after another; the watcher got %lld groups frames, %.1f MB (first 100 adds "
              "%.2f MB, last 100 %.2f MB, last / first %.2f)\n",
              n, static_cast<long long>(groupFrames.load()), static_cast<double>(groupBytes.load()) / 1e6, first, last,
              last / first);
  const auto [allFirst, allLast] = hundreds(allAt);
  const auto [listFirst, listLast] = hundreds(listAt);
  std::printf("members: every frame the watcher got, %.1f MB (first 100 adds %.2f MB, last 100 %.2f MB, last / first "
              "%.2f); of them window lists first 100 %.2f MB, last 100 %.2f MB\n",
              static_cast<double>(allBytes.load()) / 1e6, allFirst, allLast, allLast / allFirst, listFirst, listLast);
}

struct Storm {
  int answered = 0, closed = 0, failed = 0;
  double lastMs = 0;
};

Storm storm(int n, bool spread, uint16_t port, const std::string& key) {
  std::latch go(n + 1);
  std::vector<Outcome> out(n);
  std::vector<Clock::time_point> at(n);
  std::vector<std::thread> ts;
  ts.reserve(n);
  for (int i = 0; i < n; ++i) {
    std::string from = spread ? "127.0.0." + std::to_string(2 + i % 20) : "127.0.0.1";
    ts.emplace_back([&, i, from] { out[i] = stormClient(from, port, key, go, at[i]); });
  }
  const auto t0 = Clock::now();
  go.arrive_and_wait();
  for (auto& t : ts) t.join();
  Storm r;
  for (int i = 0; i < n; ++i) {
    if (out[i] == Outcome::kAnswered) {
      ++r.answered;
      r.lastMs = std::max(r.lastMs, std::chrono::duration<double, std::milli>(at[i] - t0).count());
    } else if (out[i] == Outcome::kClosed) {
      ++r.closed;
    } else {
      ++r.failed;
    }
  }
  return r;
}

int run(const std::string& bin) {
  const int n = envInt("CROWD_CLIENTS", 1000);
  const int rounds = envInt("CROWD_ROUNDS", 2);
  testing::TempHome home;
  const std::string port = testing::FreePort();
  auto proc = testing::StartZvtFrom(bin, home, {"-addr", "127.0.0.1:" + port, "-relay-url", "off"});
  if (!proc) {
    std::fprintf(stderr, "cannot start %s: %s\n", bin.c_str(), proc.error().message().c_str());
    return 1;
  }
  const pid_t pid = proc->pid();
  auto [ctx, cancel] = base::Context::Background().with_timeout(1200s);
  testing::TestClientOptions opts;
  opts.key = testing::WaitForToken(home);
  if (auto first = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + port, opts); !first) {
    std::fprintf(stderr, "cannot connect: %s\n", first.error().message().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const double idleRss = testing::RssMB(pid);
  const long idleThreads = testing::Threads(pid);

  // Idle sealed clients, dialled 50 at a time, kept open.
  std::vector<std::unique_ptr<testing::TestClient>> crowd;
  std::mutex mu;
  long peakThreads = idleThreads;
  for (int done = 0; done < n; done += 50) {
    std::vector<std::thread> dialers;
    for (int i = 0; i < std::min(50, n - done); ++i) {
      dialers.emplace_back([&] {
        auto c = testing::TestClient::Dial(ctx, "127.0.0.1:" + port, opts);
        std::lock_guard l(mu);
        if (c) crowd.push_back(std::move(*c));
      });
    }
    for (auto& t : dialers) t.join();
    peakThreads = std::max(peakThreads, testing::Threads(pid));
  }
  std::this_thread::sleep_for(3s);
  const double crowdRss = testing::RssMB(pid);
  const long crowdThreads = testing::Threads(pid);
  std::printf("idle crowd: %zu of %d sealed clients connected\n", crowd.size(), n);
  std::printf("  threads: idle %ld, with the crowd %ld (peak while dialling %ld)\n", idleThreads, crowdThreads,
              peakThreads);
  std::printf("  rss MB: idle %.1f, with the crowd %.1f (%+.1f)\n", idleRss, crowdRss, crowdRss - idleRss);
  crowd.clear();
  std::this_thread::sleep_for(5s);

  const uint16_t p = static_cast<uint16_t>(std::stoi(port));
  for (int r = 0; r < rounds; ++r) {
    for (bool spread : {false, true}) {
      long peak = testing::Threads(pid);
      std::atomic<bool> watching{true};
      std::thread watch([&] {
        while (watching) {
          peak = std::max(peak, testing::Threads(pid));
          std::this_thread::sleep_for(20ms);
        }
      });
      Storm s = storm(n, spread, p, opts.key);
      watching = false;
      watch.join();
      std::printf("storm %d from %s: %d answered, %d closed, %d failed to connect; last answered after %.0f ms; "
                  "server threads peak %ld\n",
                  r + 1, spread ? "20 addresses" : "127.0.0.1", s.answered, s.closed, s.failed, s.lastMs, peak);
      std::this_thread::sleep_for(3s);
    }
  }
  if (const int m = envInt("CROWD_MEMBERS", 300); m >= 300) addMembers(m - m % 100, "127.0.0.1:" + port, opts, ctx);
  double made = -1;
  const int w = envInt("CROWD_WINDOWS", 1000);
  if (w >= 100) made = makeWindows(w - w % 100, pid, "127.0.0.1:" + port, opts, home.path() + "/projects", ctx);
  proc->kill_group(SIGTERM);
  (void)proc->wait(base::Context::Background());
  if (made > 0) {
    // Run after the server has gone, so the two do not share the machine.
    std::vector<double> floors;
    const std::string bin = floorBinary();
    for (int i = 0, runs = std::max(1, envInt("CROWD_FLOOR_RUNS", 3)); i < runs; ++i) {
      const double f = floorSeconds(bin);
      if (f <= 0) {
        floors.clear();
        break;
      }
      floors.push_back(f);
    }
    if (floors.empty()) {
      std::printf("windows: no in-process floor (cost_bench not found or failed)\n");
    } else {
      std::string each;
      for (double f : floors) {
        char one[32];
        std::snprintf(one, sizeof one, "%s%.2f", each.empty() ? "" : ", ", f);
        each += one;
      }
      std::sort(floors.begin(), floors.end());
      const double floor = floors[floors.size() / 2];
      if (w - w % 100 != 1000) {
        std::printf("windows: in-process floor %.2f s for 1000, median of %s (no ratio: CROWD_WINDOWS is not 1000)\n",
                    floor, each.c_str());
      } else {
        std::printf("windows: in-process floor %.2f s for 1000, median of %s; through the protocol / floor %.2f\n",
                    floor, each.c_str(), made / floor);
      }
    }
  }
  return 0;
}

}  // namespace
}  // namespace zvt

int main(int argc, char** argv) {
  std::string bin = zvt::testing::BenchZvtBinary(argc, argv);
  return zvt::run(bin);
}
