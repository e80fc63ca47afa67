// A turn through the running server, measured from outside: the time from the engine
// writing an output line to each client reading its output frame (batch interval 0, 1 and
// 10 clients), and a server with 100 windows: resident memory when idle and the time from
// start to ready. Run by hand; every figure is a count or a ratio.
//
// The batch interval is a setting inside the server process, so the latency server is this
// program forked at start, with the interval set to 0, running the server's own entry.
// TURN_BENCH_LINES and TURN_BENCH_GAP_US change the lines per turn (200) and the pause
// before each (2000 us); TURN_BENCH_VERBOSE keeps the server's log on standard error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/process.hpp"
#include "server/window/turn/runloop.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/test_client.hpp"
#include "zvt/ctlsock.hpp"
#include "zvt/main.hpp"

extern char** environ;

namespace zvt {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr int kTicksPerTurn = 200;
constexpr int kTickGapUs = 2000;  // apart enough that each line is its own frame

int envInt(const char* name, int dflt) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : dflt;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string zvtBinary() {
  const char* b = std::getenv("ZVT_BIN");
  return b != nullptr && *b != '\0' ? b : ZVT_BUILT_BIN;
}

// The home of one server: the stand-in claude first on PATH, n windows in windows.json.
void seedHome(const testing::TempHome& home, int windows) {
  const std::string bin = home.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(TICK_CLAUDE_BIN, bin + "/claude");
  std::filesystem::create_directories(home.state_dir());
  ::chmod(home.state_dir().c_str(), 0700);
  std::string list = "[";
  for (int i = 1; i <= windows; ++i) {
    const std::string dir = home.path() + "/projects/p" + std::to_string(i);
    std::filesystem::create_directories(dir);
    if (i > 1) list += ",";
    list += R"({"id":"w)" + std::to_string(i) + R"(","dir":")" + dir + R"(","title":"Project )" + std::to_string(i) +
            R"("})";
  }
  list += "]";
  (void)base::write_file_atomic(home.state_dir() + "/windows.json", list);
}

// The environment of a server: ours without the product's variables, on the given home,
// with the public address lookup pointed at a closed loopback port.
base::Environ serverEnv(const testing::TempHome& home) {
  base::Environ env;
  const base::Environ parent = base::Environ::current();
  for (const auto& [k, v] : parent.entries())
    if (k.rfind("KG_", 0) != 0 && k.rfind("ZVT_", 0) != 0 && k.rfind("ORVANE_", 0) != 0 &&
        k.rfind("ANTHROPIC_", 0) != 0 && k.rfind("CLAUDE", 0) != 0)
      env.set(k, v);
  env.set("HOME", home.path());
  env.set("PATH", home.path() + "/bin:" + parent.get("PATH").value_or("/usr/bin:/bin"));
  env.set("ZVT_PUBLIC_IP_URLS", "http://127.0.0.1:1");
  return env;
}

bool isReady(const testing::TempHome& home) {
  auto [reply, ok] = cli::ctlRequest(home.state_dir() + "/ctl.sock", "status");
  return ok && reply.find("\"ready\":true") != std::string::npos;
}

bool waitReady(const testing::TempHome& home, std::chrono::milliseconds poll, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (isReady(home)) return true;
    std::this_thread::sleep_for(poll);
  }
  return false;
}

// ---- The latency server: this program forked before any thread exists.

struct LatencyServer {
  std::unique_ptr<testing::TempHome> home;
  std::string port;
  pid_t pid = -1;
  bool ready = false;
};
LatencyServer g_server;

void startLatencyServer() {
  g_server.home = std::make_unique<testing::TempHome>();
  seedHome(*g_server.home, 1);
  g_server.port = testing::FreePort();
  const base::Environ env = serverEnv(*g_server.home);
  const std::string port = g_server.port;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::clearenv();
    for (const auto& [k, v] : env.entries()) ::setenv(k.c_str(), v.c_str(), 1);
    if (std::getenv("TURN_BENCH_VERBOSE") == nullptr) {
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    window::coalesceIntervalSetting() = 0ms;
    ::_exit(cli::Main({zvtBinary(), "-addr", "127.0.0.1:" + port}));
  }
  g_server.pid = pid;
  g_server.ready = pid > 0 && waitReady(*g_server.home, 20ms, 60s);
}

void stopLatencyServer() {
  if (g_server.pid <= 0) return;
  ::kill(g_server.pid, SIGTERM);
  int st = 0;
  ::waitpid(g_server.pid, &st, 0);
  g_server.home.reset();
}

struct Percentiles {
  double median_us = 0, p99_us = 0;
};
Percentiles percentiles(std::vector<int64_t> ns) {
  Percentiles p;
  if (ns.empty()) return p;
  std::sort(ns.begin(), ns.end());
  p.median_us = static_cast<double>(ns[ns.size() / 2]) / 1e3;
  size_t i99 = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(ns.size()))) - 1;
  p.p99_us = static_cast<double>(ns[std::min(i99, ns.size() - 1)]) / 1e3;
  return p;
}

// What one client saw of one turn.
struct Seen {
  std::vector<int64_t> latencies;
  int frames = 0;
  bool done = false;
};

void readTurn(testing::TestClient& c, const base::Context& ctx, Seen& seen) {
  while (true) {
    auto f = c.ReadFrame(ctx);
    const int64_t at = now_ns();
    if (!f) return;
    json::error_code ec;
    auto v = json::parse(*f, ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    auto* type = o.if_contains("type");
    auto* win = o.if_contains("windowId");
    if (type == nullptr || !type->is_string() || win == nullptr || !win->is_string() || win->as_string() != "w1")
      continue;
    if (type->as_string() == "turnDone") {
      seen.done = true;
      return;
    }
    if (type->as_string() != "output") continue;
    auto* data = o.if_contains("data");
    if (data == nullptr || !data->is_string()) continue;
    ++seen.frames;
    std::string_view d = data->as_string();
    for (size_t p = d.find("tick "); p != std::string_view::npos; p = d.find("tick ", p + 5)) {
      int64_t sent = 0;
      for (size_t q = p + 5; q < d.size() && d[q] >= '0' && d[q] <= '9'; ++q) sent = sent * 10 + (d[q] - '0');
      if (sent > 0) seen.latencies.push_back(at - sent);
    }
  }
}

double g_median_1 = 0, g_p99_1 = 0;
int64_t g_commands = 0;  // the server drops a repeated command id

// Engine line to output frame, interval 0: each iteration is one turn of 200 lines 2 ms apart.
void BM_OutputLatency(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  if (!g_server.ready) {
    state.SkipWithError("the latency server did not become ready");
    return;
  }
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  std::vector<std::unique_ptr<testing::TestClient>> cs;
  testing::TestClientOptions opts;
  opts.key = base::read_file(g_server.home->state_dir() + "/token").value_or("");
  for (int i = 0; i < clients; ++i) {
    auto c = testing::TestClient::Dial(ctx, "127.0.0.1:" + g_server.port, opts);
    if (!c) {
      state.SkipWithError(("dial: " + c.error().message()).c_str());
      return;
    }
    // The first frame is the window list; then the client says who it is.
    (void)(*c)->ReadFrame(ctx);
    (void)(*c)->Send(ctx, R"({"type":"hello","clientId":"bench-)" + std::to_string(i) + R"("})");
    cs.push_back(std::move(*c));
    if (std::getenv("TURN_BENCH_VERBOSE") != nullptr) fmt::print(stderr, "bench: client {} connected\n", i);
  }
  std::vector<int64_t> all;
  int64_t frames = 0, turns = 0, incomplete = 0;
  for (auto _ : state) {
    const std::string cmd = R"({"type":"command","windowId":"w1","payload":"ticks )" +
                            std::to_string(envInt("TURN_BENCH_LINES", kTicksPerTurn)) + " " +
                            std::to_string(envInt("TURN_BENCH_GAP_US", kTickGapUs)) + R"(","cmdId":"b)" + std::to_string(++g_commands) + R"("})";
    if (!cs[0]->Send(ctx, cmd)) {
      state.SkipWithError("send failed");
      return;
    }
    std::vector<Seen> seen(cs.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < cs.size(); ++i) readers.emplace_back([&, i] { readTurn(*cs[i], ctx, seen[i]); });
    for (auto& t : readers) t.join();
    if (std::getenv("TURN_BENCH_VERBOSE") != nullptr) fmt::print(stderr, "bench: turn {} read\n", turns);
    for (const auto& s : seen) {
      all.insert(all.end(), s.latencies.begin(), s.latencies.end());
      frames += s.frames;
      if (!s.done) ++incomplete;
    }
    ++turns;
  }
  for (auto& c : cs) (void)c->Close();
  const Percentiles p = percentiles(all);
  state.counters["clients"] = clients;
  state.counters["lines_seen"] = static_cast<double>(all.size());
  state.counters["frames_per_line"] = all.empty() ? 0 : static_cast<double>(frames) / static_cast<double>(all.size());
  state.counters["incomplete_turns"] = static_cast<double>(incomplete);
  state.counters["median_us"] = p.median_us;
  state.counters["p99_us"] = p.p99_us;
  if (clients == 1) {
    g_median_1 = p.median_us;
    g_p99_1 = p.p99_us;
  } else if (g_median_1 > 0 && g_p99_1 > 0) {
    state.counters["median_vs_1"] = p.median_us / g_median_1;
    state.counters["p99_vs_1"] = p.p99_us / g_p99_1;
  }
}
BENCHMARK(BM_OutputLatency)->Arg(1)->Arg(10)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- A server with 100 windows, the built program on a fresh home each time.

struct Started {
  std::optional<base::Process> proc;
  std::unique_ptr<testing::TempHome> home;
  int64_t ready_ns = -1;
  int64_t windows = -1;  // as the ready server's status reports them
};

int64_t statusWindows(const testing::TempHome& home) {
  auto [reply, ok] = cli::ctlRequest(home.state_dir() + "/ctl.sock", "status");
  json::error_code ec;
  auto v = json::parse(reply, ec);
  if (!ok || ec || !v.is_object()) return -1;
  auto* n = v.as_object().if_contains("windows");
  return n != nullptr && n->is_int64() ? n->as_int64() : -1;
}

Started start100() {
  Started s;
  s.home = std::make_unique<testing::TempHome>();
  seedHome(*s.home, 100);
  base::ProcessSpec invocation;
  invocation.argv = {zvtBinary(), "-addr", "127.0.0.1:" + testing::FreePort()};
  invocation.env = serverEnv(*s.home);
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Null;
  const int64_t t0 = now_ns();
  auto p = base::Process::start(invocation);
  if (!p) return s;
  s.proc = std::move(*p);
  if (waitReady(*s.home, 1ms, 60s)) {
    s.ready_ns = now_ns() - t0;
    s.windows = statusWindows(*s.home);
  }
  return s;
}

void stop(Started& s) {
  if (!s.proc) return;
  s.proc->kill_group(SIGTERM);
  (void)s.proc->wait(base::Context::Background());
  s.proc.reset();
}

int64_t rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

// From spawning the program to the control socket's status saying ready (polled every 1 ms).
void BM_StartToReady100Windows(benchmark::State& state) {
  std::vector<int64_t> times;
  for (auto _ : state) {
    Started s = start100();
    if (s.ready_ns < 0) {
      stop(s);
      state.SkipWithError("the server did not become ready");
      return;
    }
    times.push_back(s.ready_ns);
    state.counters["windows"] = static_cast<double>(s.windows);
    state.PauseTiming();
    stop(s);
    state.ResumeTiming();
  }
  const Percentiles p = percentiles(times);
  state.counters["median_us"] = p.median_us;
  state.counters["max_us"] = static_cast<double>(*std::max_element(times.begin(), times.end())) / 1e3;
}
BENCHMARK(BM_StartToReady100Windows)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory after ready and 3 s without a client.
void BM_IdleRss100Windows(benchmark::State& state) {
  std::vector<int64_t> rss;
  for (auto _ : state) {
    Started s = start100();
    if (s.ready_ns < 0) {
      stop(s);
      state.SkipWithError("the server did not become ready");
      return;
    }
    std::this_thread::sleep_for(3s);
    rss.push_back(rssKiB(s.proc->pid()));
    state.counters["windows"] = static_cast<double>(s.windows);
    stop(s);
  }
  std::sort(rss.begin(), rss.end());
  state.counters["rss_kib"] = static_cast<double>(rss[rss.size() / 2]);
  state.counters["rss_max_kib"] = static_cast<double>(rss.back());
}
BENCHMARK(BM_IdleRss100Windows)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zvt

int main(int argc, char** argv) {
  // Forked first, while this program has only one thread.
  zvt::startLatencyServer();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zvt::stopLatencyServer();
  return 0;
}
