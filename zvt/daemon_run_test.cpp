// The server as a user runs it: start, answer on its sockets, stop cleanly on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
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

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;

struct Server {
  base::Process proc;
  std::string state;
};

Server start(const testing::TempHome& home, const std::vector<std::string>& flags) {
  base::ProcessSpec invocation;
  invocation.argv = {testing::ZvtBinary()};
  invocation.argv.insert(invocation.argv.end(), flags.begin(), flags.end());
  base::Environ env;
  const base::Environ parent = base::Environ::current();
  for (const auto& [k, v] : parent.entries()) {
    if (k.rfind("KG_", 0) != 0 && k.rfind("ZVT_", 0) != 0 && k.rfind("ORVANE_", 0) != 0) env.set(k, v);
  }
  env.set("HOME", home.path());
  env.set("ZVT_PUBLIC_IP_URLS", "http://127.0.0.1:1");
  invocation.env = env;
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

TEST(DaemonRun, UnknownModeFails) {
  testing::TempHome home;
  auto r = testing::RunZvt(home, {"-addr", "127.0.0.1:0", "-mode", "sideways"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("fatal: unknown mode \"sideways\" (want direct|relay|both)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zvt::cli
