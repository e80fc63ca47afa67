// The built-in virtual machine through the built server: only the computer's own page manages
// it, no helper means no machine, and a hand-made machine that wants to run is started by the
// server alone (with the helper's pretend machine), watched and stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "server/vm/manager.hpp"
#include "server/vm/provision.hpp"
#include "testing/httpfake/http_fake.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::e2e {
namespace {

namespace fs = std::filesystem;

bool hasFeature(const json::object& deviceInfo, const std::string& word) {
  auto* f = deviceInfo.if_contains("features");
  if (f == nullptr || !f->is_array()) return false;
  for (const auto& w : f->as_array())
    if (w.is_string() && w.as_string() == word) return true;
  return false;
}

const json::object& vmOf(const json::object& f) {
  static const json::object none;
  auto* v = f.if_contains("vm");
  return v != nullptr && v->is_object() ? v->as_object() : none;
}

bool isReady(const json::object& o) {
  return str(o, "type") == "vmState" && str(vmOf(o), "phase") == "running" && flag(vmOf(o), "ready");
}

TEST(VMServerE2E, WithoutAHelperThereIsNoMachineAndOnlyTheLocalPageMayAsk) {
  testing::TempHome home;
  Server s(home, "", {"ORVANE_VM_HELPER=" + home.path() + "/no-such-helper"});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  auto info = c.type("deviceInfo");
  ASSERT_TRUE(info);
  EXPECT_FALSE(hasFeature(*info, "vm")) << json::serialize(*info);

  ASSERT_TRUE(c.send({{"type", "vmGet"}, {"reqId", "g1"}}));
  auto got = c.reply("g1");
  ASSERT_TRUE(got);
  EXPECT_EQ(str(*got, "type"), "vmState");
  EXPECT_EQ(json::serialize(vmOf(*got)), R"({"supported":false,"phase":"none"})");
  for (const char* t : {"vmStart", "vmStop", "vmRestart"}) {
    ASSERT_TRUE(c.send({{"type", t}, {"reqId", t}}));
    auto r = c.reply(t);
    ASSERT_TRUE(r);
    EXPECT_EQ(str(*r, "type"), "error") << t;
    EXPECT_EQ(str(*r, "message"), "这台电脑上用不了内置虚拟机") << t;
  }

  // A client that came through the public tunnel is not the computer's own page.
  testing::TestClientOptions opts;
  opts.key = base::read_file(home.state_dir() + "/token").value_or("");
  opts.dial.headers = {{"X-Zvt-Tunnel", "1"}};
  auto remote = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + s.port(), opts);
  ASSERT_TRUE(remote) << remote.error().message();
  ASSERT_TRUE((*remote)->Send(ctx, R"({"type":"vmGet","reqId":"r1"})"));
  auto refused = nextFrame(**remote, ctx, [](const json::object& o) { return str(o, "reqId") == "r1"; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(str(*refused, "type"), "error");
  EXPECT_EQ(str(*refused, "message"), "内置虚拟机只能在这台电脑上打开 Orvane 来管理");
  EXPECT_TRUE(s.stop());
}

TEST(VMServerE2E, AMachineThatWantsToRunIsStartedByTheServerAndWatchedByItsClients) {
  testing::TempHome home;
  const std::string vmDir = home.state_dir() + "/vm";
  fs::create_directories(vmDir);
  // The stand-in for the guest server, which the pretend machine forwards guest port 7280 to.
  std::atomic<bool> answering{true};
  testing::HttpFake guest([&](const testing::HttpRequest& r) {
    if (!answering || r.target != "/zvt-ping") return testing::HttpResponse{503, "no"};
    return testing::HttpResponse{200, R"({"quorrel":true,"id":"guest"})", "application/json"};
  });
  ASSERT_TRUE(base::write_file_atomic(vmDir + "/fake-guest.json",
                                      R"({"services":{"7280":)" + std::to_string(guest.port()) + "}}", 0600));
  ASSERT_TRUE(base::write_file_atomic(vmDir + "/disk.raw", std::string(4096, '\0'), 0600));
  vm::Meta m;
  m.image = "Test guest";
  m.arch = "amd64";
  m.spec = {1, 512, 1};
  m.mac = "52:54:00:00:00:01";
  m.wantRunning = true;
  ASSERT_TRUE(vm::saveMeta(vmDir + "/vm.json", m));
  ASSERT_TRUE(base::write_file_atomic(home.path() + "/guest-zvt", "guest server", 0600));
  const std::vector<std::string> env = {"ORVANE_VM_HELPER=" ORVANE_VM_FAKE, "ORVANE_VM_GUEST_ZVT=" + home.path() + "/guest-zvt"};

  // The helper outlives the server by design; a failed test must not leave it running.
  struct Reaper {
    std::string dir;
    ~Reaper() {
      if (auto s = vm::readStatus(dir + "/status.json"); s && vm::isHelperProcess(pid_t(s->pid), dir + "/run.json"))
        ::kill(pid_t(s->pid), SIGKILL);
    }
  } reaper{vmDir};
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  {
    Server s(home, "", env);
    ASSERT_TRUE(s.start()) << s.log();
    Client c(s, ctx);
    ASSERT_TRUE(c.c);
    auto info = c.type("deviceInfo");
    ASSERT_TRUE(info);
    EXPECT_TRUE(hasFeature(*info, "vm"));
    // Started by the server alone; this client watches from its first request on. The reply
    // and the pushes are sent by different tasks, so a push of the ready machine may come
    // before the reply, and the reply itself may already be ready.
    size_t mark = c.seen.size();
    ASSERT_TRUE(c.send({{"type", "vmGet"}, {"reqId", "g1"}}));
    auto asked = c.reply("g1");
    ASSERT_TRUE(asked);
    auto running = c.since(mark, isReady);
    ASSERT_TRUE(running) << s.log();
    if (!flag(vmOf(*asked), "ready")) {
      EXPECT_FALSE(running->contains("reqId")) << "a change is pushed";
    }
    ASSERT_TRUE(c.send({{"type", "vmGet"}, {"reqId", "g2"}}));
    auto got = c.reply("g2");
    ASSERT_TRUE(got);
    const auto& st = vmOf(*got);
    auto stored = vm::loadMeta(vmDir + "/vm.json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(str(st, "addr"), "127.0.0.1:" + std::to_string(stored->port));
    EXPECT_EQ(str(st, "key"), *vm::readToken(vmDir + "/share"));
    EXPECT_EQ(s.log().find(str(st, "key")), std::string::npos) << "the key is never logged";
    // The server ends; the machine runs on.
    EXPECT_TRUE(s.stop());
  }
  auto pid = vm::readStatus(vmDir + "/status.json");
  ASSERT_TRUE(pid);
  EXPECT_EQ(pid->state, "running");
  EXPECT_TRUE(vm::isHelperProcess(pid_t(pid->pid), vmDir + "/run.json"));
  {
    // The next server adopts the same helper, and a stop ends it for good.
    Server s(home, "", env);
    ASSERT_TRUE(s.start()) << s.log();
    Client c(s, ctx);
    size_t mark = c.seen.size();
    ASSERT_TRUE(c.send({{"type", "vmGet"}, {"reqId", "g1"}}));
    auto first = c.reply("g1");
    ASSERT_TRUE(first);
    const std::string phase = str(vmOf(*first), "phase");
    EXPECT_TRUE(phase == "starting" || phase == "running") << phase;
    ASSERT_TRUE(c.since(mark, isReady));
    EXPECT_EQ(vm::readStatus(vmDir + "/status.json")->pid, pid->pid);
    mark = c.seen.size();
    ASSERT_TRUE(c.send({{"type", "vmStop"}, {"reqId", "x1"}}));
    auto stopping = c.reply("x1");
    ASSERT_TRUE(stopping);
    EXPECT_EQ(str(vmOf(*stopping), "phase"), "stopping");
    ASSERT_TRUE(c.since(mark, [](const json::object& o) { return str(o, "type") == "vmState" && str(vmOf(o), "phase") == "stopped"; }));
    ASSERT_TRUE(c.send({{"type", "vmStop"}, {"reqId", "x2"}}));
    auto again = c.reply("x2");
    ASSERT_TRUE(again);
    EXPECT_EQ(str(*again, "message"), "虚拟机没有开着");
    EXPECT_FALSE(vm::loadMeta(vmDir + "/vm.json")->wantRunning);
    EXPECT_TRUE(s.stop());
  }
}

}  // namespace
}  // namespace zvt::e2e
