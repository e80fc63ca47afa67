// The running server against clients that misbehave: one that never reads, and a crowd of
// connections that never say a word. The server stays up and other clients get through.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/test_client.hpp"
#include "zvt/ctlsock.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;

struct Server {
  base::Process proc;
  std::string state, port;
};

// CPU time the process has used, in clock ticks; -1 once it is gone.
long cpuTicks(pid_t pid) {
  auto stat = base::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  // The fields after the command's closing parenthesis: state is the 3rd, utime the 14th.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat->substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> f; ++i) {
    if (i == 3 && f == "Z") return -1;
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

// Waits for "ready" as long as the server is alive and working: a busy machine slows a start
// down but does not stop it, so the wait ends early only when the process is gone or has
// used no CPU for 20 s while not ready (stuck on something), and never after 3 minutes.
std::string waitReadyOrWhy(const testing::TempHome& home, pid_t pid) {
  const auto start = std::chrono::steady_clock::now();
  auto idleSince = start;
  long ticks = cpuTicks(pid);
  for (;;) {
    if (e2e::waitReady(home, 20)) return "";
    const auto now = std::chrono::steady_clock::now();
    const long t = cpuTicks(pid);
    if (t < 0) return "the server ended before it was ready";
    if (t != ticks) ticks = t, idleSince = now;
    if (now - idleSince > 20s) return "the server used no CPU for 20 s and was not ready";
    if (now - start > 180s) return "the server was not ready after 3 minutes";
  }
}

// The server under the usual soft limit of 1024 open files. Its log of this start is kept
// (each start writes a fresh one) and shown when it does not become ready.
Server start(const testing::TempHome& home, const std::string& port = testing::FreePort()) {
  Server s{base::Process(), home.state_dir(), port};
  base::ProcessSpec invocation;
  invocation.argv = {"/bin/sh", "-c", "ulimit -S -n 1024; exec \"$0\" \"$@\"", testing::ZvtBinary(),
                     "-addr",   "127.0.0.1:" + s.port, "-relay-url", "off"};
  invocation.env = testing::ZvtEnviron(home, {"ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1"});
  const std::string logPath = home.path() + "/server.log";
  int log = ::open(logPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  invocation.out = base::Stdio::Fd;
  invocation.out_fd = log;
  invocation.err = base::Stdio::Fd;
  invocation.err_fd = log;
  auto p = base::Process::start(invocation);
  ::close(log);
  EXPECT_TRUE(p);
  s.proc = std::move(*p);
  const std::string why = waitReadyOrWhy(home, s.proc.pid());
  EXPECT_EQ(why, "") << "its output:\n" << base::read_file(logPath).value_or("(none)");
  return s;
}

void stop(Server& s) {
  s.proc.kill_group(SIGTERM);
  auto st = s.proc.wait(base::Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

int threadsOf(pid_t pid) {
  auto status = base::read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  auto at = status->find("Threads:");
  return at == std::string::npos ? -1 : std::stoi(status->substr(at + 8));
}

std::unique_ptr<testing::TestClient> dial(const Server& s, const base::Context& ctx) {
  return e2e::dialServer(ctx, s.state, s.port);
}

// A ping answered: reads frames until the pong.
bool pongs(testing::TestClient& c, const base::Context& ctx) {
  if (!c.Send(ctx, R"({"type":"ping"})")) return false;
  for (int i = 0; i < 50; ++i) {
    auto f = c.ReadFrame(ctx);
    if (!f) return false;
    if (*f == R"({"type":"pong"})") return true;
  }
  return false;
}

TEST(Outside, ClientThatNeverReadsIsDisconnectedNotTheServer) {
  testing::TempHome home;
  Server s = start(home);
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  auto other = dial(s, ctx);
  ASSERT_TRUE(other);
  ASSERT_TRUE(pongs(*other, ctx));
  const int idle = threadsOf(s.proc.pid());
  ASSERT_GT(idle, 0);

  auto slow = dial(s, ctx);
  ASSERT_TRUE(slow);
  // Asks without ever reading, until the server lets the client go. Each answer is an error
  // that must reach the client and carries the long id back, so the answers outgrow the
  // socket buffers in seconds however large the system lets them grow (tiny pongs took
  // minutes to fill them, and the server writes them as fast as it reads the pings).
  const std::string ask = R"({"type":"openWindow","windowId":")" + std::string(16 << 10, 'x') + R"("})";
  int peak = 0, sent = 0;
  bool cut = false;
  for (; sent < 200'000 && !cut; ++sent) {
    cut = !slow->Send(ctx, ask);
    if (sent % 500 == 0) {
      peak = std::max(peak, threadsOf(s.proc.pid()));
      EXPECT_TRUE(pongs(*other, ctx)) << "after " << sent << " requests of the slow client";
    }
  }
  peak = std::max(peak, threadsOf(s.proc.pid()));
  EXPECT_TRUE(cut) << "the slow client was never disconnected";
  EXPECT_LT(peak, idle + 100);
  EXPECT_TRUE(pongs(*other, ctx));
  EXPECT_EQ(::kill(s.proc.pid(), 0), 0) << "the server is still up";
  stop(s);
}

TEST(Outside, SilentConnectionsDoNotLockOutAPairedClient) {
  // This test's own side needs more than 1,100 descriptors too.
  struct rlimit rl {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 4096 && rl.rlim_max > rl.rlim_cur) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  if (rl.rlim_cur < 1300) GTEST_SKIP() << "cannot open 1,100 connections here (limit " << rl.rlim_cur << ")";
  testing::TempHome home;
  Server s = start(home);
  std::vector<int> silent;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(s.port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Ready comes before the listener is bound: the first connection waits for the listener,
  // like DialStarting.
  const auto until = std::chrono::steady_clock::now() + 15s;
  for (int i = 0; i < 1100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    while (i == 0 && rc != 0 && errno == ECONNREFUSED && std::chrono::steady_clock::now() < until) {
      ::close(fd);
      std::this_thread::sleep_for(50ms);
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ASSERT_EQ(rc, 0) << i << ": " << std::strerror(errno);
    silent.push_back(fd);
  }
  auto [ctx, cancel] = base::Context::Background().with_timeout(10s);
  testing::TestClientOptions opts;
  opts.key = *base::read_file(s.state + "/token");
  auto c = testing::TestClient::Dial(ctx, "127.0.0.1:" + s.port, opts);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(pongs(**c, ctx));
  for (int fd : silent) ::close(fd);
  stop(s);
}

// Killed right after each acknowledgement, the server never loses an acknowledged message:
// it is in windows.json (queued or running) or, once its turn started, in the ledger.
TEST(Outside, AcknowledgedMessagesSurviveKillNine) {
  testing::TempHome home;
  const std::string dir = home.path() + "/proj";
  std::filesystem::create_directories(dir);
  Server s = start(home);
  const std::string port = s.port;
  {
    auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
    auto c = dial(s, ctx);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(ctx, R"({"type":"newWindow","windowId":"K","title":"K","dir":")" + dir + R"("})"));
    bool made = false;
    for (int i = 0; i < 50 && !made; ++i) {
      auto f = c->ReadFrame(ctx);
      ASSERT_TRUE(f);
      made = f->find(R"("type":"windows")") != std::string::npos && f->find(R"("id":"K")") != std::string::npos;
    }
    ASSERT_TRUE(made);
  }
  for (int round = 0; round < 40; ++round) {
    if (round > 0) s = start(home, port);
    auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
    auto c = dial(s, ctx);
    ASSERT_TRUE(c) << "round " << round;
    const std::string text = "message number " + std::to_string(round);
    ASSERT_TRUE(c->Send(ctx, R"({"type":"command","windowId":"K","payload":")" + text + R"(","cmdId":"c)" +
                                 std::to_string(round) + R"("})"));
    bool acked = false;
    for (int i = 0; i < 200 && !acked; ++i) {
      auto f = c->ReadFrame(ctx);
      ASSERT_TRUE(f) << "round " << round;
      acked = f->find(R"("type":"commandAck")") != std::string::npos &&
              f->find(R"("cmdId":"c)" + std::to_string(round) + "\"") != std::string::npos;
    }
    ASSERT_TRUE(acked) << "round " << round;
    s.proc.kill_group(SIGKILL);
    (void)s.proc.wait(base::Context::Background());
    const std::string saved = base::read_file(s.state + "/windows.json").value_or("") +
                              base::read_file(s.state + "/transcripts/K.jsonl").value_or("");
    EXPECT_NE(saved.find(text), std::string::npos) << "round " << round << " lost an acknowledged message";
  }
}

}  // namespace
}  // namespace zvt::cli
