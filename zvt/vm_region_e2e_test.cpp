// The VM region through the built server, and the guest's forwarder mode of the built program.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "server/egress/test_proxies.hpp"
#include "server/vm/manager.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::e2e {
namespace {

namespace fs = std::filesystem;

TEST(VMEgressForwarder, BadFlagsExitWith2) {
  testing::TempHome home;
  for (auto args : {std::vector<std::string>{"vm-egress", "-x"}, {"vm-egress", "-vsock-port", "0"},
                    {"vm-egress", "-listen"}, {"vm-egress", "-listen", "nowhere"}}) {
    auto r = testing::RunZvt(home, args);
    EXPECT_EQ(r.code, 2) << args.back() << r.err;
  }
}

// Each connection reaches the agent's port unchanged, and an end of stream is passed on.
TEST(VMEgressForwarder, CarriesBytesAndEndsOfStreamToTheAgentPort) {
  std::atomic<int> served{0};
  egress::testing::LoopServer agent([&](int fd) {
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    if (!got.empty()) served++;  // the readiness probe sends nothing
    const std::string back = "got:" + got;
    (void)!::write(fd, back.data(), back.size());
  });
  testing::TempHome home;
  const int listen = egress::testing::free_port();
  auto p = base::Process::start([&] {
    base::ProcessSpec invocation;
    invocation.argv = {testing::ZvtBinary(), "vm-egress", "-listen", "127.0.0.1:" + std::to_string(listen), "-vsock-port",
                 std::to_string(agent.port())};
    invocation.env = testing::ZvtEnviron(home);
    invocation.out = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    return invocation;
  }());
  ASSERT_TRUE(p);
  struct Kill {
    base::Process& p;
    ~Kill() { p.kill_group(SIGKILL); }
  } kill{*p};
  for (int i = 0; i < 200 && !egress::testing::port_open(listen); ++i) std::this_thread::sleep_for(25ms);
  for (int round = 0; round < 2; ++round) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(listen));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string msg = std::string("CONNECT x:1 HTTP/1.1\r\n\r\n") + '\0' + "\xff";
    ASSERT_EQ(::write(fd, msg.data(), msg.size()), ssize_t(msg.size()));
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    ::close(fd);
    EXPECT_EQ(got, "got:" + msg);
  }
  EXPECT_EQ(served.load(), 2);
}

TEST(VMRegionE2E, TheRegionIsCheckedAndStoredThroughTheServer) {
  testing::TempHome home;
  const std::string vmDir = home.state_dir() + "/vm";
  fs::create_directories(vmDir);
  vm::Meta m;
  m.image = "Test guest";
  m.arch = "amd64";
  m.spec = {1, 512, 1};
  ASSERT_TRUE(vm::saveMeta(vmDir + "/vm.json", m));
  ASSERT_TRUE(base::write_file_atomic(home.path() + "/guest-zvt", "guest server", 0600));
  ASSERT_TRUE(base::write_file_atomic(home.path() + "/helper", "#!/bin/sh\n", 0700));
  Server s(home, "", {"ORVANE_VM_HELPER=" + home.path() + "/helper", "ORVANE_VM_GUEST_ZVT=" + home.path() + "/guest-zvt"});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  auto region = [&](const std::string& id, json::object r) {
    EXPECT_TRUE(c.send({{"type", "vmRegion"}, {"reqId", id}, {"vm", json::object{{"region", std::move(r)}}}}));
    auto got = c.reply(id);
    return got ? *got : json::object{};
  };
  auto ok = region("r1", {{"country", " jp "}});
  ASSERT_EQ(str(ok, "type"), "vmState") << json::serialize(ok);
  const auto& st = ok.at("vm").as_object();
  EXPECT_EQ(json::serialize(st.at("region")), R"({"country":"JP","timezone":"Asia/Tokyo"})");
  EXPECT_EQ(st.at("countries").as_array().size(), 32u);
  auto rec = vm::loadMeta(vmDir + "/vm.json");
  ASSERT_TRUE(rec && rec->region);
  EXPECT_EQ(rec->region->timezone, "Asia/Tokyo");

  auto bad = region("r2", {{"country", "US"}, {"timezone", "america/chicago"}});
  EXPECT_EQ(str(bad, "type"), "error");
  EXPECT_EQ(str(bad, "message"), "时区要从这个国家的清单里选");
  // The route is looked up in the proxy book: an id it lacks is refused, one it has is stored.
  auto proxy = region("r3", {{"country", "US"}, {"route", json::object{{"mode", "proxy"}, {"proxyId", "p1"}}}});
  EXPECT_EQ(str(proxy, "message"), "这个代理已经不在了,刷新一下再选") << json::serialize(proxy);
  ASSERT_TRUE(c.send({{"type", "saveProxyEntry"},
                      {"reqId", "px"},
                      {"proxyEntry", json::object{{"name", "Home"}, {"scheme", "http"}, {"host", "127.0.0.1"}, {"port", 3128}}}}));
  auto saved = c.reply("px");
  ASSERT_TRUE(saved);
  std::string pid;
  if (auto* t = saved->if_contains("proxyRoutes"); t && t->is_object())
    if (auto* ps = t->as_object().if_contains("proxies"); ps && ps->is_array() && !ps->as_array().empty())
      pid = str(ps->as_array().back().as_object(), "id");
  ASSERT_FALSE(pid.empty()) << json::serialize(*saved);
  auto routed = region("r5", {{"country", "US"}, {"route", json::object{{"mode", "proxy"}, {"proxyId", pid}}}});
  ASSERT_EQ(str(routed, "type"), "vmState") << json::serialize(routed);
  rec = vm::loadMeta(vmDir + "/vm.json");
  ASSERT_TRUE(rec && rec->region && rec->region->route);
  EXPECT_EQ(rec->region->route->proxyId, pid);
  ASSERT_TRUE(c.send({{"type", "vmRegion"}, {"reqId", "r4"}}));
  auto missing = c.reply("r4");
  ASSERT_TRUE(missing);
  EXPECT_EQ(str(*missing, "message"), "missing region");
  EXPECT_TRUE(s.stop());
}

}  // namespace
}  // namespace zvt::e2e
