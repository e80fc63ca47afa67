// A local terminal's output and keystroke echo through the running server, each beside a
// bare pseudo-terminal on the same machine in the same run.
//
// Output: a shell prints LT_MB megabytes (100) as fast as it can; a bare pty read loop reads
// the same command's output, then a sealed client of the server reads it from a terminal, once
// reading flat out and once at half a core or less (it rests as long as each frame took). For
// each: the bytes delivered and the rate against the bare loop's, the resync notices and
// snapshots after the first snapshot (a client resynced attaches again, as a real one does),
// the frames and their mean size, and the CPU seconds of this client and of the server while
// it ran (the client decrypts, parses and decodes every frame, as a real one must).
//
// Echo: one typed character until its echo, LT_ECHOES times (200) each: on a bare pty, through
// the terminal manager in this process (its own threads, no connection), and through the
// server, beside the same client's ping round trip. What the server adds over a ping is then
// split into the manager's part (its echo over the bare pty's) and the rest (the session and
// connection carrying a terminal frame rather than a pong).
//
//   localterm_bench [path of zvt]      (default: $ZVT_BIN, else zvt next to this program)
//
// LT_ROUNDS the rounds of the output part (3). Run it on a release build.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/process.hpp"
#include "server/localterm/manager.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/test_client.hpp"

namespace zvt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string printCommand(size_t bytes) {
  return "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' x";
}

// ---- the bare pseudo-terminal ----

struct Pty {
  int fd = -1;
  pid_t pid = -1;
  ~Pty() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) ::close(fd);
  }
};

// /bin/sh on a new 80×24 pty: with `cmd` it runs it, else it is an interactive shell with no prompt.
bool spawn(Pty& p, const std::string& cmd) {
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  p.pid = ::forkpty(&p.fd, nullptr, nullptr, &ws);
  if (p.pid < 0) return false;
  if (p.pid == 0) {
    ::setenv("PS1", "", 1);
    ::setenv("PS2", "", 1);
    if (cmd.empty()) ::execl("/bin/sh", "sh", "-i", static_cast<char*>(nullptr));
    else ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return true;
}

// The bytes a read loop gets from the command's pty until it hangs up, and the time.
std::pair<size_t, Clock::duration> bareOutput(size_t bytes) {
  Pty p;
  if (!spawn(p, printCommand(bytes))) return {0, {}};
  std::vector<char> buf(64 << 10);
  size_t got = 0;
  const auto start = Clock::now();
  for (;;) {
    ssize_t n = ::read(p.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  return {got, Clock::now() - start};
}

// Reads the pty until `want` is among what came since the call, at most `limit`.
bool readUntil(int fd, const std::string& want, std::chrono::milliseconds limit = 5s) {
  std::string seen;
  char buf[4096];
  const auto end = Clock::now() + limit;
  while (seen.find(want) == std::string::npos) {
    const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, left) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, size_t(n));
  }
  return true;
}

std::vector<double> bareEcho(int samples) {
  std::vector<double> out;
  Pty p;
  if (!spawn(p, "")) return out;
  if (::write(p.fd, "echo S''YNC\n", 12) != 12 || !readUntil(p.fd, "SYNC\r\n")) return out;
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    if (::write(p.fd, "x", 1) != 1 || !readUntil(p.fd, "x")) break;
    out.push_back(us(Clock::now() - start));
    if (i % 100 == 99 && (::write(p.fd, "\x15" "echo S''YNC\n", 13) != 13 || !readUntil(p.fd, "SYNC\r\n"))) break;
  }
  return out;
}

// ---- the terminal manager in this process ----

std::vector<double> managerEcho(int samples, const std::string& shellPath, const std::string& home) {
  std::vector<double> out;
  localterm::Options o;
  o.shells = [&] {
    return std::vector<localterm::shell>{{shellPath, "sh", shellPath, {"-sh"}, {}, true}};
  };
  o.environ = [&] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home}; };
  o.home = [&] { return home; };
  o.utf8Locale = [] { return std::string("C.UTF-8"); };
  auto m = localterm::Manager::New(o);
  std::mutex mu;
  std::condition_variable cv;
  std::string screen;
  auto emit = [&](const protocol::Outbound& f) {
    if (f.type != "ltData") return;
    std::string raw;
    localterm::base64Decode(f.data, raw);
    std::lock_guard l(mu);
    screen += raw;
    cv.notify_all();
  };
  auto c = m->NewClient(emit, emit);
  auto id = m->open(home, "", "", 80, 24);
  if (!id) return out;
  (void)m->attach(c, *id, 0, 0);
  auto waitFor = [&](const std::string& want) {
    std::unique_lock l(mu);
    bool ok = cv.wait_for(l, 5s, [&] { return screen.find(want) != std::string::npos; });
    screen.clear();
    return ok;
  };
  (void)m->input(*id, "echo S''YNC\n");
  if (!waitFor("SYNC\r\n")) return out;
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    (void)m->input(*id, "x");
    if (!waitFor("x")) break;
    out.push_back(us(Clock::now() - start));
    if (i % 100 == 99) {
      (void)m->input(*id, "\x15" "echo S''YNC\n");
      if (!waitFor("SYNC\r\n")) break;
    }
  }
  c->Close();
  m->Shutdown();
  return out;
}

// ---- through the server ----

struct Server {
  testing::TempHome home;
  std::string shellPath, port;
  std::optional<base::Process> proc;
  std::unique_ptr<testing::TestClient> client;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;

  bool start(const std::string& bin) {
    std::tie(ctx, cancel) = base::Context::Background().with_timeout(1800s);
    std::filesystem::create_directories(home.state_dir());
    shellPath = std::filesystem::canonical(home.path()).string() + "/bench-shell";
    if (!base::write_file_atomic(shellPath, "#!/bin/sh\nPS1= PS2= exec /bin/sh\n", 0755)) return false;
    port = testing::FreePort();
    base::ProcessSpec invocation;
    invocation.argv = {bin, "-addr", "127.0.0.1:" + port, "-relay-url", "off"};
    invocation.env = testing::ZvtEnviron(home, {"ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1", "PATH=/usr/bin:/bin",
                                          "SHELL=" + shellPath});
    invocation.out = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    invocation.new_process_group = true;
    auto p = base::Process::start(invocation);
    if (!p) {
      std::fprintf(stderr, "cannot start %s: %s\n", bin.c_str(), p.error().message().c_str());
      return false;
    }
    proc = std::move(*p);
    testing::TestClientOptions opts;
    opts.key = testing::WaitForToken(home);
    auto c = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + port, opts);
    if (!c) {
      std::fprintf(stderr, "cannot connect: %s\n", c.error().message().c_str());
      return false;
    }
    client = std::move(*c);
    return true;
  }
  ~Server() {
    if (client) (void)client->Close();
    if (proc) {
      proc->kill_group(SIGTERM);
      (void)proc->wait(base::Context::Background());
    }
  }
  bool send(const json::object& o) { return bool(client->Send(ctx, json::serialize(o))); }
  std::optional<json::object> next() {
    auto f = client->ReadFrame(ctx);
    if (!f) return std::nullopt;
    json::error_code ec;
    auto v = json::parse(*f, ec);
    if (ec || !v.is_object()) return json::object{};
    return std::move(v.as_object());
  }
  static std::string str(const json::object& o, const char* k) {
    auto* v = o.if_contains(k);
    return v && v->is_string() ? std::string(v->as_string()) : "";
  }
  // A new terminal, attached once its first snapshot is here; empty on failure.
  std::string openAttached() {
    static int n = 0;
    const std::string req = "o" + std::to_string(++n);
    if (!send({{"type", "ltOpen"}, {"reqId", req}, {"cols", 80}, {"rows", 24}})) return "";
    std::string id;
    while (id.empty()) {
      auto f = next();
      if (!f) return "";
      if (str(*f, "type") == "ltOpened" && str(*f, "reqId") == req) id = str(*f, "termId");
      if (str(*f, "type") == "error") return "";
    }
    if (!send({{"type", "ltAttach"}, {"reqId", "a" + req}, {"termId", id}})) return "";
    for (;;) {
      auto f = next();
      if (!f) return "";
      if (str(*f, "type") == "ltSnapshot" && str(*f, "termId") == id) return id;
    }
  }
  void close(const std::string& id) { (void)send({{"type", "ltClose"}, {"termId", id}}); }
};

struct Delivery {
  size_t bytes = 0, frames = 0;
  int resyncs = 0, snapshots = 0;
  Clock::duration took{};
  double clientCpu = 0, serverCpu = 0;  // seconds of CPU while it ran
  bool ok = false;
};

// User and system CPU seconds of this process, all its threads.
double selfCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// The same for another process, from its stat file; 0 when it cannot be read.
double processCpu(pid_t pid) {
  auto text = base::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return 0;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text->size() && fields.size() < 13) {
    size_t sp = text->find(' ', at);
    if (sp == std::string::npos) sp = text->size();
    fields.push_back(text->substr(at, sp - at));
    at = sp + 1;
  }
  if (fields.size() < 13) return 0;
  // After the name: state is the first field, utime the 12th and stime the 13th.
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / double(::sysconf(_SC_CLK_TCK));
}

// The output of one print, read from a fresh terminal; halfCore: the client rests as long as
// each frame took it.
Delivery serverOutput(Server& s, size_t bytes, bool halfCore) {
  Delivery d;
  const std::string id = s.openAttached();
  if (id.empty()) return d;
  const auto start = Clock::now();
  const double cpu0 = selfCpu(), srv0 = processCpu(s.proc->pid());
  if (!s.send({{"type", "ltInput"}, {"termId", id}, {"payload", printCommand(bytes) + "; echo; echo DO''NE\n"}}))
    return d;
  std::string tail, raw;
  for (;;) {
    const auto t0 = Clock::now();
    auto f = s.next();
    if (!f) return d;
    const std::string type = Server::str(*f, "type");
    if (Server::str(*f, "termId") == id) {
      if (type == "ltResync") {
        ++d.resyncs;
        (void)s.send({{"type", "ltAttach"}, {"reqId", "again"}, {"termId", id}});
      } else if (type == "ltSnapshot" || type == "ltData") {
        if (type == "ltSnapshot") ++d.snapshots;
        raw.clear();
        localterm::base64Decode(Server::str(*f, "data"), raw);
        d.bytes += raw.size();
        ++d.frames;
        tail = tail.substr(tail.size() > 8 ? tail.size() - 8 : 0) + raw.substr(raw.size() > 64 ? raw.size() - 64 : 0);
        if (tail.find("DONE\r\n") != std::string::npos) break;
      }
    }
    if (halfCore) std::this_thread::sleep_for(Clock::now() - t0);
  }
  d.took = Clock::now() - start;
  d.clientCpu = selfCpu() - cpu0;
  d.serverCpu = processCpu(s.proc->pid()) - srv0;
  d.ok = true;
  s.close(id);
  return d;
}

// The echo of one typed character and the ping round trip, interleaved.
std::pair<std::vector<double>, std::vector<double>> serverEcho(Server& s, int samples) {
  std::vector<double> echo, ping;
  const std::string id = s.openAttached();
  if (id.empty()) return {echo, ping};
  auto waitData = [&](const std::string& want) {
    std::string seen;
    for (;;) {
      auto f = s.next();
      if (!f) return false;
      if (Server::str(*f, "type") == "ltData" && Server::str(*f, "termId") == id) {
        std::string raw;
        localterm::base64Decode(Server::str(*f, "data"), raw);
        seen += raw;
        if (seen.find(want) != std::string::npos) return true;
      }
    }
  };
  auto input = [&](const std::string& text) { return s.send({{"type", "ltInput"}, {"termId", id}, {"payload", text}}); };
  if (!input("echo S''YNC\n") || !waitData("SYNC\r\n")) return {echo, ping};
  for (int i = 0; i < samples; ++i) {
    auto start = Clock::now();
    if (!s.send({{"type", "ping"}})) break;
    for (;;) {
      auto f = s.next();
      if (!f) return {echo, ping};
      if (Server::str(*f, "type") == "pong") break;
    }
    ping.push_back(us(Clock::now() - start));
    start = Clock::now();
    if (!input("x") || !waitData("x")) break;
    echo.push_back(us(Clock::now() - start));
    if (i % 100 == 99 && (!input("\x15" "echo S''YNC\n") || !waitData("SYNC\r\n"))) break;
  }
  s.close(id);
  return {echo, ping};
}

int run(const std::string& bin) {
  const size_t bytes = size_t(envInt("LT_MB", 100)) << 20;
  const int rounds = envInt("LT_ROUNDS", 3);
  const int echoes = envInt("LT_ECHOES", 200);
  Server s;
  if (!s.start(bin)) return 1;

  std::printf("terminal output: %zu MB printed as fast as the shell can, %d rounds\n", bytes >> 20, rounds);
  int resyncsAfterFirst = 0, failed = 0;
  std::vector<double> rateFlat, rateHalf, delivered;
  for (int r = 0; r < rounds; ++r) {
    auto [bareBytes, bareTook] = bareOutput(bytes);
    const double bareRate = double(bareBytes) / std::chrono::duration<double>(bareTook).count();
    std::printf("  round %d: bare pty read loop %.0f MB in %.2f s (%.0f MB/s)\n", r + 1, bareBytes / 1048576.0,
                std::chrono::duration<double>(bareTook).count(), bareRate / 1048576.0);
    for (bool half : {false, true}) {
      Delivery d = serverOutput(s, bytes, half);
      if (!d.ok) {
        ++failed;
        std::printf("    %s client: the output did not arrive\n", half ? "half-core" : "flat-out");
        continue;
      }
      const double rate = double(d.bytes) / std::chrono::duration<double>(d.took).count();
      const double share = double(d.bytes) / double(std::max<size_t>(bareBytes, 1));
      (half ? rateHalf : rateFlat).push_back(rate / bareRate);
      delivered.push_back(share);
      resyncsAfterFirst += d.resyncs;
      std::printf("    %s client: %.1f MB delivered (%.3f× the bare loop's bytes) in %.2f s, %.0f MB/s = %.2f× the "
                  "bare loop's rate; %d resync notices, %d snapshots after the first\n"
                  "      %zu frames of %.1f KiB on average; CPU seconds: the client %.2f, the server %.2f\n",
                  half ? "half-core" : "flat-out", d.bytes / 1048576.0, share,
                  std::chrono::duration<double>(d.took).count(), rate / 1048576.0, rate / bareRate, d.resyncs,
                  d.snapshots, d.frames, d.frames ? double(d.bytes) / double(d.frames) / 1024.0 : 0.0, d.clientCpu,
                  d.serverCpu);
    }
  }
  std::printf("  resync notices after the first snapshot, all rounds: %d%s\n", resyncsAfterFirst,
              failed ? " (some runs failed)" : "");
  std::printf("  delivered bytes against the bare loop's: min %.3f×; rate median flat-out %.2f×, half-core %.2f×\n",
              delivered.empty() ? 0.0 : *std::min_element(delivered.begin(), delivered.end()), median(rateFlat),
              median(rateHalf));

  const double bare = median(bareEcho(echoes));
  const double mgr = median(managerEcho(echoes, s.shellPath, s.home.path()));
  auto [echo, ping] = serverEcho(s, echoes);
  const double srv = median(echo), rtt = median(ping);
  std::printf("keystroke echo, median of %d (µs): through the server %.0f, the client's ping round trip %.0f "
              "(echo over ping %+.0f); bare pty %.0f; the terminal manager in process %.0f\n",
              echoes, srv, rtt, srv - rtt, bare, mgr);
  std::printf("  of the %.0f µs over the ping: the pty and shell %.0f, the manager's threads %.0f, the session and "
              "connection's terminal path %.0f\n",
              srv - rtt, bare, mgr - bare, srv - rtt - mgr);
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace zvt

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return zvt::run(zvt::testing::BenchZvtBinary(argc, argv));
}
