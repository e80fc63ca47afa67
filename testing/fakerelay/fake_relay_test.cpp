// The fake relay's pairing-code endpoints, as the server's code and PIN calls use them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/fakerelay/fake_relay.hpp"

namespace zvt::testing {
namespace {

// One POST on a fresh connection; returns the whole response.
std::string post(int port, const std::string& path, const std::string& headers, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(FakeRelay, PairingCodeEndpoints) {
  struct Case {
    std::string secret;  // the fake's pin secret
    std::string path;
    std::string auth;
    std::string status_line;
  };
  const Case cases[] = {
      {"", "/code/new", "", "HTTP/1.1 200 OK"},
      {"", "/code/pin", "Authorization: Bearer s\r\n", "HTTP/1.1 404 Not Found"},
      {"s3cret", "/code/pin", "Authorization: Bearer wrong\r\n", "HTTP/1.1 401 Unauthorized"},
      {"s3cret", "/code/pin", "Authorization: Bearer s3cret\r\n", "HTTP/1.1 200 OK"},
      {"", "/elsewhere", "", "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    FakeRelayOptions o;
    o.pin_secret = c.secret;
    auto fake = FakeRelay::Start(o);
    ASSERT_TRUE(fake) << fake.error().message();
    const int port = std::stoi((*fake)->host_port().substr(10));
    std::string res = post(port, c.path, c.auth, R"({"blob":"tarn://x","code":"12345678"})");
    EXPECT_EQ(res.rfind(c.status_line, 0), 0u) << c.path << ": " << res;
    if (c.path == "/code/new") {
      EXPECT_NE(res.find(R"({"code":"12345678","ttlSec":600})"), std::string::npos);
    }
    auto posts = (*fake)->Posts();
    if (c.path == "/elsewhere") {
      EXPECT_TRUE(posts.empty());
      continue;
    }
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, c.path);
    EXPECT_EQ(posts[0].body, R"({"blob":"tarn://x","code":"12345678"})");
  }

  auto fake = *FakeRelay::Start();
  fake->SetCodeAnswer(503, "relay busy");
  const int port = std::stoi(fake->host_port().substr(10));
  std::string res = post(port, "/code/new", "Content-Type: text/plain\r\n", "tarn://pairing");
  EXPECT_EQ(res.rfind("HTTP/1.1 503", 0), 0u) << res;
  EXPECT_NE(res.find("relay busy"), std::string::npos);
  EXPECT_EQ(fake->Posts().at(0).content_type, "text/plain");
}

}  // namespace
}  // namespace zvt::testing
