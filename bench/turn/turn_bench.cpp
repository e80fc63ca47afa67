// A turn through the running server, measured from outside: the time from the engine
// writing an output line to each client reading its output frame (batch interval 0, 1 and
// 10 clients) against a bare Boost.Beast echo round trip on loopback in the same run; the
// server CPU of a new sealed connection against its handshake crypto, and the engines 50
// connections launch; 100 windows with 5 clients at 50 lines/s per window (lines lost,
// threads, frames and lines per CPU second), and the same load through a minimal sealed
// relay of this program's own (lines per its CPU second, the server's against it); the same
// windows streaming to 100 clients (how long a line waits from the engine's write to a client's
// read); and a server with 100 windows: resident memory when idle and the time from start to
// ready. Run by hand; every figure is a count or a ratio.
//
// The batch interval is a setting inside the server process, so the latency server is this
// program forked at start, with the interval set to 0, running the server's own entry.
// TURN_BENCH_LINES and TURN_BENCH_GAP_US change the lines per turn (200) and the pause
// before each (2000 us); TURN_BENCH_VERBOSE keeps the server's log on standard error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "server/transport/crypto.hpp"
#include "server/transport/labels.hpp"
#include "server/window/turn/runloop.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/client_handshake.hpp"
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

// Where the engines a server starts are noted, one line a launch (see seedHome).
std::string launchLog(const testing::TempHome& home) { return home.path() + "/launches.log"; }

int launches(const testing::TempHome& home) {
  auto text = base::read_file(launchLog(home)).value_or("");
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The home of one server: the stand-in claude first on PATH, n windows in windows.json.
// With `counted`, claude, codex and gemini are scripts that note each launch first (codex
// and gemini then fail).
void seedHome(const testing::TempHome& home, int windows, bool counted = false) {
  const std::string bin = home.path() + "/bin";
  std::filesystem::create_directories(bin);
  if (counted) {
    const std::string log = launchLog(home);
    for (const char* name : {"claude", "codex", "gemini"}) {
      std::string run = std::string(name) == "claude" ? "exec " TICK_CLAUDE_BIN " \"$@\"\n" : "exit 1\n";
      const std::string path = bin + "/" + name;
      (void)base::write_file_atomic(path, "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> " + log + "\n" + run);
      ::chmod(path.c_str(), 0755);
    }
  } else {
    std::filesystem::create_symlink(TICK_CLAUDE_BIN, bin + "/claude");
  }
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

namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A client of the server that reads its socket on its own thread, as the echo's client does,
// so the two figures differ by the server alone: the sealed handshake over a synchronous
// Beast stream, then each frame read and opened where it is awaited.
class SyncClient : public transport::msgChannel {
 public:
  static std::unique_ptr<SyncClient> Dial(const std::string& port, const std::string& key) {
    auto c = std::unique_ptr<SyncClient>(new SyncClient());
    beast::error_code ec;
    c->ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                              static_cast<unsigned short>(std::stoi(port))),
                                ec);
    if (ec) return nullptr;
    c->ws_.next_layer().set_option(tcp::no_delay(true), ec);
    const timeval limit{60, 0};  // a server that stops answering ends the read, not the bench
    ::setsockopt(c->ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    c->ws_.handshake("127.0.0.1:" + port, "/ws", ec);
    if (ec) return nullptr;
    c->ws_.binary(true);
    auto hs = testing::clientHandshakeOn(base::Context::Background(), *c, key);
    if (!hs) return nullptr;
    c->sealer_ = std::move(hs->sealer);
    return c;
  }
  std::optional<std::string> ReadFrame() {
    auto m = ReadMsg(base::Context::Background());
    if (!m) return std::nullopt;
    auto f = sealer_->Open(*m);
    if (!f) return std::nullopt;
    return std::move(*f);
  }
  bool Send(std::string_view json) { return WriteMsg(base::Context::Background(), sealer_->Seal(json)).has_value(); }
  void Close() {
    beast::error_code ec;
    ws_.close(beast::websocket::close_code::normal, ec);
  }

  base::Status CloseMsg() override {
    Close();
    return base::Ok();
  }
  base::Status PingMsg(const base::Context&) override { return base::Ok(); }
  base::Result<std::string> ReadMsg(const base::Context&) override {
    beast::error_code ec;
    buf_.consume(buf_.size());
    ws_.read(buf_, ec);
    if (ec) return base::Failf("read: {}", ec.message());
    return beast::buffers_to_string(buf_.data());
  }
  base::Status WriteMsg(const base::Context&, std::string_view msg) override {
    beast::error_code ec;
    ws_.write(asio::buffer(msg.data(), msg.size()), ec);
    if (ec) return base::Failf("write: {}", ec.message());
    return base::Ok();
  }

 private:
  SyncClient() : ws_(io_) {}
  asio::io_context io_;
  beast::websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  std::unique_ptr<testing::ClientSealer> sealer_;
};

// What one client saw of one turn.
struct Seen {
  std::vector<int64_t> latencies;
  int frames = 0;
  bool done = false;
};

void readTurn(SyncClient& c, Seen& seen) {
  while (true) {
    auto f = c.ReadFrame();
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

// ---- The reference: a bare Boost.Beast WebSocket echo on loopback, synchronous on both ends.

// The echo's server side: a thread a connection, each sending back what it reads.
class EchoServer {
 public:
  EchoServer() : acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ep_ = acc_.local_endpoint();
    acceptor_ = std::thread([this] {
      for (;;) {
        tcp::socket sock(io_);
        beast::error_code ec;
        acc_.accept(sock, ec);
        if (ec || stopping_) return;
        std::lock_guard l(mu_);
        servers_.emplace_back([sock = std::move(sock)]() mutable {
          beast::error_code ec;
          sock.set_option(tcp::no_delay(true), ec);
          beast::websocket::stream<tcp::socket> ws(std::move(sock));
          ws.accept(ec);
          beast::flat_buffer buf;
          while (!ec) {
            ws.read(buf, ec);
            if (ec) break;
            ws.binary(ws.got_binary());
            ws.write(buf.data(), ec);
            buf.consume(buf.size());
          }
        });
      }
    });
  }
  ~EchoServer() {
    stopping_ = true;
    beast::error_code ec;
    tcp::socket poke(io_);
    poke.connect(ep_, ec);  // ends the accept
    acceptor_.join();
    std::lock_guard l(mu_);
    for (auto& t : servers_) t.join();
  }
  const tcp::endpoint& endpoint() const { return ep_; }

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  tcp::endpoint ep_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> servers_;
  std::thread acceptor_;
};

// A synchronous Beast WebSocket client on loopback with Nagle off; none when it cannot
// connect or the upgrade fails.
std::optional<beast::websocket::stream<tcp::socket>> dialWs(asio::io_context& io, const tcp::endpoint& ep) {
  beast::error_code ec;
  tcp::socket sock(io);
  sock.connect(ep, ec);
  if (ec) return std::nullopt;
  sock.set_option(tcp::no_delay(true), ec);
  std::optional<beast::websocket::stream<tcp::socket>> ws(std::in_place, std::move(sock));
  ws->handshake("127.0.0.1", "/", ec);
  if (ec) return std::nullopt;
  return ws;
}

// `rounds` round trips by each of `clients` at once, each a message the size of an output
// frame and each after a pause of `gap_us`, as the engine's lines come: every round trip's
// time. Empty when a client could not connect.
std::vector<int64_t> echoRounds(const EchoServer& srv, int clients, int rounds, int gap_us = 0) {
  std::vector<std::vector<int64_t>> per(static_cast<size_t>(clients));
  std::vector<std::thread> cs;
  std::atomic<int> failed{0};
  const std::string msg(160, 'e');
  for (int i = 0; i < clients; ++i) {
    cs.emplace_back([&, i] {
      asio::io_context cio;
      auto dialled = dialWs(cio, srv.endpoint());
      if (!dialled) {
        ++failed;
        return;
      }
      auto& ws = *dialled;
      beast::error_code ec;
      beast::flat_buffer buf;
      for (int r = 0; r < rounds && !ec; ++r) {
        if (gap_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
        const int64_t t0 = now_ns();
        ws.write(asio::buffer(msg), ec);
        ws.read(buf, ec);
        per[static_cast<size_t>(i)].push_back(now_ns() - t0);
        buf.consume(buf.size());
      }
      ws.close(beast::websocket::close_code::normal, ec);
    });
  }
  for (auto& t : cs) t.join();
  std::vector<int64_t> all;
  if (failed > 0) return all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

// The echo alone, as a figure of its own.
void BM_BeastEcho(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  EchoServer srv;
  std::vector<int64_t> all;
  for (auto _ : state) {
    auto got = echoRounds(srv, clients, 2000);
    if (got.empty()) state.SkipWithError("echo client failed");
    all.insert(all.end(), got.begin(), got.end());
  }
  const Percentiles p = percentiles(all);
  state.counters["clients"] = clients;
  state.counters["median_us"] = p.median_us;
  state.counters["p99_us"] = p.p99_us;
}
BENCHMARK(BM_BeastEcho)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of a line's way out on this machine: a stamp written to a pipe, read by a
// thread that waits on the pipe (epoll) and written to each client's Beast WebSocket in
// turn, each client reading on a thread of its own. It has the server path's wakes and
// sends and none of its work: on a virtual machine each wake of a sleeping reader costs the
// waker tens of microseconds, which no server can avoid. Every line's arrival time.
std::vector<int64_t> relayRounds(int clients, int rounds, int gap_us) {
  asio::io_context io;
  beast::error_code ec;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::vector<int64_t>> per(static_cast<size_t>(clients));
  std::vector<std::thread> readers;
  std::vector<std::unique_ptr<beast::websocket::stream<tcp::socket>>> outs;
  std::atomic<int> failed{0};
  for (int i = 0; i < clients; ++i) {
    readers.emplace_back([&, i] {
      asio::io_context cio;
      auto dialled = dialWs(cio, acc.local_endpoint());
      if (!dialled) {
        ++failed;
        return;
      }
      auto& ws = *dialled;
      beast::error_code cec;
      beast::flat_buffer buf;
      for (;;) {
        ws.read(buf, cec);
        const int64_t at = now_ns();
        if (cec) return;
        int64_t sent = 0;
        if (buf.size() >= sizeof sent) std::memcpy(&sent, buf.cdata().data(), sizeof sent);
        per[static_cast<size_t>(i)].push_back(at - sent);
        buf.consume(buf.size());
      }
    });
    tcp::socket sock(io);
    acc.accept(sock, ec);
    sock.set_option(tcp::no_delay(true), ec);
    auto ws = std::make_unique<beast::websocket::stream<tcp::socket>>(std::move(sock));
    ws->binary(true);  // the stamp is raw bytes
    ws->accept(ec);
    if (ec) ++failed;
    outs.push_back(std::move(ws));
  }
  int pipefd[2];
  if (failed > 0 || ::pipe(pipefd) != 0) {
    for (auto& o : outs) beast::get_lowest_layer(*o).close(ec);
    for (auto& t : readers) t.join();
    return {};
  }
  std::thread relay([&] {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, pipefd[0], &ev);
    std::string msg(160, 'r');
    beast::error_code wec;
    for (;;) {
      if (::epoll_wait(ep, &ev, 1, -1) < 0 && errno == EINTR) continue;
      int64_t stamps[16];
      const ssize_t n = ::read(pipefd[0], stamps, sizeof stamps);
      if (n <= 0) break;
      for (ssize_t k = 0; k < n / static_cast<ssize_t>(sizeof(int64_t)); ++k) {
        std::memcpy(msg.data(), &stamps[k], sizeof(int64_t));
        for (auto& o : outs) o->write(asio::buffer(msg), wec);
      }
    }
    ::close(ep);
    for (auto& o : outs) beast::get_lowest_layer(*o).shutdown(tcp::socket::shutdown_both, wec);
  });
  for (int r = 0; r < rounds; ++r) {
    std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
    const int64_t t = now_ns();
    (void)!::write(pipefd[1], &t, sizeof t);
  }
  ::close(pipefd[1]);
  relay.join();
  ::close(pipefd[0]);
  for (auto& t : readers) t.join();
  std::vector<int64_t> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

double g_median_1 = 0, g_p99_1 = 0, g_echo_median_1 = 0;
double g_server_lines_per_cpu_s = 0;
int64_t g_commands = 0;  // the server drops a repeated command id

// Engine line to output frame, interval 0: each iteration is 200 echo round trips by every
// client, 2 ms apart, 200 lines through the bare relay to every client, then one turn of 200
// lines 2 ms apart.
void BM_OutputLatency(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  if (!g_server.ready) {
    state.SkipWithError("the latency server did not become ready");
    return;
  }
  std::vector<std::unique_ptr<SyncClient>> cs;
  const std::string key = base::read_file(g_server.home->state_dir() + "/token").value_or("");
  for (int i = 0; i < clients; ++i) {
    auto c = SyncClient::Dial(g_server.port, key);
    if (!c) {
      state.SkipWithError("dial failed");
      return;
    }
    // The first frame is the window list; then the client says who it is.
    (void)c->ReadFrame();
    (void)c->Send(R"({"type":"hello","clientId":"bench-)" + std::to_string(i) + R"("})");
    cs.push_back(std::move(c));
    if (std::getenv("TURN_BENCH_VERBOSE") != nullptr) fmt::print(stderr, "bench: client {} connected\n", i);
  }
  // The reference is measured between the turns, so both see the machine's same moments.
  EchoServer echo;
  const int gap = envInt("TURN_BENCH_GAP_US", kTickGapUs);
  std::vector<int64_t> all, echoed, floor;
  int64_t frames = 0, turns = 0, incomplete = 0;
  for (auto _ : state) {
    // Paced as the lines are, so both find the machine's threads and cores as idle.
    auto e = echoRounds(echo, clients, 200, gap);
    if (e.empty()) {
      state.SkipWithError("echo client failed");
      return;
    }
    echoed.insert(echoed.end(), e.begin(), e.end());
    auto f = relayRounds(clients, 200, gap);
    if (f.empty()) {
      state.SkipWithError("relay floor client failed");
      return;
    }
    floor.insert(floor.end(), f.begin(), f.end());
    const std::string cmd = R"({"type":"command","windowId":"w1","payload":"ticks )" +
                            std::to_string(envInt("TURN_BENCH_LINES", kTicksPerTurn)) + " " + std::to_string(gap) + R"(","cmdId":"b)" + std::to_string(++g_commands) + R"("})";
    if (!cs[0]->Send(cmd)) {
      state.SkipWithError("send failed");
      return;
    }
    std::vector<Seen> seen(cs.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < cs.size(); ++i) readers.emplace_back([&, i] { readTurn(*cs[i], seen[i]); });
    for (auto& t : readers) t.join();
    if (std::getenv("TURN_BENCH_VERBOSE") != nullptr) fmt::print(stderr, "bench: turn {} read\n", turns);
    for (const auto& s : seen) {
      all.insert(all.end(), s.latencies.begin(), s.latencies.end());
      frames += s.frames;
      if (!s.done) ++incomplete;
    }
    ++turns;
  }
  for (auto& c : cs) c->Close();
  const Percentiles p = percentiles(all);
  const Percentiles e = percentiles(echoed);
  state.counters["clients"] = clients;
  state.counters["echo_median_us"] = e.median_us;
  state.counters["echo_p99_us"] = e.p99_us;
  state.counters["lines_seen"] = static_cast<double>(all.size());
  state.counters["frames_per_line"] = all.empty() ? 0 : static_cast<double>(frames) / static_cast<double>(all.size());
  state.counters["incomplete_turns"] = static_cast<double>(incomplete);
  state.counters["median_us"] = p.median_us;
  state.counters["p99_us"] = p.p99_us;
  const Percentiles fl = percentiles(floor);
  state.counters["floor_median_us"] = fl.median_us;
  if (fl.median_us > 0) {
    state.counters["median_vs_floor"] = p.median_us / fl.median_us;
    state.counters["p99_vs_floor"] = p.p99_us / fl.p99_us;
  }
  if (e.median_us > 0) {
    state.counters["floor_vs_echo"] = fl.median_us / e.median_us;
    state.counters["median_vs_echo"] = p.median_us / e.median_us;
    state.counters["p99_vs_echo"] = p.p99_us / e.p99_us;
    if (clients > 1 && g_echo_median_1 > 0) state.counters["median_vs_echo_1"] = p.median_us / g_echo_median_1;
  }
  if (clients == 1) {
    g_echo_median_1 = e.median_us;
    g_median_1 = p.median_us;
    g_p99_1 = p.p99_us;
  } else if (g_median_1 > 0 && g_p99_1 > 0) {
    state.counters["median_vs_1"] = p.median_us / g_median_1;
    state.counters["p99_vs_1"] = p.p99_us / g_p99_1;
  }
}
BENCHMARK(BM_OutputLatency)->Arg(1)->Arg(10)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Connections and load, the built program on a fresh home each time.

// Server CPU (user + system, all threads, those ended included) in microseconds.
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

long threadCount(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  return -1;
}

int64_t threadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The server's share of a handshake's crypto: its key pair, the agreement, both direction
// keys and ciphers, sealing its marker and opening the client's.
double handshakeCryptoUs() {
  const std::string key(32, 'k');
  constexpr int kRounds = 500;
  int64_t spent = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto client = transport::X25519Key::Generate().value();
    auto c2sKey = std::string(32, 'c');
    auto cs = transport::newGCM(c2sKey).value();
    uint64_t cctr = 0;
    const std::string clientMarker = transport::sealFrame(cs, cctr, transport::kMarker);
    const int64_t t0 = threadCpuNs();
    auto eph = transport::X25519Key::Generate().value();
    auto shared = eph.Agree(client.Public()).value();
    auto keys = transport::deriveKeys(shared, key, eph.Public(), client.Public());
    auto send = transport::newGCM(keys.s2c).value();
    auto recv = transport::newGCM(c2sKey).value();
    uint64_t sctr = 0, rctr = 0;
    auto sealed = transport::sealFrame(send, sctr, transport::kMarker);
    auto opened = transport::openFrame(recv, rctr, clientMarker);
    benchmark::DoNotOptimize(sealed);
    benchmark::DoNotOptimize(opened);
    spent += threadCpuNs() - t0;
  }
  return static_cast<double>(spent) / kRounds / 1e3;
}

using WsStream = beast::websocket::stream<tcp::socket>;

// One thread that accepts each of `connections` WebSocket upgrades and serves it with `serve`,
// while this one dials them one after another and speaks `dial` (false stops): the serving
// thread's CPU (user and system) per connection, or 0 when `served` says it measured something
// else.
template <class Serve, class Dial, class Served>
double floorUs(int connections, Serve serve, Dial dial, Served served) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<int64_t> spent{0};
  std::thread server([&] {
    const int64_t t0 = threadCpuNs();
    for (int i = 0; i < connections; ++i) {
      beast::error_code sec;
      tcp::socket sock(io);
      acc.accept(sock, sec);
      if (sec) break;
      sock.set_option(tcp::no_delay(true), sec);
      WsStream ws(std::move(sock));
      ws.binary(true);
      ws.accept(sec);
      if (!sec) serve(ws);
    }
    spent = threadCpuNs() - t0;
  });
  for (int i = 0; i < connections; ++i) {
    asio::io_context cio;
    auto dialled = dialWs(cio, acc.local_endpoint());
    if (!dialled) break;
    dialled->binary(true);
    if (!dial(*dialled)) break;
  }
  server.join();
  return connections > 0 && served() ? static_cast<double>(spent.load()) / connections / 1e3 : 0;
}

// The floor of a sealed connection's server CPU on this machine: one thread that accepts
// each connection, answers its WebSocket upgrade, reads the client's key, does the
// handshake's crypto, sends its marker and one frame, and reads the close, with no threads
// woken and no work of the server's.
double connectionFloorUs(int connections) {
  const std::string pairing(32, 'k');
  auto serve = [&](WsStream& ws) {
    beast::error_code sec;
    beast::flat_buffer buf;
    ws.read(buf, sec);
    if (sec) return;
    const std::string clientPub = beast::buffers_to_string(buf.data());
    auto eph = transport::X25519Key::Generate().value();
    auto shared = eph.Agree(clientPub);
    if (!shared) return;
    auto keys = transport::deriveKeys(*shared, pairing, eph.Public(), clientPub);
    auto send = transport::newGCM(keys.s2c).value();
    uint64_t ctr = 0;
    ws.write(asio::buffer(eph.Public() + transport::sealFrame(send, ctr, transport::kMarker)), sec);
    ws.write(asio::buffer(transport::sealFrame(send, ctr, std::string(600, 'w'))), sec);
    buf.consume(buf.size());
    while (!sec) ws.read(buf, sec);  // until the client's close
  };
  auto dial = [](WsStream& ws) {
    beast::error_code ec;
    auto key = transport::X25519Key::Generate().value();
    ws.write(asio::buffer(key.Public()), ec);
    beast::flat_buffer buf;
    ws.read(buf, ec);
    buf.consume(buf.size());
    ws.read(buf, ec);
    ws.close(beast::websocket::close_code::normal, ec);
    return true;
  };
  return floorUs(connections, serve, dial, [] { return true; });
}

// The same floor with the messages the sealed handshake has: the server's key first, the
// client's key, the server's marker, then the client's marker, opened and checked, before the
// one frame; so one more wait for the client than the floor above. Reported beside it, not
// instead of it.
double protocolFloorUs(int connections) {
  const std::string pairing(32, 'k');
  std::atomic<int> opened{0};
  auto serve = [&](WsStream& ws) {
    beast::error_code sec;
    auto eph = transport::X25519Key::Generate().value();
    ws.write(asio::buffer(eph.Public()), sec);
    beast::flat_buffer buf;
    ws.read(buf, sec);
    if (sec) return;
    const std::string clientPub = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    auto shared = eph.Agree(clientPub);
    if (!shared) return;
    auto keys = transport::deriveKeys(*shared, pairing, eph.Public(), clientPub);
    auto send = transport::newGCM(keys.s2c).value();
    auto recv = transport::newGCM(keys.c2s).value();
    uint64_t sctr = 0, rctr = 0;
    ws.write(asio::buffer(transport::sealFrame(send, sctr, transport::kMarker)), sec);
    ws.read(buf, sec);
    if (sec) return;
    auto marker = transport::openFrame(recv, rctr, beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
    if (!marker || *marker != transport::kMarker) return;
    ++opened;
    ws.write(asio::buffer(transport::sealFrame(send, sctr, std::string(600, 'w'))), sec);
    while (!sec) ws.read(buf, sec);  // until the client's close
  };
  auto dial = [&](WsStream& ws) {
    beast::error_code ec;
    beast::flat_buffer buf;
    ws.read(buf, ec);
    const std::string serverPub = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    auto key = transport::X25519Key::Generate().value();
    ws.write(asio::buffer(key.Public()), ec);
    auto shared = key.Agree(serverPub);
    if (!shared) return false;
    auto keys = transport::deriveKeys(*shared, pairing, serverPub, key.Public());
    auto send = transport::newGCM(keys.c2s).value();
    uint64_t ctr = 0;
    ws.read(buf, ec);
    buf.consume(buf.size());
    ws.write(asio::buffer(transport::sealFrame(send, ctr, transport::kMarker)), ec);
    ws.read(buf, ec);
    ws.close(beast::websocket::close_code::normal, ec);
    return true;
  };
  // A floor whose markers did not check out measured something else.
  return floorUs(connections, serve, dial, [&] { return opened.load() == connections; });
}

// Ends a started server and its process group.
void stopProcess(std::optional<base::Process>& proc) {
  if (!proc) return;
  proc->kill_group(SIGTERM);
  (void)proc->wait(base::Context::Background());
  proc.reset();
}

struct Server {
  std::optional<base::Process> proc;
  std::unique_ptr<testing::TempHome> home;
  std::string port;
};

Server startServer(int windows, bool counted) {
  Server s;
  s.home = std::make_unique<testing::TempHome>();
  seedHome(*s.home, windows, counted);
  s.port = testing::FreePort();
  base::ProcessSpec invocation;
  invocation.argv = {zvtBinary(), "-addr", "127.0.0.1:" + s.port};
  invocation.env = serverEnv(*s.home);
  invocation.out = base::Stdio::Null;
  invocation.err = std::getenv("TURN_BENCH_VERBOSE") != nullptr ? base::Stdio::Inherit : base::Stdio::Null;
  auto p = base::Process::start(invocation);
  if (!p) return s;
  s.proc = std::move(*p);
  if (!waitReady(*s.home, 5ms, 60s)) stopProcess(s.proc);
  return s;
}

void stopServer(Server& s) { stopProcess(s.proc); }

testing::TestClientOptions clientOptions(const testing::TempHome& home) {
  testing::TestClientOptions opts;
  opts.key = base::read_file(home.state_dir() + "/token").value_or("");
  return opts;
}

// Sealed connections one after the other, each reading its first frame and closing: the
// server's CPU per connection against the handshake's crypto, against a bare sealed
// connection's and against one with the handshake's own messages, all measured here, and
// the engines the first 50 launched.
void BM_ConnectionCost(benchmark::State& state) {
  constexpr int kConnections = 400;
  Server srv = startServer(1, /*counted=*/true);
  if (!srv.proc) {
    state.SkipWithError("the server did not become ready");
    return;
  }
  auto [ctx, cancel] = base::Context::Background().with_timeout(300s);
  const auto opts = clientOptions(*srv.home);
  std::this_thread::sleep_for(2s);  // what start-up launches is not counted
  const int launchedBefore = launches(*srv.home);
  // No connection may launch an engine, not even the first on a server that never scanned
  // its engines' models.
  int launchedBy1 = 0, launchedBy50 = 0;
  int64_t cpu = 0;
  int done = 0;
  for (auto _ : state) {
    const int64_t cpu0 = cpuUs(srv.proc->pid());
    for (int i = 0; i < kConnections; ++i) {
      auto c = testing::TestClient::Dial(ctx, "127.0.0.1:" + srv.port, opts);
      if (!c) {
        state.SkipWithError(("dial: " + c.error().message()).c_str());
        break;
      }
      (void)(*c)->ReadFrame(ctx);
      (void)(*c)->Close();
      ++done;
      if (done == 1) {
        std::this_thread::sleep_for(1s);
        launchedBy1 = launches(*srv.home) - launchedBefore;
      }
      if (done == 50) {
        std::this_thread::sleep_for(1s);  // a launch the connections caused would show by now
        launchedBy50 = launches(*srv.home) - launchedBefore;
        if (std::getenv("TURN_BENCH_VERBOSE") != nullptr)
          fmt::print(stderr, "bench: launches so far:\n{}", base::read_file(launchLog(*srv.home)).value_or(""));
      }
    }
    std::this_thread::sleep_for(500ms);  // the sessions' ends are counted too
    cpu += cpuUs(srv.proc->pid()) - cpu0;  // with the idle CPU of the pauses: a few ticks at most
  }
  stopServer(srv);
  const double perConn = done > 0 ? static_cast<double>(cpu) / done : 0;
  const double crypto = handshakeCryptoUs();
  const double floorUs = connectionFloorUs(kConnections);
  const double protocolFloor = protocolFloorUs(kConnections);
  state.counters["connections"] = done;
  state.counters["protocol_floor_us_per_conn"] = protocolFloor;
  state.counters["vs_protocol_floor"] = protocolFloor > 0 ? perConn / protocolFloor : 0;
  state.counters["floor_us_per_conn"] = floorUs;
  state.counters["floor_vs_crypto"] = crypto > 0 ? floorUs / crypto : 0;
  state.counters["vs_floor"] = floorUs > 0 ? perConn / floorUs : 0;
  state.counters["server_cpu_us_per_conn"] = perConn;
  state.counters["crypto_us"] = crypto;
  state.counters["vs_crypto"] = crypto > 0 ? perConn / crypto : 0;
  state.counters["engines_launched_by_1st"] = launchedBy1;
  state.counters["engines_launched_by_2nd_to_50th"] = launchedBy50 - launchedBy1;
}
BENCHMARK(BM_ConnectionCost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 windows each answering with 50 lines a second for 5 s while 5 clients watch all of
// them: the lines each client missed, the thread count at its peak, and the frames the
// clients read per second of server CPU.
void BM_Load100x5(benchmark::State& state) {
  constexpr int kWindows = 100, kClients = 5, kLines = 250, kGapUs = 20'000;
  Server srv = startServer(kWindows, /*counted=*/false);
  if (!srv.proc) {
    state.SkipWithError("the server did not become ready");
    return;
  }
  const pid_t pid = srv.proc->pid();
  auto [ctx, cancel] = base::Context::Background().with_timeout(300s);
  const auto opts = clientOptions(*srv.home);
  std::vector<std::unique_ptr<testing::TestClient>> cs;
  for (int i = 0; i < kClients; ++i) {
    auto c = testing::TestClient::Dial(ctx, "127.0.0.1:" + srv.port, opts);
    if (!c) {
      state.SkipWithError(("dial: " + c.error().message()).c_str());
      stopServer(srv);
      return;
    }
    (void)(*c)->ReadFrame(ctx);
    (void)(*c)->Send(ctx, R"({"type":"hello","clientId":"load-)" + std::to_string(i) + R"("})");
    cs.push_back(std::move(*c));
  }
  struct Tally {
    int64_t lines = 0, frames = 0, history = 0, done = 0;
  };
  std::vector<Tally> tally(kClients);
  long peakThreads = threadCount(pid);
  int64_t cpu = 0, wallNs = 0;
  for (auto _ : state) {
    const int64_t cpu0 = cpuUs(pid), t0 = now_ns();
    std::atomic<bool> reading{true};
    std::vector<std::thread> readers;
    for (int i = 0; i < kClients; ++i) {
      readers.emplace_back([&, i] {
        Tally& t = tally[static_cast<size_t>(i)];
        auto [rctx, rcancel] = ctx.with_timeout(120s);
        while (t.done < kWindows) {
          auto f = cs[static_cast<size_t>(i)]->ReadFrame(rctx);
          if (!f) break;
          json::error_code ec;
          auto v = json::parse(*f, ec);
          if (ec || !v.is_object()) continue;
          const auto& o = v.as_object();
          auto* type = o.if_contains("type");
          if (type == nullptr || !type->is_string()) continue;
          ++t.frames;
          if (type->as_string() == "turnDone") ++t.done;
          if (type->as_string() == "history") ++t.history;
          if (type->as_string() != "output") continue;
          auto* data = o.if_contains("data");
          if (data == nullptr || !data->is_string()) continue;
          std::string_view d = data->as_string();
          for (size_t p = d.find("tick "); p != std::string_view::npos; p = d.find("tick ", p + 5)) ++t.lines;
        }
        reading = false;
      });
    }
    for (int w = 1; w <= kWindows; ++w) {
      const std::string cmd = R"({"type":"command","windowId":"w)" + std::to_string(w) + R"(","payload":"ticks )" +
                              std::to_string(kLines) + " " + std::to_string(kGapUs) + R"(","cmdId":"load-)" +
                              std::to_string(w) + R"("})";
      (void)cs[0]->Send(ctx, cmd);
    }
    std::thread sampler([&] {
      while (reading) {
        peakThreads = std::max(peakThreads, threadCount(pid));
        std::this_thread::sleep_for(100ms);
      }
    });
    for (auto& t : readers) t.join();
    reading = false;
    sampler.join();
    wallNs = now_ns() - t0;
    cpu = cpuUs(pid) - cpu0;
  }
  for (auto& c : cs) (void)c->Close();
  stopServer(srv);
  int64_t lines = 0, frames = 0, history = 0, turns = 0, missing = 0;
  for (const auto& t : tally) {
    lines += t.lines;
    frames += t.frames;
    history += t.history;
    turns += t.done;
    missing += std::max<int64_t>(0, int64_t{kWindows} * kLines - t.lines);
  }
  state.counters["lines_expected"] = static_cast<double>(int64_t{kClients} * kWindows * kLines);
  state.counters["lines_seen"] = static_cast<double>(lines);
  state.counters["lines_missing"] = static_cast<double>(missing);
  state.counters["history_resyncs"] = static_cast<double>(history);
  state.counters["turns_done"] = static_cast<double>(turns);
  state.counters["threads_peak"] = static_cast<double>(peakThreads);
  state.counters["server_cpu_s"] = static_cast<double>(cpu) / 1e6;
  state.counters["frames_per_cpu_s"] = cpu > 0 ? static_cast<double>(frames) / (static_cast<double>(cpu) / 1e6) : 0;
  g_server_lines_per_cpu_s = cpu > 0 ? static_cast<double>(lines) / (static_cast<double>(cpu) / 1e6) : 0;
  state.counters["lines_per_cpu_s"] = g_server_lines_per_cpu_s;
  state.counters["wall_s"] = static_cast<double>(wallNs) / 1e9;
}
BENCHMARK(BM_Load100x5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// TURN_BENCH_RELAY_FRAMES=2: the relay also sends each line's id as a second frame, as the
// server must (a side figure: what the second frame costs; the bench's figure is one frame).
int relayFramesPerLine() {
  const char* v = std::getenv("TURN_BENCH_RELAY_FRAMES");
  return v != nullptr && std::string_view(v) == "2" ? 2 : 1;
}

// The same load through a minimal sealed relay, a program of this bench's own (this program
// started with --relay): the same engine processes with the same requests, each line read
// from its pipe, parsed, made an output frame, sealed for each client and written to its
// WebSocket on one thread, and nothing else. Lines the clients read per second of the
// relay's CPU, and the server's figure above against it.
void BM_RelayLoad100x5(benchmark::State& state) {
  constexpr int kWindows = 100, kClients = 5, kLines = 250, kGapUs = 20'000;
  const std::string port = testing::FreePort();
  const std::string cpuFile = std::filesystem::temp_directory_path() / ("relay-cpu-" + std::to_string(::getpid()));
  base::ProcessSpec invocation;
  invocation.program = "/proc/self/exe";
  invocation.argv = {"turn_bench", "--relay", port, std::to_string(kWindows), std::to_string(kClients),
               std::to_string(kLines), std::to_string(kGapUs), cpuFile};
  invocation.out = base::Stdio::Null;
  auto relay = base::Process::start(invocation);
  if (!relay) {
    state.SkipWithError(("relay: " + relay.error().message()).c_str());
    return;
  }
  std::optional<base::Process> proc = std::move(*relay);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port)));
  std::vector<int64_t> frames(kClients, 0);
  long peakThreads = 0;
  for (auto _ : state) {
    std::vector<std::thread> readers;
    std::atomic<int> failed{0};
    for (int i = 0; i < kClients; ++i) {
      readers.emplace_back([&, i] {
        asio::io_context cio;
        // The relay listens once it has started.
        for (int t = 0; t < 500; ++t) {
          auto ws = dialWs(cio, ep);
          if (!ws) {
            std::this_thread::sleep_for(10ms);
            continue;
          }
          beast::flat_buffer buf;
          beast::error_code ec;
          for (;;) {
            ws->read(buf, ec);
            if (ec) return;
            ++frames[static_cast<size_t>(i)];
            buf.consume(buf.size());
          }
        }
        ++failed;
      });
    }
    std::atomic<bool> reading{true};
    std::thread sampler([&] {
      while (reading) {
        peakThreads = std::max(peakThreads, threadCount(proc->pid()));
        std::this_thread::sleep_for(100ms);
      }
    });
    for (auto& t : readers) t.join();
    reading = false;
    sampler.join();
    if (failed > 0) state.SkipWithError("a client could not reach the relay");
  }
  (void)proc->wait(base::Context::Background());
  const int64_t cpu = std::atoll(base::read_file(cpuFile).value_or("0").c_str());
  std::filesystem::remove(cpuFile);
  int64_t lines = 0;
  for (auto f : frames) lines += f;
  lines /= relayFramesPerLine();
  state.counters["relay_frames_per_line"] = relayFramesPerLine();
  const double perCpu = cpu > 0 ? static_cast<double>(lines) / (static_cast<double>(cpu) / 1e6) : 0;
  state.counters["lines_expected"] = static_cast<double>(int64_t{kClients} * kWindows * kLines);
  state.counters["lines_seen"] = static_cast<double>(lines);
  state.counters["relay_cpu_s"] = static_cast<double>(cpu) / 1e6;
  state.counters["threads_peak"] = static_cast<double>(peakThreads);
  state.counters["lines_per_cpu_s"] = perCpu;
  if (perCpu > 0 && g_server_lines_per_cpu_s > 0) state.counters["server_vs_relay"] = g_server_lines_per_cpu_s / perCpu;
}
BENCHMARK(BM_RelayLoad100x5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();


// 100 windows each answering with 50 lines a second for 5 s to 100 clients, each reading its
// socket on a thread of its own: how long a line waits from the engine's write to a client's
// read (median and p99 over every line every client read; the aim is a median of 50 ms or
// less), the lines missed, the server's lines per CPU second and its threads at the peak.
void BM_Load100x100(benchmark::State& state) {
  constexpr int kWindows = 100, kClients = 100, kLines = 250, kGapUs = 20'000;
  Server srv = startServer(kWindows, /*counted=*/false);
  if (!srv.proc) {
    state.SkipWithError("the server did not become ready");
    return;
  }
  const pid_t pid = srv.proc->pid();
  const std::string key = base::read_file(srv.home->state_dir() + "/token").value_or("");
  std::vector<std::unique_ptr<SyncClient>> cs;
  for (int i = 0; i < kClients; ++i) {
    auto c = SyncClient::Dial(srv.port, key);
    if (!c) {
      state.SkipWithError("a client could not connect");
      stopServer(srv);
      return;
    }
    (void)c->ReadFrame();
    (void)c->Send(R"({"type":"hello","clientId":"many-)" + std::to_string(i) + R"("})");
    cs.push_back(std::move(c));
  }
  struct Tally {
    std::vector<int64_t> waits;
    int64_t done = 0;
  };
  std::vector<Tally> tally(kClients);
  long peakThreads = threadCount(pid);
  int64_t cpu = 0;
  for (auto _ : state) {
    const int64_t cpu0 = cpuUs(pid);
    std::atomic<int> reading{kClients};
    std::vector<std::thread> readers;
    for (int i = 0; i < kClients; ++i) {
      readers.emplace_back([&, i] {
        Tally& t = tally[static_cast<size_t>(i)];
        t.waits.reserve(static_cast<size_t>(kWindows) * kLines);
        while (t.done < kWindows) {
          auto f = cs[static_cast<size_t>(i)]->ReadFrame();
          const int64_t at = now_ns();
          if (!f) break;
          std::string_view d = *f;
          if (d.find(R"("type":"turnDone")") != std::string_view::npos) {
            ++t.done;
            continue;
          }
          if (d.find(R"("type":"output")") == std::string_view::npos) continue;
          for (size_t p = d.find("tick "); p != std::string_view::npos; p = d.find("tick ", p + 5)) {
            int64_t sent = 0;
            for (size_t q = p + 5; q < d.size() && d[q] >= '0' && d[q] <= '9'; ++q) sent = sent * 10 + (d[q] - '0');
            if (sent > 0) t.waits.push_back(at - sent);
          }
        }
        --reading;
      });
    }
    for (int w = 1; w <= kWindows; ++w) {
      (void)cs[0]->Send(R"({"type":"command","windowId":"w)" + std::to_string(w) + R"(","payload":"ticks )" +
                        std::to_string(kLines) + " " + std::to_string(kGapUs) + R"(","cmdId":"many-)" +
                        std::to_string(w) + R"("})");
    }
    std::thread sampler([&] {
      while (reading > 0) {
        peakThreads = std::max(peakThreads, threadCount(pid));
        std::this_thread::sleep_for(100ms);
      }
    });
    for (auto& t : readers) t.join();
    sampler.join();
    cpu = cpuUs(pid) - cpu0;
  }
  for (auto& c : cs) c->Close();
  stopServer(srv);
  std::vector<int64_t> all;
  int64_t turns = 0;
  for (auto& t : tally) {
    all.insert(all.end(), t.waits.begin(), t.waits.end());
    turns += t.done;
  }
  const auto lines = static_cast<int64_t>(all.size());
  const Percentiles p = percentiles(std::move(all));
  state.counters["lines_expected"] = static_cast<double>(int64_t{kClients} * kWindows * kLines);
  state.counters["lines_seen"] = static_cast<double>(lines);
  state.counters["turns_done"] = static_cast<double>(turns);
  state.counters["wait_median_ms"] = p.median_us / 1e3;
  state.counters["wait_p99_ms"] = p.p99_us / 1e3;
  state.counters["threads_peak"] = static_cast<double>(peakThreads);
  state.counters["server_cpu_s"] = static_cast<double>(cpu) / 1e6;
  state.counters["lines_per_cpu_s"] = cpu > 0 ? static_cast<double>(lines) / (static_cast<double>(cpu) / 1e6) : 0;
}
BENCHMARK(BM_Load100x100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

void stop(Started& s) { stopProcess(s.proc); }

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

// ---- The minimal relay (this program with --relay) ----

// --relay <port> <engines> <clients> <lines> <gap-us> <cpu-file>: accepts the clients, starts
// the engines with "ticks <lines> <gap-us>", relays every assistant line to every client as a
// sealed output frame, writes its own CPU time in microseconds to the file and ends once
// every engine's turn has ended.
int relayMain(char** argv) {
  const int port = std::atoi(argv[0]), engines = std::atoi(argv[1]), clients = std::atoi(argv[2]);
  const std::string ask = R"({"type":"user","message":{"role":"user","content":"ticks )" + std::string(argv[3]) +
                          " " + argv[4] + R"("}})" "\n";
  const std::string cpuFile = argv[5];
  asio::io_context io;
  beast::error_code ec;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  struct Out {
    std::unique_ptr<beast::websocket::stream<tcp::socket>> ws;
    transport::AEAD aead;
    uint64_t ctr = 0;
  };
  std::vector<Out> outs;
  for (int i = 0; i < clients; ++i) {
    tcp::socket sock(io);
    acc.accept(sock, ec);
    if (ec) return 1;
    sock.set_option(tcp::no_delay(true), ec);
    auto ws = std::make_unique<beast::websocket::stream<tcp::socket>>(std::move(sock));
    ws->binary(true);
    ws->accept(ec);
    if (ec) return 1;
    std::string key(32, '\0');
    for (size_t k = 0; k < key.size(); ++k) key[k] = static_cast<char>(i * 31 + k);
    auto aead = transport::newGCM(key);
    if (!aead) return 1;
    outs.push_back({std::move(ws), std::move(*aead)});
  }
  struct Engine {
    base::Process proc;
    int fd;
    std::string buf;
    std::string window;
  };
  std::vector<Engine> es;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int w = 0; w < engines; ++w) {
    base::ProcessSpec invocation;
    invocation.program = TICK_CLAUDE_BIN;
    invocation.argv = {"claude"};
    invocation.in = base::Stdio::Pipe;
    invocation.out = base::Stdio::Pipe;
    auto p = base::Process::start(invocation);
    if (!p) return 1;
    const int in = p->take_stdin(), out = p->take_stdout();
    (void)!::write(in, ask.data(), ask.size());
    ::close(in);
    ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
    es.push_back({std::move(*p), out, {}, "w" + std::to_string(w + 1)});
  }
  for (size_t i = 0; i < es.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, es[i].fd, &ev);
  }
  int open = engines;
  char chunk[65536];
  epoll_event evs[64];
  std::string frame;
  while (open > 0) {
    const int n = ::epoll_wait(ep, evs, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    for (int k = 0; k < n; ++k) {
      Engine& e = es[evs[k].data.u64];
      for (;;) {
        const ssize_t r = ::read(e.fd, chunk, sizeof chunk);
        if (r > 0) {
          e.buf.append(chunk, static_cast<size_t>(r));
          continue;
        }
        if (r == 0) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, e.fd, nullptr);
          ::close(e.fd);
          --open;
        }
        break;
      }
      size_t start = 0;
      for (size_t nl; (nl = e.buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        json::error_code jec;
        auto v = json::parse(std::string_view(e.buf).substr(start, nl - start), jec);
        if (jec || !v.is_object()) continue;
        const auto& o = v.as_object();
        auto* type = o.if_contains("type");
        if (type == nullptr || !type->is_string()) continue;
        if (type->as_string() != "assistant") continue;
        const auto* text = o.at("message").as_object().at("content").as_array().at(0).as_object().if_contains("text");
        if (text == nullptr || !text->is_string()) continue;
        frame.clear();
        base::JsonWriter fw(frame);
        fw.begin_object();
        fw.field("type", "output");
        fw.field("windowId", e.window);
        fw.field("data", std::string_view(text->as_string()));
        fw.end_object();
        for (auto& c : outs) {
          std::string sealed = transport::sealFrame(c.aead, c.ctr, frame);
          c.ws->write(asio::buffer(sealed), ec);
        }
        if (relayFramesPerLine() == 2) {
          // The side figure only: the line's id as a frame of its own, as the server sends it.
          const auto* uuid = o.if_contains("uuid");
          frame.clear();
          base::JsonWriter uw(frame);
          uw.begin_object();
          uw.field("type", "outputUid");
          uw.field("windowId", e.window);
          uw.field("uid", uuid != nullptr && uuid->is_string() ? std::string_view(uuid->as_string()) : "");
          uw.end_object();
          for (auto& c : outs) {
            std::string sealed = transport::sealFrame(c.aead, c.ctr, frame);
            c.ws->write(asio::buffer(sealed), ec);
          }
        }
      }
      e.buf.erase(0, start);
    }
  }
  ::close(ep);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const int64_t us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1'000'000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
  (void)base::write_file_atomic(cpuFile, std::to_string(us));
  for (auto& c : outs) c.ws->close(beast::websocket::close_code::normal, ec);
  for (auto& e : es) (void)e.proc.wait(base::Context::Background());
  return 0;
}

}  // namespace
}  // namespace zvt

int main(int argc, char** argv) {
  if (argc == 8 && std::string_view(argv[1]) == "--relay") return zvt::relayMain(argv + 2);
  // Forked first, while this program has only one thread.
  zvt::startLatencyServer();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zvt::stopLatencyServer();
  return 0;
}
