// The server as a user runs it: start, answer on its sockets, stop cleanly on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "zvt/config.hpp"
#include "zvt/ctlsock.hpp"
#include "zvt/daemon.hpp"
#include "zvt/lock.hpp"
#include "testing/testclient/test_client.hpp"
#include "testing/xrecorder/xprocs.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;

struct Server {
  base::Process proc;
  std::string state;
};

// `shell`, when given, runs before the server in the shell that then becomes it.
Server start(const testing::TempHome& home, const std::vector<std::string>& flags, const std::string& shell = "") {
  base::ProcessSpec invocation;
  if (!shell.empty()) invocation.argv = {"/bin/sh", "-c", shell + "; exec \"$0\" \"$@\""};
  invocation.argv.push_back(testing::ZvtBinary());
  invocation.argv.insert(invocation.argv.end(), flags.begin(), flags.end());
  invocation.env = testing::ZvtEnviron(home, {"ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1"});
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Null;
  auto p = base::Process::start(invocation);
  EXPECT_TRUE(p);
  return {std::move(*p), home.state_dir()};
}

bool wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 600; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(DaemonRun, ServesAndStopsCleanly) {
  testing::TempHome home;
  Server s = start(home, {"-addr", "127.0.0.1:0"});
  const std::string ctl = s.state + "/ctl.sock";
  ASSERT_TRUE(wait_for([&] {
    auto [reply, ok] = ctlRequest(ctl, "status");
    return ok && reply.find("\"ready\":true") != std::string::npos;
  }));
  auto [status, ok] = ctlRequest(ctl, "status");
  EXPECT_NE(status.find("\"mode\":\"direct\""), std::string::npos) << status;
  EXPECT_EQ(base::read_file(s.state + "/token")->size(), 32u);
  EXPECT_TRUE(std::filesystem::exists(s.state + "/zvt.pid"));
  EXPECT_TRUE(std::filesystem::exists(s.state + "/daemon.json"));

  // A second server on the same folder stops at the lock.
  auto second = testing::RunZvt(home, {"-addr", "127.0.0.1:0"});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("is already using the configuration directory"), std::string::npos) << second.err;

  s.proc.kill_group(SIGTERM);
  auto st = s.proc.wait(base::Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_FALSE(std::filesystem::exists(ctl));
  EXPECT_FALSE(std::filesystem::exists(s.state + "/zvt.pid"));
  EXPECT_FALSE(std::filesystem::exists(s.state + "/zvt.lock"));
}

TEST(DaemonRun, ShutdownOverTheControlSocket) {
  testing::TempHome home;
  Server s = start(home, {"-addr", "127.0.0.1:0", "-insecure"});
  const std::string ctl = s.state + "/ctl.sock";
  ASSERT_TRUE(wait_for([&] { return ctlRequest(ctl, "ping").second; }));
  EXPECT_EQ(ctlRequest(ctl, "shutdown").first, "ok");
  auto st = s.proc.wait(base::Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_FALSE(std::filesystem::exists(s.state + "/token"));  // insecure: no key
}

// "ready" means a client is not refused: here the start is held up after the status filler
// by an X server that takes connections and never answers (stopped).
TEST(DaemonRun, ReadyOnlyOnceTheListenerAccepts) {
  if (!base::look_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  testing::Xvfb x({}, "320x240x24");
  ASSERT_FALSE(x.display().empty());
  ASSERT_EQ(::kill(x.pid(), SIGSTOP), 0);
  testing::TempHome home;
  const std::string port = testing::FreePort();
  base::ProcessSpec invocation;
  invocation.argv = {testing::ZvtBinary(), "-addr", "127.0.0.1:" + port, "-relay-url", "off"};
  base::Environ env = testing::ZvtEnviron(home, {"ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1"});
  env.set("DISPLAY", x.display());
  env.unset("WAYLAND_DISPLAY");
  invocation.env = std::move(env);
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Null;
  invocation.new_process_group = true;
  auto p = base::Process::start(invocation);
  ASSERT_TRUE(p);
  const std::string ctl = home.state_dir() + "/ctl.sock";
  const bool ready = wait_for([&] {
    auto [reply, ok] = ctlRequest(ctl, "status");
    return ok && reply.find("\"ready\":true") != std::string::npos;
  });
  bool accepted = false;
  if (ready) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
  }
  ::kill(x.pid(), SIGCONT);
  p->kill_group(SIGTERM);
  auto [waitCtx, stopWait] = base::Context::Background().with_timeout(30s);
  if (!p->wait(waitCtx)) {
    p->kill_group(SIGKILL);
    (void)p->wait(base::Context::Background());
  }
  stopWait();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(accepted) << "the port refused a connection after ready";
}

// A phone's road: sealed WebSocket, the pairing key, a request and its answer.
TEST(DaemonRun, SealedClientGetsAnswers) {
  testing::TempHome home;
  const std::string port = testing::FreePort();
  Server s = start(home, {"-addr", "127.0.0.1:" + port});
  const std::string ctl = s.state + "/ctl.sock";
  ASSERT_TRUE(wait_for([&] {
    auto [reply, ok] = ctlRequest(ctl, "status");
    return ok && reply.find("\"ready\":true") != std::string::npos;
  }));
  auto [ctx, cancel] = base::Context::Background().with_timeout(20s);
  testing::TestClientOptions opts;
  opts.key = *base::read_file(s.state + "/token");
  auto c = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + port, opts);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Send(ctx, R"({"type":"ping","reqId":"a"})"));
  bool pong = false;
  for (int i = 0; i < 10 && !pong; ++i) {
    auto f = (*c)->ReadFrame(ctx);
    ASSERT_TRUE(f) << f.error().message();
    pong = *f == R"({"type":"pong"})";
  }
  EXPECT_TRUE(pong);
  auto [status, ok] = ctlRequest(ctl, "status");
  EXPECT_NE(status.find("\"clients\":1"), std::string::npos) << status;

  // A wrong key never gets a session.
  opts.key = std::string(32, 'x');
  EXPECT_FALSE(testing::TestClient::Dial(ctx, "127.0.0.1:" + port, opts));
  s.proc.kill_group(SIGTERM);
  EXPECT_EQ(s.proc.wait(base::Context::Background())->code, 0);
}

mode_t modeOf(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A state folder from an older install or a backup: open to other users, its pairing key
// readable by them, temporary files of writes cut short by a crash. A start tightens it and
// clears them, and raises the open-file limit as far as it goes.
TEST(DaemonRun, StartTidiesTheStateFolderAndRaisesTheFileLimit) {
  testing::TempHome home;
  const std::string dir = home.state_dir();
  ASSERT_TRUE(base::make_dirs(dir, 0755));
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string key = "Zq3v9xL0pR7sT2wY5aC8eG1iK4mO6uB-";
  ASSERT_TRUE(base::write_file_atomic(dir + "/token", key, 0644));
  ASSERT_TRUE(base::write_file_atomic(dir + "/roomid", "r00m", 0640));
  ASSERT_TRUE(base::write_file_atomic(dir + "/windows.json", "{}", 0644));
  ASSERT_TRUE(base::make_dirs(dir + "/chatlogs", 0755));
  ASSERT_EQ(::chmod((dir + "/chatlogs").c_str(), 0755), 0);
  for (const char* t : {".windows.json.tmp-a1B2c3", ".config.json.tmp-ZZZZZZ"}) {
    ASSERT_TRUE(base::write_file_atomic(dir + "/" + t, "{", 0600));
  }
  ASSERT_TRUE(base::write_file_atomic(dir + "/notes.tmp-a1B2c3", "mine", 0600));  // not of our naming

  Server s = start(home, {"-addr", "127.0.0.1:0"}, "ulimit -S -n 256");
  ASSERT_TRUE(wait_for([&] {
    auto [reply, ok] = ctlRequest(dir + "/ctl.sock", "status");
    return ok && reply.find("\"ready\":true") != std::string::npos;
  }));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/token"), 0600u);
  EXPECT_EQ(modeOf(dir + "/roomid"), 0600u);
  EXPECT_EQ(*base::read_file(dir + "/token"), key) << "the key itself is kept";
  EXPECT_EQ(modeOf(dir + "/chatlogs"), 0700u);
  EXPECT_EQ(modeOf(dir + "/transcripts"), 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/.windows.json.tmp-a1B2c3"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/.config.json.tmp-ZZZZZZ"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/notes.tmp-a1B2c3"));

  auto limits = base::read_file("/proc/" + std::to_string(s.proc.pid()) + "/limits");
  ASSERT_TRUE(limits);
  auto line = limits->substr(limits->find("Max open files"));
  line = line.substr(0, line.find('\n'));
  std::istringstream words(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  words >> soft >> hard;
  EXPECT_EQ(soft, hard) << line;
  EXPECT_NE(soft, "256");
  s.proc.kill_group(SIGTERM);
  EXPECT_EQ(s.proc.wait(base::Context::Background())->code, 0);
}

TEST(DaemonRun, UnknownModeFails) {
  testing::TempHome home;
  auto r = testing::RunZvt(home, {"-addr", "127.0.0.1:0", "-mode", "sideways"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("fatal: unknown mode \"sideways\" (want direct|relay|both)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zvt::cli
