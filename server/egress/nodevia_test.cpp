#include "server/egress/nodevia.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "server/egress/test_proxies.hpp"
#include "testing/run/log_capture.hpp"

namespace zvt::egress {
namespace {

using namespace std::chrono_literals;

// The server log, captured into a file for the length of a test.
using zvt::testing::LogCapture;
using egress::testing::nodeLines;

viaIface iface(std::string name, std::vector<std::string> ips, bool up = true, bool ptp = false, bool lo = false) {
  return viaIface{std::move(name), up, lo, ptp, std::move(ips)};
}

// A machine with a VPN: the route to every server runs through utun4 unless told otherwise.
struct FakeNet {
  std::vector<viaIface> ifs{iface("lo0", {"127.0.0.1"}, true, false, true), iface("en0", {"192.168.1.20"}),
                            iface("utun4", {"10.8.0.2"}, true, true)};
  std::string route_src = "10.8.0.2";
  std::map<std::string, std::pair<std::chrono::milliseconds, bool>> probe;  // local ip -> delay, result
  std::map<std::string, std::string> dns;
  std::atomic<int> probes{0}, lists{0};
  std::mutex mu;

  viaHooks hooks() {
    viaHooks h;
    h.systemInterfaces = [this] {
      ++lists;
      std::lock_guard lk(mu);
      return ifs;
    };
    h.routeSource = [this](const std::string&, int) -> std::optional<std::string> {
      std::lock_guard lk(mu);
      if (route_src.empty()) return std::nullopt;
      return route_src;
    };
    h.probeFrom = [this](const base::Context& ctx, const std::string& local, const std::string&, int) {
      ++probes;
      std::pair<std::chrono::milliseconds, bool> p{0ms, true};
      {
        std::lock_guard lk(mu);
        if (auto it = probe.find(local); it != probe.end()) p = it->second;
      }
      if (!ctx.sleep_for(p.first)) return false;
      return p.second;
    };
    h.resolveIPv4 = [this](const base::Context&, const std::string& host) -> std::optional<std::string> {
      std::lock_guard lk(mu);
      if (auto it = dns.find(host); it != dns.end()) return it->second;
      return std::nullopt;
    };
    return h;
  }
};

class Via : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = viaHooksNow();
    setViaHooks(net_.hooks());
  }
  void TearDown() override { setViaHooks(saved_); }

  viaOptions opts() {
    viaOptions o;
    o.enabled = true;
    o.now = [this] { return now_.load(); };
    return o;
  }
  void advance(Clock::duration d) { now_.store(now_.load() + d); }

  FakeNet net_;
  viaHooks saved_;
  std::atomic<Clock::time_point> now_{Clock::time_point{} + std::chrono::hours(1)};
  Node node_{.Proto = "trojan", .Server = "203.0.113.7", .Port = 443, .Pass = "x", .Net = "tcp", .Security = "tls"};
};

TEST_F(Via, OffOutsideMacOSDecidesNothing) {
  viaCache c;  // the platform's own setting
#if !defined(__APPLE__)
  LogCapture log;
  nodeVia v = c.get(base::Context::Background(), "abcdef0123456789abcdef01", node_);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(c.sizeForTest(), 0u);
  EXPECT_EQ(net_.lists.load(), 0);
  EXPECT_EQ(net_.probes.load(), 0);
  EXPECT_TRUE(nodeLines(log.text()).empty());
#endif
}

TEST_F(Via, DecideTable) {
  struct Case {
    const char* name;
    std::string server;
    std::vector<viaIface> ifs;
    std::string route_src;
    nodeVia want;
    int probes;
  };
  auto base_ifs = net_.ifs;
  const Case cases[] = {
      {"ipv6 literal", "2001:db8::1", base_ifs, "10.8.0.2", {}, 0},
      {"name without IPv4", "v6only.test", base_ifs, "10.8.0.2", {}, 0},
      {"name resolved, through the tunnel", "node.test", base_ifs, "10.8.0.2",
       {.Bind = "192.168.1.20", .Tunnel = true, .bindIf = "en0", .tunIf = "utun4"}, 1},
      {"routed through en0", "203.0.113.7", base_ifs, "192.168.1.20", {}, 0},
      {"route source owned by no interface", "203.0.113.7", base_ifs, "172.16.0.9", {}, 0},
      {"through utun4, en0 reaches it", "203.0.113.7", base_ifs, "10.8.0.2",
       {.Bind = "192.168.1.20", .Tunnel = true, .bindIf = "en0", .tunIf = "utun4"}, 1},
      {"ipv4-mapped server", "::ffff:203.0.113.7", base_ifs, "10.8.0.2",
       {.Bind = "192.168.1.20", .Tunnel = true, .bindIf = "en0", .tunIf = "utun4"}, 1},
      {"point-to-point whatever its name", "203.0.113.7",
       {iface("en0", {"192.168.1.20"}), iface("corp7", {"10.9.0.2"}, true, true)}, "10.9.0.2",
       {.Bind = "192.168.1.20", .Tunnel = true, .bindIf = "en0", .tunIf = "corp7"}, 1},
      {"wg0 by name", "203.0.113.7", {iface("en0", {"192.168.1.20"}), iface("wg0", {"10.7.0.2"})}, "10.7.0.2",
       {.Bind = "192.168.1.20", .Tunnel = true, .bindIf = "en0", .tunIf = "wg0"}, 1},
      {"tailscale0 by name", "203.0.113.7", {iface("en0", {"192.168.1.20"}), iface("tailscale0", {"100.64.0.2"})},
       "100.64.0.2", {.Bind = "192.168.1.20", .Tunnel = true, .bindIf = "en0", .tunIf = "tailscale0"}, 1},
      {"reserved range behind a tunnel: no probe", "198.18.0.9", base_ifs, "10.8.0.2",
       {.Tunnel = true, .tunIf = "utun4"}, 0},
      {"no physical candidate", "203.0.113.7",
       {iface("en0", {"169.254.3.3"}), iface("utun4", {"10.8.0.2"}, true, true)}, "10.8.0.2",
       {.Tunnel = true, .tunIf = "utun4"}, 0},
  };
  net_.dns["node.test"] = "203.0.113.7";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net_.route_src = c.route_src;
    net_.probes = 0;
    Node n = node_;
    n.Server = c.server;
    nodeVia v = decideVia(base::Context::Background(), c.ifs, n);
    EXPECT_EQ(v.Bind, c.want.Bind);
    EXPECT_EQ(v.Tunnel, c.want.Tunnel);
    EXPECT_EQ(v.bindIf, c.want.bindIf);
    EXPECT_EQ(v.tunIf, c.want.tunIf);
    EXPECT_EQ(net_.probes.load(), c.probes);
  }
}

TEST_F(Via, MostPreferredReachingCandidateWins) {
  std::vector<viaIface> ifs{iface("bridge0", {"192.168.64.1"}), iface("en0", {"192.168.1.20"}),
                            iface("en5", {"10.0.0.5"}), iface("utun4", {"10.8.0.2"}, true, true)};
  struct Case {
    const char* name;
    std::map<std::string, std::pair<std::chrono::milliseconds, bool>> probe;
    std::string want_if;
  };
  const Case cases[] = {
      {"en0 fails late, en5 answers first", {{"192.168.1.20", {300ms, false}}, {"10.0.0.5", {0ms, true}},
                                             {"192.168.64.1", {0ms, true}}}, "en5"},
      {"en0 slow but good beats quick en5", {{"192.168.1.20", {200ms, true}}, {"10.0.0.5", {0ms, true}},
                                             {"192.168.64.1", {0ms, true}}}, "en0"},
      {"both en fail: bridge0", {{"192.168.1.20", {0ms, false}}, {"10.0.0.5", {50ms, false}},
                                 {"192.168.64.1", {0ms, true}}}, "bridge0"},
      {"all fail", {{"192.168.1.20", {0ms, false}}, {"10.0.0.5", {0ms, false}}, {"192.168.64.1", {0ms, false}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(net_.mu);
      net_.probe = c.probe;
    }
    nodeVia v = decideVia(base::Context::Background(), ifs, node_);
    EXPECT_TRUE(v.Tunnel);
    EXPECT_EQ(v.bindIf, c.want_if);
  }
}

TEST_F(Via, ProbesEndAtTheSharedLimit) {
  {
    std::lock_guard lk(net_.mu);
    net_.probe["192.168.1.20"] = {10s, true};
  }
  viaOptions o;
  o.probe_limit = 100ms;
  nodeVia v = decideVia(base::Context::Background(), net_.ifs, node_, o);
  EXPECT_TRUE(v.Tunnel);  // the probe that ran out counts as failed
  EXPECT_EQ(v.Bind, "");
}

TEST(ViaCandidates, OnlyUsablePhysicalAddressesEnFirst) {
  std::vector<viaIface> ifs{
      iface("lo0", {"127.0.0.1"}, true, false, true),
      iface("bridge0", {"192.168.64.1"}),
      iface("en1", {"169.254.9.9", "10.1.1.1", "198.18.0.4", "127.0.0.2", "0.0.0.0"}),
      iface("utun2", {"10.8.0.2"}),
      iface("ppp0", {"10.9.0.2"}),
      iface("vpn9", {"10.10.0.2"}, true, true),
      iface("en7", {"10.2.2.2"}, false),
      iface("en0", {"192.168.1.20"}),
  };
  auto c = physicalCandidates(ifs);
  std::vector<std::string> got;
  for (auto& x : c) got.push_back(x.name + "/" + x.ip);
  EXPECT_EQ(got, (std::vector<std::string>{"en1/10.1.1.1", "en0/192.168.1.20", "bridge0/192.168.64.1"}));
  EXPECT_EQ(ownerOf(ifs, "10.9.0.2")->Name, "ppp0");
  EXPECT_EQ(ownerOf(ifs, ""), nullptr);
  EXPECT_EQ(ownerOf(ifs, "8.8.8.8"), nullptr);
}

TEST(ViaSig, FollowsInterfacesNotTheirOrder) {
  std::vector<viaIface> a{iface("en0", {"192.168.1.20", "10.0.0.1"}), iface("utun4", {"10.8.0.2"}, true, true),
                          iface("en9", {}), iface("lo0", {"127.0.0.1"}, true, false, true)};
  std::vector<viaIface> reordered{a[3], a[1], iface("en0", {"10.0.0.1", "192.168.1.20"}), a[2]};
  std::string s = netSig(a);
  EXPECT_EQ(s.size(), 16u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(netSig(reordered), s);
  auto down = a;
  down[1].Up = false;
  auto moved = a;
  moved[0].IPv4[1] = "10.0.0.2";
  auto noaddr_up = a;
  noaddr_up[2].Up = true;  // up without an address counts for nothing
  EXPECT_NE(netSig(down), s);
  EXPECT_NE(netSig(moved), s);
  EXPECT_EQ(netSig(noaddr_up), s);
}

TEST_F(Via, CacheLifetimesSignatureAndLogLines) {
  LogCapture log;
  viaCache c(opts());
  const std::string key = "0123456789abcdef01234567";
  auto ctx = base::Context::Background();

  nodeVia v = c.get(ctx, key, node_);
  EXPECT_EQ(v.Bind, "192.168.1.20");
  EXPECT_EQ(net_.probes.load(), 1);
  advance(9min);
  c.get(ctx, key, node_);  // fresh snapshot, same signature: no new decision
  EXPECT_EQ(net_.probes.load(), 1);
  ASSERT_EQ(nodeLines(log.text()).size(), 1u);
  EXPECT_EQ(nodeLines(log.text())[0],
            "nodes: node 012345 goes out through en0 \u2014 the system route to it is the VPN tunnel utun4, and en0 "
            "reaches it directly");
  advance(2min);  // past 10 minutes: decided again, same answer, no line
  c.get(ctx, key, node_);
  EXPECT_EQ(net_.probes.load(), 2);
  EXPECT_EQ(nodeLines(log.text()).size(), 1u);

  // The VPN goes away: within the snapshot's 2 s the old answer stands, then a new decision.
  {
    std::lock_guard lk(net_.mu);
    net_.ifs.pop_back();
    net_.route_src = "192.168.1.20";
  }
  advance(1s);
  EXPECT_EQ(c.get(ctx, key, node_).Bind, "192.168.1.20");
  advance(2s);
  EXPECT_TRUE(c.get(ctx, key, node_).empty());
  ASSERT_EQ(nodeLines(log.text()).size(), 2u);
  EXPECT_EQ(nodeLines(log.text())[1], "nodes: node 012345 is back on the system route (no VPN tunnel in the way)");

  // The empty decision lasts 60 s and is taken again quietly.
  int lists = net_.lists.load();
  advance(59s);
  c.get(ctx, key, node_);
  advance(2s);
  c.get(ctx, key, node_);
  EXPECT_GT(net_.lists.load(), lists);
  EXPECT_EQ(nodeLines(log.text()).size(), 2u);

  // A first empty decision writes nothing.
  c.get(ctx, "ffffff0000000000000000aa", node_);
  EXPECT_EQ(nodeLines(log.text()).size(), 2u);
}

TEST_F(Via, TunnelWithoutBypassLastsThirtySeconds) {
  LogCapture log;
  {
    std::lock_guard lk(net_.mu);
    net_.probe["192.168.1.20"] = {0ms, false};
  }
  viaCache c(opts());
  auto ctx = base::Context::Background();
  nodeVia v = c.get(ctx, "abc", node_);
  EXPECT_TRUE(v.Tunnel);
  EXPECT_EQ(v.Bind, "");
  advance(29s);
  c.get(ctx, "abc", node_);
  EXPECT_EQ(net_.probes.load(), 1);
  advance(2s);
  c.get(ctx, "abc", node_);
  EXPECT_EQ(net_.probes.load(), 2);
  ASSERT_EQ(nodeLines(log.text()).size(), 1u);  // the short key is shown whole
  EXPECT_EQ(nodeLines(log.text())[0],
            "nodes: node abc is reached through the VPN tunnel utun4 (no way around it found) \u2014 if it fails, the "
            "VPN may be the cause");
}

TEST_F(Via, ResetAt512AndCancelledDecisionsAreNotKept) {
  viaCache c(opts());
  auto ctx = base::Context::Background();
  {
    std::lock_guard lk(net_.mu);
    net_.route_src = "192.168.1.20";  // quick empty decisions
  }
  for (int i = 0; i < 512; ++i) c.get(ctx, "k" + std::to_string(i), node_);
  EXPECT_EQ(c.sizeForTest(), 512u);
  c.get(ctx, "k0", node_);  // known keys do not reset the map
  EXPECT_EQ(c.sizeForTest(), 512u);
  c.get(ctx, "new", node_);
  EXPECT_EQ(c.sizeForTest(), 1u);

  {
    std::lock_guard lk(net_.mu);
    net_.route_src = "10.8.0.2";
    net_.probe["192.168.1.20"] = {10s, true};
  }
  auto [cctx, cancel] = ctx.with_cancel();
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  nodeVia v = c.get(cctx, "cut", node_);
  t.join();
  EXPECT_TRUE(v.Tunnel);
  EXPECT_EQ(v.Bind, "");
  {
    std::lock_guard lk(net_.mu);
    net_.probe["192.168.1.20"] = {0ms, true};
  }
  int before = net_.probes.load();
  EXPECT_EQ(c.get(ctx, "cut", node_).Bind, "192.168.1.20");  // decided again: nothing was kept
  EXPECT_EQ(net_.probes.load(), before + 1);
}

TEST(ViaSystem, LoopbackAnswersOfTheRealHooks) {
  viaHooks h = defaultViaHooks();
  auto ifs = h.systemInterfaces();
  const viaIface* lo = ownerOf(ifs, "127.0.0.1");
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->Loopback);
  EXPECT_TRUE(lo->Up);
  EXPECT_EQ(h.routeSource("127.0.0.1", 9), "127.0.0.1");
  EXPECT_EQ(h.routeSource("::1", 9), std::nullopt);  // IPv4 only

  auto ctx = base::Context::Background();
  int port = 0;
  int fd = testing::listen_loopback(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(h.probeFrom(ctx, "127.0.0.1", "127.0.0.1", port));
  ::close(fd);
  EXPECT_FALSE(h.probeFrom(ctx, "127.0.0.1", "127.0.0.1", port));
  EXPECT_EQ(h.resolveIPv4(ctx, "localhost"), "127.0.0.1");
}

}  // namespace
}  // namespace zvt::egress
