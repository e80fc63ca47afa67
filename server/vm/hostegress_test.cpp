#include "server/vm/hostegress.hpp"

#include <gtest/gtest.h>

#include "server/egress/test_proxies.hpp"
#include "server/vm/vm_fixture.hpp"

namespace zvt::vm {
namespace {

using namespace testutil;
using egress::testing::LoopServer;

std::string readHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
  return head;
}

// A CONNECT proxy that accepts every target, remembers it and echoes the tunnel; or refuses
// with a reason that holds the login.
struct FakeProxy {
  explicit FakeProxy(bool refuse = false, bool once = false)
      : server([this, refuse, once](int fd) {
          const std::string head = readHead(fd);
          {
            std::lock_guard l(mu);
            targets.push_back(head.substr(0, head.find("\r\n")));
          }
          if (refuse) {
            const std::string r = "HTTP/1.1 403 no-for-sekrit\r\nContent-Length: 0\r\n\r\n";
            (void)!::write(fd, r.data(), r.size());
            return;
          }
          const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
          (void)!::write(fd, ok.data(), ok.size());
          if (once) {  // a whole request, echoed as the answer of a server that then closes
            std::string req = readHead(fd);
            char body[4];
            if (::read(fd, body, 4) == 4) req.append(body, 4);
            (void)!::write(fd, req.data(), req.size());
            return;
          }
          char buf[4096];
          for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)!::write(fd, buf, size_t(n));
        }) {}
  egress::Upstream upstream() const { return egress::Upstream{"http", "127.0.0.1", server.port(), "user", "sekrit"}; }
  std::mutex mu;
  std::vector<std::string> targets;
  LoopServer server;
};

int dialPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything until the server closes (or n bytes).
std::string readAll(int fd, size_t n = SIZE_MAX) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, size_t(got));
  }
  return out;
}

class HostEgress : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto s = egressServer::start(dir, [this]() -> base::Result<std::optional<egress::Upstream>> {
      if (!upstream) return std::optional<egress::Upstream>{};
      return std::optional<egress::Upstream>{*upstream};
    });
    ASSERT_TRUE(s);
    server = std::move(*s);
  }
  void TearDown() override {
    server.reset();
    TempDirTest::TearDown();
  }
  // A request after the key; the whole answer.
  std::string ask(const std::string& request, std::string key = "") {
    int fd = dialPort(server->port());
    std::string msg = (key.empty() ? server->key() + "\n" : key) + request;
    (void)!::write(fd, msg.data(), msg.size());
    std::string out = readAll(fd);
    ::close(fd);
    return out;
  }
  std::optional<egress::Upstream> upstream;
  std::unique_ptr<egressServer> server;
};

TEST_F(HostEgress, WritesItsKeyAndPortPrivatelyAndTheKeyGuardsIt) {
  EXPECT_EQ(slurp(path("egress.key")), server->key() + "\n");
  EXPECT_EQ(slurp(path("egress.port")), std::to_string(server->port()) + "\n");
  EXPECT_EQ(modeOf(path("egress.key")), 0600u);
  EXPECT_EQ(server->key().size(), 64u);
  // A carriage return is tolerated; one character off gets silence.
  EXPECT_NE(ask("CONNECT 127.0.0.1:80 HTTP/1.1\r\n\r\n", server->key() + "\r\n").find(" 403 "), std::string::npos);
  std::string off = server->key();
  off.back() = off.back() == 'a' ? 'b' : 'a';
  EXPECT_EQ(ask("CONNECT 127.0.0.1:80 HTTP/1.1\r\n\r\n", off + "\n"), "");
  EXPECT_EQ(ask("CONNECT 127.0.0.1:80 HTTP/1.1\r\n\r\n", server->key() + "0\n"), "");
}

TEST_F(HostEgress, RefusesThisComputersAddressesAndMalformedTargets) {
  FakeProxy proxy;
  upstream = proxy.upstream();
  const std::string forbidden =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 63\r\nConnection: close\r\n\r\n"
      "Orvane: this address is not reachable from the virtual machine\n";
  for (const char* t : {"[::1]:22", "localhost.:80", "127.1:80", "0x7f.1:80", "2130706433:80", "[fe80::1%25eth0]:80",
                        "a.localhost:80", "0.0.0.0:80", "169.254.1.1:80", "[::ffff:127.0.0.1]:80"})
    EXPECT_EQ(ask(fmt::format("CONNECT {} HTTP/1.1\r\n\r\n", t)), forbidden) << t;
  for (const char* t : {"example.com", "example.com:0", "example.com:99999", "a@b:80", "host:80/path"})
    EXPECT_NE(ask(fmt::format("CONNECT {} HTTP/1.1\r\n\r\n", t)).find("Orvane: bad target\n"), std::string::npos) << t;
  EXPECT_NE(ask("GET https://example.com/ HTTP/1.1\r\n\r\n").find("400 Bad Request"), std::string::npos);
  EXPECT_NE(ask("GET /x HTTP/1.1\r\n\r\n").find("only CONNECT and absolute http:// requests are proxied"), std::string::npos);
  EXPECT_NE(ask("garbage\r\n\r\n").find("not an HTTP proxy request"), std::string::npos);
  std::lock_guard l(proxy.mu);
  EXPECT_TRUE(proxy.targets.empty());
}

TEST_F(HostEgress, TunnelsThroughTheUpstreamWithTheBytesSentAlongTheHead) {
  FakeProxy proxy;
  upstream = proxy.upstream();
  for (const char* t : {"10.0.0.5:22", "1.2.3.4.5:443"}) {
    int fd = dialPort(server->port());
    const std::string msg = server->key() + "\nCONNECT " + t + " HTTP/1.1\r\nHost: x\r\n\r\nearly bytes";
    (void)!::write(fd, msg.data(), msg.size());
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    EXPECT_EQ(readAll(fd, ok.size() + 11), ok + "early bytes") << t;
    ::shutdown(fd, SHUT_WR);  // the end of stream is passed on and the echo ends
    EXPECT_EQ(readAll(fd), "");
    ::close(fd);
  }
  std::lock_guard l(proxy.mu);
  ASSERT_EQ(proxy.targets.size(), 2u);
  EXPECT_EQ(proxy.targets[0], "CONNECT 10.0.0.5:22 HTTP/1.1");
  EXPECT_EQ(proxy.targets[1], "CONNECT 1.2.3.4.5:443 HTTP/1.1");
}

TEST_F(HostEgress, APlainRequestGoesToPort80InOriginFormWithoutHopHeaders) {
  FakeProxy proxy(false, true);  // its echo returns the request as the destination got it
  upstream = proxy.upstream();
  const std::string got = ask(
      "POST http://example.com/a?b=1 HTTP/1.1\r\nHost: example.com\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\n"
      "Proxy-Authorization: Basic eA==\r\nContent-Length: 4\r\nX-Keep: 2\r\n\r\nbody");
  EXPECT_EQ(got, "POST /a?b=1 HTTP/1.1\r\nHost: example.com\r\nContent-Length: 4\r\nX-Keep: 2\r\nConnection: close\r\n\r\nbody");
  std::lock_guard l(proxy.mu);
  ASSERT_EQ(proxy.targets.size(), 1u);
  EXPECT_EQ(proxy.targets[0], "CONNECT example.com:80 HTTP/1.1");
}

TEST_F(HostEgress, NoUpstreamOrAFailedDialIsA502WithoutTheLogin) {
  EXPECT_NE(ask("CONNECT example.com:443 HTTP/1.1\r\n\r\n").find("502 Bad Gateway"), std::string::npos);
  EXPECT_NE(ask("CONNECT example.com:443 HTTP/1.1\r\n\r\n").find("Orvane: no proxy is set for this virtual machine\n"),
            std::string::npos);
  FakeProxy refusing(true);
  upstream = refusing.upstream();
  const std::string got = ask("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  EXPECT_NE(got.find("502 Bad Gateway"), std::string::npos) << got;
  EXPECT_EQ(got.find("sekrit"), std::string::npos) << got;
}

TEST_F(HostEgress, CloseEndsOpenTunnelsAndKeepsANewerServersFiles) {
  FakeProxy proxy;
  upstream = proxy.upstream();
  int fd = dialPort(server->port());
  const std::string msg = server->key() + "\nCONNECT 10.0.0.5:22 HTTP/1.1\r\n\r\n";
  (void)!::write(fd, msg.data(), msg.size());
  EXPECT_EQ(readAll(fd, 39), "HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_TRUE(server->Close());
  EXPECT_EQ(readAll(fd), "");
  ::close(fd);
  EXPECT_FALSE(exists(path("egress.key")));
  EXPECT_FALSE(exists(path("egress.port")));

  auto a = egressServer::start(dir, nullptr);
  auto b = egressServer::start(dir, nullptr);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->Close());
  EXPECT_EQ(slurp(path("egress.key")), (*b)->key() + "\n");
  ASSERT_TRUE((*b)->Close());
  EXPECT_FALSE(exists(path("egress.key")));
}

TEST(HostEgressNames, LooseIPv4Numbers) {
  for (const char* n : {"127.1", "0x7f.1", "2130706433", "0x", "1.2.3.4"}) EXPECT_TRUE(hostEgressInetAton(n)) << n;
  for (const char* n : {"1.2.3.4.5", "0X7f.1", "1..2", "example.com", "0xg"}) EXPECT_FALSE(hostEgressInetAton(n)) << n;
  for (const char* h : {"10.0.0.5", "192.168.1.1", "example.com", "[2001:db8::1]", "2001:db8::1"})
    EXPECT_EQ(hostEgressBlocked(h), std::string(h) == "[2001:db8::1]") << h;
  EXPECT_TRUE(hostEgressBlocked("ff02::1"));
  EXPECT_TRUE(hostEgressBlocked("224.0.0.251"));
  EXPECT_FALSE(hostEgressBlocked("224.0.1.1"));
}

}  // namespace
}  // namespace zvt::vm
