// Public share tunnels: request rewriting, and the tunnel end to end through the fake relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "server/transport/pubtunnel.hpp"
#include "server/transport/relay.hpp"
#include "testing/fakerelay/fake_relay.hpp"

namespace zvt::transport {
namespace {

using namespace std::chrono_literals;

// Runs the visitor-to-local direction over fixed input, read in pieces of `step` bytes.
std::string forward(const std::string& input, size_t step, std::string_view window, base::Status* result = nullptr) {
  size_t pos = 0;
  std::string out;
  readFn rd = [&](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min({n, step, input.size() - pos});
    std::memcpy(buf, input.data() + pos, k);
    pos += k;
    return k;
  };
  writeFn wr = [&](std::string_view d) -> base::Status {
    out.append(d);
    return base::Ok();
  };
  auto st = forwardVisitorRequests(rd, wr, "5173", window);
  if (result) *result = st;
  return out;
}

TEST(PubTunnel, RewritesEachRequest) {
  const std::string upgradeTail = "\x81\x05hello GET / HTTP/1.1\r\n\r\n";
  struct Case {
    std::string name;
    std::string window;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"two kept-alive requests, visitor's window header dropped", "",
       "GET /a?x=1 HTTP/1.1\r\nHost: abc.relay.example\r\nX-Zvt-Share-Win: w9\r\nAccept: */*\r\n\r\n"
       "GET http://abc.relay.example/b HTTP/1.1\r\nHost: abc.relay.example\r\nX-Zvt-Tunnel: 0\r\n\r\n",
       "GET /a?x=1 HTTP/1.1\r\nHost: localhost:5173\r\nAccept: */*\r\nX-Zvt-Tunnel: 1\r\n\r\n"
       "GET /b HTTP/1.1\r\nHost: localhost:5173\r\nX-Zvt-Tunnel: 1\r\n\r\n"},
      {"window share sets its window", "w1",
       "GET / HTTP/1.1\r\nHost: h\r\nx-zvt-share-win: evil\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: localhost:5173\r\nX-Zvt-Share-Win: w1\r\nX-Zvt-Tunnel: 1\r\n\r\n"},
      {"body by length, then the next request", "",
       "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello worldGET /next HTTP/1.1\r\nHost: h\r\n\r\n",
       "POST /up HTTP/1.1\r\nHost: localhost:5173\r\nContent-Length: 11\r\nX-Zvt-Tunnel: 1\r\n\r\nhello world"
       "GET /next HTTP/1.1\r\nHost: localhost:5173\r\nX-Zvt-Tunnel: 1\r\n\r\n"},
      {"chunked body passes as it came", "",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nT: v\r\n\r\n"
       "GET /z HTTP/1.1\r\nHost: h\r\n\r\n",
       "POST /c HTTP/1.1\r\nHost: localhost:5173\r\nTransfer-Encoding: chunked\r\nX-Zvt-Tunnel: 1\r\n\r\n"
       "5;ext=1\r\nhello\r\n0\r\nT: v\r\n\r\n"
       "GET /z HTTP/1.1\r\nHost: localhost:5173\r\nX-Zvt-Tunnel: 1\r\n\r\n"},
      {"upgrade: rewritten once, then copied unchanged", "w2",
       "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n" + upgradeTail,
       "GET /ws HTTP/1.1\r\nHost: localhost:5173\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
       "X-Zvt-Share-Win: w2\r\nX-Zvt-Tunnel: 1\r\n\r\n" +
           upgradeTail},
      {"not HTTP goes through unchanged", "", "\x16\x03\x01\x02\x05hello\r\n\r\nmore", "\x16\x03\x01\x02\x05hello\r\n\r\nmore"},
      {"an unfinished head goes through unchanged", "", "GET / HTTP/1.1\r\nHost: h", "GET / HTTP/1.1\r\nHost: h"},
      {"nothing at all", "", "", ""},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}}) {
      base::Status st;
      EXPECT_EQ(forward(c.in, step, c.window, &st), c.want) << c.name << " (reads of " << step << ")";
      EXPECT_TRUE(st) << c.name;
    }
  }
  base::Status st;
  forward("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nshort", 4096, "", &st);
  EXPECT_FALSE(st);  // a body cut short ends the direction with an error
}

// A local HTTP server that answers each connection's first request and closes.
class LocalServer {
 public:
  LocalServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 4);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = std::to_string(ntohs(sa.sin_port));
    th_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        request_ = got;
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~LocalServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  const std::string& port() const { return port_; }
  std::string request() {
    std::lock_guard lk(mu_);
    return request_;
  }

 private:
  int fd_;
  std::string port_;
  std::thread th_;
  std::mutex mu_;
  std::string request_;
};

std::string deadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return std::to_string(ntohs(sa.sin_port));
}

// Reads the visitor side until the tunnel closes; returns the bytes and the close code.
std::pair<std::string, int> drain(const base::Context& ctx, RelaySocket& v) {
  std::string got;
  for (;;) {
    auto m = v.Read(ctx);
    if (!m) return {got, v.PeerClose().code};
    EXPECT_TRUE(m->binary);
    got += m->data;
  }
}

TEST(PubTunnel, EndToEndThroughTheRelay) {
  auto fake = *testing::FakeRelay::Start();
  LocalServer local;
  const std::string dead = deadPort();
  auto relay = std::make_shared<Relay>();
  relay->URL = fake->url();
  relay->Room = "room";
  relay->RoomToken = "rt";
  relay->EncKey = "k";
  std::atomic<int> lookups{0};
  relay->ShareLookup = [&](const std::string& id) -> ShareTarget {
    ++lookups;
    if (id == "live") return {local.port(), "w7", true};
    if (id == "dead") return {dead, "", true};
    return {};
  };
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  std::thread serve([&, ctx = ctx] { (void)relay->Serve(ctx, nullptr); });
  ASSERT_TRUE(fake->WaitAgent(ctx));

  // A live port: the request arrives rewritten, the answer comes back, and the local close
  // closes the visitor's link normally.
  auto v = fake->OpenVisitor(ctx, "live", "v 1");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*fake->NextDataTarget(ctx), "/pub-data?session=v+1&roomToken=rt");
  ASSERT_TRUE((*v)->Write(ctx, "GET /index.html HTTP/1.1\r\nHost: pub.example\r\n\r\n", true));
  auto [page, code] = drain(ctx, **v);
  EXPECT_EQ(page, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  EXPECT_EQ(code, 1000);
  EXPECT_EQ(local.request(),
            "GET /index.html HTTP/1.1\r\nHost: localhost:" + local.port() +
                "\r\nX-Zvt-Share-Win: w7\r\nX-Zvt-Tunnel: 1\r\n\r\n");

  // Nothing listening: one message with the 502 page naming the port, then a normal close.
  auto d = fake->OpenVisitor(ctx, "dead", "v2");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*fake->NextDataTarget(ctx), "/pub-data?session=v2&roomToken=rt");
  auto [err_page, err_code] = drain(ctx, **d);
  EXPECT_EQ(err_page, pubHTTPErrorPage(dead));
  EXPECT_EQ(err_page.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u);
  EXPECT_NE(err_page.find("\r\n\r\n<h1>502</h1><p>电脑上 " + dead + " 端口没有服务在运行</p>"), std::string::npos);
  const std::string body = "<h1>502</h1><p>电脑上 " + dead + " 端口没有服务在运行</p>";
  EXPECT_NE(err_page.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(err_code, 1000);

  // An unknown share dials nothing.
  auto [uctx, ucancel] = ctx.with_timeout(1s);
  EXPECT_FALSE(fake->OpenVisitor(uctx, "nope", "v3"));
  ucancel();
  EXPECT_EQ(lookups.load(), 3);
  EXPECT_FALSE(fake->NextDataTarget(uctx));

  cancel();
  serve.join();
}

}  // namespace
}  // namespace zvt::transport
