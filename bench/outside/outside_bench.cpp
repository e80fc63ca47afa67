// The running server's memory and threads under a crowd of clients that connect and then
// leave, and under one client that sends pings without reading.
//
//   outside_bench [path of zvt]      (default: $ZVT_BIN, else zvt next to this program)
//
// Reports counts: resident memory (MB) idle, at the peak and after the clients left, and
// the thread count at the same moments. Run it on a release build; under the sanitizers
// the figures are several times larger.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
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

using testing::RssMB;
using testing::Threads;

int run(const std::string& bin) {
  testing::TempHome home;
  const std::string port = testing::FreePort();
  auto proc = testing::StartZvtFrom(bin, home, {"-addr", "127.0.0.1:" + port, "-relay-url", "off"});
  if (!proc) {
    std::fprintf(stderr, "cannot start %s: %s\n", bin.c_str(), proc.error().message().c_str());
    return 1;
  }
  const pid_t pid = proc->pid();
  auto [ctx, cancel] = base::Context::Background().with_timeout(600s);
  testing::TestClientOptions opts;
  opts.key = testing::WaitForToken(home);
  if (auto first = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + port, opts); !first) {
    std::fprintf(stderr, "cannot connect: %s\n", first.error().message().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const double idleRss = RssMB(pid);
  const long idleThreads = Threads(pid);

  // 500 clients, 50 at a time, that read nothing after their handshake.
  std::vector<std::unique_ptr<testing::TestClient>> crowd;
  double peakRss = idleRss;
  long peakThreads = idleThreads;
  for (int wave = 0; wave < 10; ++wave) {
    std::vector<std::thread> dialers;
    std::mutex mu;
    for (int i = 0; i < 50; ++i) {
      dialers.emplace_back([&] {
        auto c = testing::TestClient::Dial(ctx, "127.0.0.1:" + port, opts);
        std::lock_guard l(mu);
        if (c) crowd.push_back(std::move(*c));
      });
    }
    for (auto& t : dialers) t.join();
    peakRss = std::max(peakRss, RssMB(pid));
    peakThreads = std::max(peakThreads, Threads(pid));
  }
  const size_t connected = crowd.size();
  std::this_thread::sleep_for(2s);
  peakRss = std::max(peakRss, RssMB(pid));
  crowd.clear();
  std::this_thread::sleep_for(5s);
  const double afterRss = RssMB(pid);
  const long afterThreads = Threads(pid);
  std::printf("crowd: %zu of 500 clients connected\n", connected);
  std::printf("rss MB: idle %.1f, peak %.1f, after %.1f (after - idle %+.1f)\n", idleRss, peakRss, afterRss,
              afterRss - idleRss);
  std::printf("threads: idle %ld, peak %ld, after %ld\n", idleThreads, peakThreads, afterThreads);

  // One client that pings without reading, beside another that keeps asking.
  auto slow = testing::TestClient::Dial(ctx, "127.0.0.1:" + port, opts);
  auto other = testing::TestClient::Dial(ctx, "127.0.0.1:" + port, opts);
  if (slow && other) {
    long peak = Threads(pid);
    int sent = 0;
    while (sent < 200'000 && (*slow)->Send(ctx, R"({"type":"ping"})")) {
      if (++sent % 1000 == 0) peak = std::max(peak, Threads(pid));
    }
    std::printf("slow client: cut off after %d pings; threads peak %ld (idle %ld); server %s\n", sent, peak,
                idleThreads, ::kill(pid, 0) == 0 ? "up" : "gone");
  }
  proc->kill_group(SIGTERM);
  (void)proc->wait(base::Context::Background());
  return 0;
}

}  // namespace
}  // namespace zvt

int main(int argc, char** argv) {
  std::string bin = zvt::testing::BenchZvtBinary(argc, argv);
  return zvt::run(bin);
}
