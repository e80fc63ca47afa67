/*
 * Checks the control-socket client against scripted listeners, then status decoding, the
 * keep-awake call and finally a real server process. The scripted peers run in a thread, or in a
 * forked child where another user is needed, while the test thread makes the blocking request.
 * Each listener is bound before its peer thread starts, so a connection waits in the backlog even
 * if accept has not been reached. Sockets and state live under a temporary home, which keeps the
 * tests apart from a server already running.
 */
#include "app/core/ctlclient.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/daemonstatus.hpp"
#include "base/file.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane {
namespace {

namespace base = zvt::base;

// Returns an invalid Fd when bind or listen fails, so callers check it before connecting. The path
// must be at most 107 bytes, because it is copied whole into sun_path and the zeroed struct
// supplies the terminator. The name must not exist yet: bind refuses even a stale socket file.
base::Fd listenAt(const std::string& path) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4) != 0) return {};
  return fd;
}

// A control socket that answers one connection with the given bytes and closes.
class OneReply {
 public:
  // The listener is opened in the initialiser, before the thread exists, so a client may connect
  // as soon as the constructor returns.
  OneReply(const std::string& path, std::string reply) : fd_(listenAt(path)) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      base::Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) return;
      char buf[256];
      // A request may arrive in pieces, so reading goes on to its line end. The reply is sent only
      // after that, and the close that follows is what ends a reply such as "ok" that has no
      // newline.
      while (received_.find('\n') == std::string::npos) {
        ssize_t n = ::read(c.get(), buf, sizeof buf);
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
      }
      // The client may stop reading at its bound: no SIGPIPE for that.
      for (size_t at = 0; at < reply.size();) {
        // One send may take only part of a reply of a megabyte or more, so the offset moves by
        // what was really taken.
        ssize_t n = ::send(c.get(), reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    });
  }
  // Shutting the listener down wakes an accept that no client ever reached; otherwise the join
  // below could wait forever.
  ~OneReply() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  bool listening() const { return fd_.valid(); }
  // The thread finishes writing this before it sends a byte or closes, so read it only after
  // request has had its answer.
  const std::string& received() const { return received_; }

 private:
  base::Fd fd_;
  std::string received_;
  std::thread thread_;
};

TEST(CtlClient, Replies) {
  // Exactly the bound, 1048576 bytes: the client's loop stops there without a line end and gives
  // nothing. The last case is 10 letters shorter plus a newline, 1048567 bytes, so its line end is
  // seen in time.
  const std::string big(kCtlReplyMax, 'a');
  struct Case {
    std::string reply;
    std::optional<std::string> want;
  } cases[] = {
      {"ok", "ok"},
      {"ok\n", "ok"},
      {"\n", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"first\nsecond\n", "first"},
      {"  {\"a\":1}  \r\n", "{\"a\":1}"},
      {"\xff\xfe\n", std::nullopt},
      {"中文\n", "中文"},
      {big, std::nullopt},             // cut at the bound without a line end
      {big + big, std::nullopt},
      {big.substr(10) + "\n", big.substr(10)},
  };
  zvt::testing::TempHome home;
  const std::string sock = home.path() + "/ctl.sock";
  // Every round binds the same path, and closing a socket leaves its file behind, so the old file
  // is unlinked first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 40));
    ::unlink(sock.c_str());
    OneReply server(sock, c.reply);
    ASSERT_TRUE(server.listening());
    auto got = CtlClient::request("status", sock, 5);
    EXPECT_EQ(got, c.want);
    // The caller passed no newline, so this also shows that request adds it.
    EXPECT_EQ(server.received(), "status\n");
  }
}

TEST(CtlClient, SocketPathLengthAndAbsentServers) {
  zvt::testing::TempHome home;
  // A folder whose socket path is exactly 107 bytes long.
  std::string dir = home.path() + "/";
  // The folder becomes 105 bytes and "/s" makes 107. With a 20-byte prefix, for example, 85
  // letters are added. The temporary home must be short enough for this subtraction to stay
  // positive.
  dir += std::string(107 - dir.size() - 2, 'd');
  ASSERT_TRUE(base::make_dirs(dir));
  const std::string at107 = dir + "/s";
  ASSERT_EQ(at107.size(), 107u);
  {
    OneReply server(at107, "ok\n");
    ASSERT_TRUE(server.listening());
    EXPECT_EQ(CtlClient::request("ping", at107, 5), "ok");
  }
  // One byte more is refused by the length check, before any connect.
  EXPECT_EQ(CtlClient::request("ping", at107 + "x", 5), std::nullopt);

  // A socket file nobody listens on, and none at all.
  const std::string dead = home.path() + "/dead.sock";
  {
    // This socket is bound but never listens, and the end of the scope closes it. The file stays,
    // so the path exists while a connect to it is refused.
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, dead.data(), dead.size());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  EXPECT_EQ(CtlClient::request("status", dead, 1), std::nullopt);
  EXPECT_EQ(CtlClient::request("status", home.path() + "/missing.sock", 1), std::nullopt);
  EXPECT_EQ(CtlClient::request("status", "", 1), std::nullopt);
}

TEST(CtlClient, ASilentServerTimesOutAndWhatCameIsUsed) {
  zvt::testing::TempHome home;
  const std::string sock = home.path() + "/ctl.sock";
  base::Fd fd = listenAt(sock);
  ASSERT_TRUE(fd.valid());
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false, serverGaveUp = false;
  // The server keeps the connection open until the client has given up waiting.
  std::thread t([&] {
    base::Fd c(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    (void)base::write_all(c.get(), "partial");
    std::unique_lock lk(mu);
    // The wait gives false only if 30 seconds pass without the flag, which would mean the client
    // was waiting for the close. The bound also lets the thread end in that case.
    serverGaveUp = !cv.wait_for(lk, std::chrono::seconds(30), [&] { return returned; });
  });
  EXPECT_EQ(CtlClient::request("status", sock, 0.3), "partial");
  {
    // Set under the mutex, so the change cannot slip in between the waiter's check and its sleep
    // and lose the wake-up.
    std::lock_guard lk(mu);
    returned = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_FALSE(serverGaveUp) << "the client waited for the server to close";
}

// A peer that drips its reply, a byte at a time and never a line end, holds the request no
// longer than its time-out as a whole (every single read is well inside it).
TEST(CtlClient, ADrippingServerIsGivenUpAtTheOverallDeadline) {
  zvt::testing::TempHome home;
  const std::string sock = home.path() + "/ctl.sock";
  base::Fd fd = listenAt(sock);
  ASSERT_TRUE(fd.valid());
  std::atomic<bool> returned{false};
  // A plain int is enough, because the test reads it only after the join.
  int sent = 0;
  std::thread t([&] {
    base::Fd c(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Without the overall deadline this would run for an hour.
    for (int i = 0; i < 36000 && !returned; ++i, ++sent) {
      if (::send(c.get(), "x", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto r = CtlClient::request("status", sock, 1.0);
  returned = true;
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find_first_not_of('x'), std::string::npos);
  // Fewer than 36000 bytes means the flag or a failed send stopped the loop, not its own count.
  EXPECT_LT(sent, 36000);
}

TEST(CtlClient, AServerOfAnotherUserIsNotBelieved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  zvt::testing::TempHome home;
  const std::string dir = home.path() + "/open";
  ASSERT_TRUE(base::make_dirs(dir));
  // The child gives up root, so it needs to pass through the home folder and to create a socket
  // file in the inner one.
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const std::string sock = dir + "/ctl.sock";
  pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);
    // The group goes first, since after setuid the child may no longer change it. The child leaves
    // through _exit, so it never runs the test program's own cleanup, and the alarm ends it if the
    // parent never kills it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    base::Fd fd = listenAt(sock);
    if (!fd.valid()) ::_exit(4);
    for (;;) {
      int c = ::accept(fd.get(), nullptr, nullptr);
      if (c < 0) ::_exit(5);
      char buf[64];
      (void)::read(c, buf, sizeof buf);
      (void)::write(c, "ok\n", 3);
      ::close(c);
    }
  }
  ASSERT_GT(child, 0);
  struct stat st{};
  // Waits up to 200 times 10 ms, about two seconds, for the child to bind.
  for (int i = 0; i < 200 && ::stat(sock.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // The child does answer "ok", so the refusal comes from the peer's user id, 65534, differing
  // from this process's 0.
  EXPECT_EQ(CtlClient::request("status", sock, 3), std::nullopt);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(DaemonStatus, Decoding) {
  auto full = DaemonStatus::decode(
      R"({"version":"v1","pid":77,"startedAt":1798447740000,"ready":true,"mode":"both","addr":"0.0.0.0:7280",)"
      R"("lanAddr":"192.168.1.2","relay":"online","clients":2,"windows":5,"running":1,"bgWindows":3,)"
      R"("updateIdle":false,"updateBlockedBy":"a window is running","keepAwake":true,"awake":"ac",)"
      R"("appManaged":true,"updateRequested":true})");
  ASSERT_TRUE(full);
  DaemonStatus want;
  want.version = "v1", want.pid = 77, want.startedAt = 1798447740000, want.ready = true, want.mode = "both";
  want.addr = "0.0.0.0:7280", want.lanAddr = "192.168.1.2", want.relay = "online";
  want.clients = 2, want.windows = 5, want.running = 1, want.bgWindows = 3;
  want.appManaged = true, want.updateRequested = true, want.keepAwake = true, want.awake = "ac";
  want.updateIdle = false, want.updateBlockedBy = "a window is running";
  EXPECT_EQ(*full, want);

  // A null value, a key in another letter case and an unknown key all leave the defaults in place,
  // so only version and pid are set.
  auto minimal = DaemonStatus::decode(R"({"version":"v1","pid":77,"mode":null,"Version":3,"extra":[1]})");
  ASSERT_TRUE(minimal);
  DaemonStatus bare;
  bare.version = "v1", bare.pid = 77;
  EXPECT_EQ(*minimal, bare);
  EXPECT_FALSE(minimal->ready);
  EXPECT_EQ(minimal->clients, 0);
  EXPECT_EQ(minimal->keepAwake, std::nullopt);  // absent, not false
  auto off = DaemonStatus::decode(R"({"version":"v1","pid":77,"keepAwake":false})");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->keepAwake, false);
  EXPECT_NE(*off, *minimal);

  // Covers wrong types, a missing or null required key, a pid of 2 to the power 32, which does not
  // fit 32 bits, and replies that are not JSON objects.
  for (const char* bad : {R"({"version":"v1","pid":"77"})", R"({"pid":77})", R"({"version":null,"pid":77})",
                          R"({"version":"v1"})", R"({"version":"v1","pid":77,"ready":"yes"})",
                          R"({"version":"v1","pid":4294967296})", R"({"version":"v1","pid":77,"clients":"2"})",
                          R"({"version":"v1","pid":77,"keepAwake":1})", "unknown", "starting", "[1]", ""}) {
    EXPECT_EQ(DaemonStatus::decode(bad), std::nullopt) << bad;
  }
}

TEST(DaemonStatus, KeepAwakeCall) {
  const std::regex form(
      R"(call \{"type":"setKeepAwake","reqId":"[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}","enabled":(true|false)\})");
  auto on = keepAwakeCall(true), off = keepAwakeCall(false), again = keepAwakeCall(false);
  EXPECT_TRUE(std::regex_match(on, form)) << on;
  EXPECT_TRUE(std::regex_match(off, form)) << off;
  EXPECT_TRUE(on.ends_with(",\"enabled\":true}"));
  EXPECT_TRUE(off.ends_with(",\"enabled\":false}"));
  // Both calls pass false, so only a fresh reqId can make them differ.
  EXPECT_NE(off, again);
}

TEST(RealServer, StatusUpdateAckAndKeepAwake) {
  zvt::testing::TempHome home;
  auto version = zvt::testing::RunZvt(home, {"version"});
  ASSERT_EQ(version.code, 0);
  std::string v = version.out.substr(4);
  while (!v.empty() && v.back() == '\n') v.pop_back();

  auto p = zvt::testing::StartZvt(home, {"-addr", "127.0.0.1:" + zvt::testing::FreePort(), "-relay-url", "off"});
  ASSERT_TRUE(p);
  const std::string sock = home.state_dir() + "/ctl.sock";
  std::optional<DaemonStatus> st;
  // Polls for about 20 seconds, plus the time of the calls, and stops early once the server is
  // ready or its process has ended.
  for (int i = 0; i < 400 && !(st && st->ready) && !p->try_wait(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    st = fetchStatus(sock);
  }
  ASSERT_TRUE(st && st->ready) << "the server did not get ready";
  EXPECT_EQ(st->pid, p->pid());
  EXPECT_EQ(st->version, v);
  EXPECT_TRUE(st->keepAwake.has_value());
  EXPECT_TRUE(st->updateIdle.has_value());
  EXPECT_GT(st->startedAt, 0);
  EXPECT_FALSE(st->appManaged);
  EXPECT_EQ(CtlClient::request("update-ack", sock, 3), "ok");
  auto reply = CtlClient::request(keepAwakeCall(false), sock, 3);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("[")) << *reply;
  EXPECT_EQ(CtlClient::request("no-such-request", sock, 3), "unknown");
  EXPECT_EQ(DaemonStatus::decode("unknown"), std::nullopt);
  // The server does not stop by itself, so its group and then its own pid are killed, and the wait
  // reaps it.
  p->kill_group(SIGKILL);
  ::kill(p->pid(), SIGKILL);
  (void)p->wait(base::Context::Background());
}

}  // namespace
}  // namespace orvane
