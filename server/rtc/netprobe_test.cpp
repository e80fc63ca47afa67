#include "server/rtc/netprobe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace zvt::rtc {
namespace {

using namespace std::chrono_literals;

TEST(NetProbe, FindsTheDefaultAndPhysicalInterfaces) {
  struct Case {
    const char* what;
    std::string def;
    std::vector<ifaceAddr> ifaces;
    bool tunnel;
    std::string physIface;
  };
  std::vector<Case> cases = {
      {"plain LAN", "192.168.1.20", {{"lo", true, true, "127.0.0.1"}, {"en0", true, false, "192.168.1.20"}}, false, "en0"},
      {"utun default, whatever its address",
       "10.8.0.2",
       {{"en0", true, false, "192.168.1.20"}, {"utun3", true, false, "10.8.0.2"}},
       true,
       "en0"},
      {"fake-range address on an ordinary name", "198.19.0.1", {{"eth1", true, false, "198.19.0.1"}}, true, ""},
      {"tunnel with only link-local and public elsewhere",
       "10.0.0.2",
       {{"tun0", true, false, "10.0.0.2"}, {"en0", true, false, "169.254.3.3"}, {"en1", true, false, "8.8.4.4"}},
       true,
       ""},
      {"down and IPv6 addresses are skipped",
       "172.20.0.5",
       {{"eth0", false, false, "10.1.1.1"}, {"eth1", true, false, "fe80::1"}, {"eth2", true, false, "::ffff:172.20.0.5"}},
       false,
       "eth2"},
      {"unknown default interface is no tunnel", "", {{"utun0", true, false, "10.0.0.1"}}, false, ""},
  };
  for (const auto& c : cases) {
    auto n = probeNetFrom(c.def, c.ifaces);
    EXPECT_EQ(tunnelDefault(n), c.tunnel) << c.what;
    EXPECT_EQ(n.physIface, c.physIface) << c.what;
  }
}

TEST(NetProbe, AdvisoryHasThreeForms) {
  netInfo none{"en0", "192.168.1.2", "en0", "192.168.1.2"};
  EXPECT_EQ(advisoryFor(none, ""), "");
  netInfo t{"utun4", "198.18.0.1", "en0", "192.168.1.2"};
  EXPECT_EQ(advisoryFor(t, "1"),
            "default route goes through VPN tunnel utun4 (198.18.0.1): remote-desktop UDP has been re-bound to physical "
            "interface en0 (192.168.1.2) to bypass the tunnel.");
  EXPECT_EQ(advisoryFor(t, "true"),
            "default route goes through VPN tunnel utun4 (198.18.0.1). If remote desktop cannot connect, route the relay "
            "IP directly in the VPN, or set ZVT_ICE_BIND=1 to bind UDP to physical interface en0.");
  netInfo nophys{"utun4", "198.18.0.1", "", ""};
  EXPECT_EQ(advisoryFor(nophys, "1"),
            "default route goes through VPN tunnel utun4 (198.18.0.1) and no physical LAN IP was found: remote-desktop "
            "UDP may be dropped by the tunnel. Either route the relay IP directly in the VPN, or turn TUN mode off.");
}

TEST(NetProbe, BoundListensMoveToThePhysicalAddress) {
  boundNet b{"192.168.1.2"};
  struct Case {
    std::string net, addr, want;
  } cases[] = {
      {"udp4", "0.0.0.0:5000", "192.168.1.2:5000"},
      {"udp", ":0", "192.168.1.2:0"},
      {"udp4", "0.0.0.0:5353", "0.0.0.0:5353"},  // multicast DNS stays
      {"udp4", "127.0.0.1:6000", "127.0.0.1:6000"},
      {"udp4", "224.0.0.251:6000", "224.0.0.251:6000"},
      {"udp4", "192.168.1.2:7000", "192.168.1.2:7000"},
      {"udp6", "[::]:7000", "192.168.1.2:7000"},
      {"udp4", "somehost:7000", "somehost:7000"},  // not an address: left alone
      {"tcp4", "0.0.0.0:80", "0.0.0.0:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(b.listenAddr(c.net, c.addr), c.want) << c.net << " " << c.addr;
}

TEST(NetProbe, BindEngineFiltersAndBinds) {
  std::vector<ifaceAddr> ifaces = {{"lo", true, true, "127.0.0.1"},
                                   {"en0", true, false, "192.168.1.2"},
                                   {"en0", true, false, "fe80::1"},
                                   {"utun2", true, false, "198.18.0.1"},
                                   {"docker0", true, false, "172.17.0.1"}};
  auto tunnel = probeNetFrom("198.18.0.1", ifaces);
  auto bound = bindEngine(true, tunnel, ifaces);
  EXPECT_TRUE(bound.custom);
  EXPECT_EQ(bound.localAddrs, std::vector<std::string>{"192.168.1.2"});
  EXPECT_TRUE(bound.mdnsQueryOnly);

  // No tunnel: filters only, nothing rebound.
  auto plain = probeNetFrom("192.168.1.2", ifaces);
  auto filtered = bindEngine(true, plain, ifaces);
  EXPECT_EQ(filtered.localAddrs, std::vector<std::string>{"192.168.1.2"});
  EXPECT_FALSE(filtered.mdnsQueryOnly);
}

// A STUN server on loopback that answers each request as told.
class FakeSTUN {
 public:
  enum class Mode { kAnswer, kSilent, kWrongTx, kMappedFirst, kFromElsewhere };
  explicit FakeSTUN(Mode m) : mode_(m) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] { loop(); });
  }
  ~FakeSTUN() {
    stop_ = true;
    t_.join();
    close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  std::string lastRequest() const {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  static std::string xorAddr(uint16_t type, uint16_t port, uint32_t ip, bool xored) {
    std::string v(12, '\0');
    v[0] = static_cast<char>(type >> 8), v[1] = static_cast<char>(type & 255), v[3] = 8;
    v[5] = 1;
    uint16_t p = xored ? port ^ 0x2112 : port;
    uint32_t i = xored ? ip ^ 0x2112A442 : ip;
    v[6] = static_cast<char>(p >> 8), v[7] = static_cast<char>(p & 255);
    for (int k = 0; k < 4; ++k) v[8 + k] = static_cast<char>((i >> (24 - 8 * k)) & 255);
    return v;
  }
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      {
        std::lock_guard lk(mu_);
        last_.assign(buf, static_cast<size_t>(n));
      }
      ++requests_;
      if (mode_ == Mode::kSilent) continue;
      std::string attrs;
      if (mode_ == Mode::kMappedFirst) attrs += xorAddr(0x0001, 1111, 0x01020304, false);
      attrs += xorAddr(0x0020, 40000, (203u << 24) | (113u << 8) | 7, true);
      std::string head(buf, 20);
      head[0] = 0x01, head[1] = 0x01;
      head[2] = 0, head[3] = static_cast<char>(attrs.size());
      if (mode_ == Mode::kWrongTx) head[8] ^= 1;
      std::string out = head + attrs;
      // The right answer, from a port other than the one asked.
      int via = fd_;
      if (mode_ == Mode::kFromElsewhere) via = socket(AF_INET, SOCK_DGRAM, 0);
      sendto(via, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      if (via != fd_) close(via);
    }
  }
  Mode mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::string last_;
  std::thread t_;
};

TEST(STUN, BindingRequestAndXorMappedAddress) {
  FakeSTUN s(FakeSTUN::Mode::kAnswer);
  auto a = stunReflex("127.0.0.1", s.addr(), 2s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text(), "203.0.113.7:40000");
  std::string req = s.lastRequest();
  ASSERT_EQ(req.size(), 20u);
  EXPECT_EQ(req.substr(0, 8), std::string("\x00\x01\x00\x00\x21\x12\xA4\x42", 8));
  // Each request has a transaction id of its own.
  ASSERT_TRUE(stunReflex("127.0.0.1", s.addr(), 2s));
  EXPECT_NE(s.lastRequest().substr(8), req.substr(8));
}

TEST(STUN, AnAnswerFromAnotherPortIsIgnored) {
  FakeSTUN s(FakeSTUN::Mode::kFromElsewhere);
  EXPECT_FALSE(stunReflex("127.0.0.1", s.addr(), 300ms));
  EXPECT_EQ(s.requests(), 1);
}

TEST(STUN, TheXorMappedAddressWinsOverAnEarlierMappedAddress) {
  FakeSTUN s(FakeSTUN::Mode::kMappedFirst);
  auto a = stunReflex("127.0.0.1", s.addr(), 2s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text(), "203.0.113.7:40000");
}

TEST(STUN, AnAnswerToAnotherTransactionIsIgnored) {
  FakeSTUN s(FakeSTUN::Mode::kWrongTx);
  EXPECT_FALSE(stunReflex("127.0.0.1", s.addr(), 300ms));
  EXPECT_EQ(s.requests(), 1);
}

TEST(STUN, ParsesOnlyWellFormedAnswers) {
  const std::string tx = "0123456789ab";
  const std::string head = std::string("\x01\x01\x00\x00\x21\x12\xA4\x42", 8) + tx;
  const std::string attr("\x00\x20\x00\x08\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  EXPECT_TRUE(parseBindingAnswer(head + attr, tx));
  EXPECT_FALSE(parseBindingAnswer(head + attr, "ba9876543210"));  // another transaction
  EXPECT_FALSE(parseBindingAnswer(head, tx));                     // no attribute
  EXPECT_FALSE(parseBindingAnswer(head.substr(0, 19), tx));       // short
  std::string runOver = head + std::string("\x00\x20\x00\x10\x00\x01", 6);  // value past the end
  EXPECT_FALSE(parseBindingAnswer(runOver, tx));
  std::string req = head;
  req[1] = 0x01, req[0] = 0x00;  // a request, not an answer
  EXPECT_FALSE(parseBindingAnswer(req + attr, tx));
}

TEST(STUN, PublicViaCachesFailuresFor120Seconds) {
  resetProbeCache();
  auto& t = netTuning();
  auto saved = t;
  auto fake = std::chrono::steady_clock::now();
  t.now = [&] { return fake; };
  t.probeLimit = 200ms;
  FakeSTUN s(FakeSTUN::Mode::kSilent);
  EXPECT_FALSE(publicVia("127.0.0.1", s.addr()));
  EXPECT_EQ(s.requests(), 1);
  fake += 119s;
  EXPECT_FALSE(publicVia("127.0.0.1", s.addr()));
  EXPECT_EQ(s.requests(), 1);  // the failure was cached
  fake += 2s;
  EXPECT_FALSE(publicVia("127.0.0.1", s.addr()));
  EXPECT_EQ(s.requests(), 2);
  EXPECT_FALSE(publicVia("", s.addr()));
  t = saved;
  resetProbeCache();
}

TEST(STUN, DefaultServerComesFromZVT_STUN) {
  setenv("ZVT_STUN", "  127.0.0.1:3478 \n", 1);
  EXPECT_EQ(defaultSTUNAddr(), "127.0.0.1:3478");
  unsetenv("ZVT_STUN");
  EXPECT_EQ(defaultSTUNAddr(), netTuning().defaultSTUN);
}

}  // namespace
}  // namespace zvt::rtc
