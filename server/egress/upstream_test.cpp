#include "server/egress/upstream.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/strings.hpp"
#include "server/egress/test_proxies.hpp"

namespace zvt::egress {
namespace {

using namespace testing;

// Sends a line through the stream and reads the echo back.
void expect_echo(Stream& s, const std::string& msg) {
  ASSERT_TRUE(s.write(msg));
  std::string got(msg.size(), '\0');
  ASSERT_TRUE(read_full(s, got.data(), got.size()));
  EXPECT_EQ(got, msg);
}

std::string dial_text(const Upstream& up, const std::string& target) {
  auto r = up.Dial(base::Context::Background(), target);
  if (r) return "ok";
  EXPECT_TRUE(r.error().is(ErrDial)) << r.error().message();
  return r.error().message();
}

Upstream hop(const std::string& scheme, int port, std::string user = {}, std::string pass = {}) {
  Upstream u;
  u.Scheme = scheme;
  u.Host = "127.0.0.1";
  u.Port = port;
  u.User = std::move(user);
  u.Pass = std::move(pass);
  return u;
}

TEST(Parse, AddressesAndTheirErrors) {
  struct Case {
    const char* in;
    const char* err;  // empty: parses
    const char* scheme = "";
    const char* host = "";
    int port = 0;
    const char* user = "";
    const char* pass = "";
    const char* addr = "";
  };
  const Case cases[] = {
      {"127.0.0.1:7890", "", "http", "127.0.0.1", 7890, "", "", "127.0.0.1:7890"},
      {"  SOCKS5H://u:p@h:1 ", "", "socks5", "h", 1, "u", "p", "h:1"},
      {"socks://h:1080", "", "socks5", "h", 1080, "", "", "h:1080"},
      {"https://proxy.lan:443/path?q#f", "", "https", "proxy.lan", 443, "", "", "proxy.lan:443"},
      {"[::1]:3128", "", "http", "::1", 3128, "", "", "[::1]:3128"},
      {"http://a%3Ab:c@h:1", "", "http", "h", 1, "a", "b:c", "h:1"},
      {"socks5://a%3Ab:c@h:1", "", "socks5", "h", 1, "a:b", "c", "h:1"},
      {"http://user@h:8", "", "http", "h", 8, "user", "", "h:8"},
      {"h", "proxy port missing"},
      {"h:", "proxy port missing"},
      {"h:65536", "bad proxy port"},
      {"h:0", "bad proxy port"},
      {"ftp://h:1", "unsupported proxy type"},
      {" \t ", "empty proxy address"},
      {"http://:80", "not a proxy address"},
      {"http://h:abc", "not a proxy address"},
      {"http://a%3Ab:8", "not a proxy address"},
      {"socks5://:p@h:1", "proxy password without a user name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [up, st] = Parse(c.in);
    if (*c.err) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
      EXPECT_FALSE(st.error().is(ErrDial));
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(up.Scheme, c.scheme);
    EXPECT_EQ(up.Host, c.host);
    EXPECT_EQ(up.Port, c.port);
    EXPECT_EQ(up.User, c.user);
    EXPECT_EQ(up.Pass, c.pass);
    EXPECT_EQ(up.Addr(), c.addr);
  }
  // A record that fails only its check comes back filled.
  auto [up, st] = Parse("socks5://:secret@h:1");
  EXPECT_EQ(up.Host, "h");
}

TEST(Check, RecordsTheParserCannotMake) {
  Upstream base = hop("socks5", 1080);
  struct Case {
    std::function<void(Upstream&)> edit;
    const char* err;
  };
  const Case cases[] = {
      {[](Upstream& u) { u.User = std::string(255, 'u'); }, ""},
      {[](Upstream& u) { u.User = std::string(256, 'u'); }, "proxy credentials too long"},
      {[](Upstream& u) { u.User = "u", u.Pass = std::string(256, 'p'); }, "proxy credentials too long"},
      {[](Upstream& u) { u.User = "a\nb"; }, "bad proxy credentials"},
      {[](Upstream& u) { u.Scheme = "http", u.User = "a:b"; }, "a user name cannot contain ':'"},
      {[](Upstream& u) { u.User = "a:b"; }, ""},
      {[](Upstream& u) { u.Host = "h/x"; }, "bad proxy host"},
      {[](Upstream& u) { u.Host = ""; }, "bad proxy host"},
      {[](Upstream& u) { u.Port = 70000; }, "bad proxy port"},
      {[](Upstream& u) { u.Scheme = "ftp"; }, "unsupported proxy type"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Upstream u = base;
    cases[i].edit(u);
    auto st = u.Check();
    if (*cases[i].err == 0) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), cases[i].err);
    }
  }

  Upstream node;
  node.Node = Node{.Proto = "trojan", .Server = "n.example.test", .Port = 443, .Pass = "pw", .Net = "tcp",
                   .Security = "tls"};
  node.Scheme = "trojan", node.Host = "n.example.test", node.Port = 443;
  EXPECT_TRUE(node.Check());
  Upstream other_host = node;
  other_host.Host = "x.example.test";
  Upstream with_user = node;
  with_user.User = "u";
  for (const Upstream& bad : {other_host, with_user}) {
    auto st = bad.Check();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrBadNode));
  }
  EXPECT_NE(node, with_user);  // equality covers the node and every field
}

TEST(Upstream, TextForms) {
  Upstream u = hop("http", 3128, "a b@c", "p:/?");
  u.Host = "::1";
  EXPECT_EQ(u.URL(), "http://a%20b%40c:p%3A%2F%3F@[::1]:3128");
  EXPECT_EQ(u.String(), "http://[::1]:3128");
  auto [back, st] = Parse(u.URL());
  ASSERT_TRUE(st);
  EXPECT_EQ(back, u);
  u.Pass.clear();
  EXPECT_EQ(u.URL(), "http://a%20b%40c@[::1]:3128");
  u.User.clear();
  EXPECT_EQ(u.URL(), "http://[::1]:3128");
}

TEST(IsLoopback, NamesAndAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"LOCALHOST.:80", true},   {"localhost", true},      {"[::1]:443", true},   {"::1", true},
      {"127.1.2.3", true},       {"127.0.0.1:1", true},    {"dev.localhost", true}, {"::ffff:127.0.0.9", true},
      {"localhost.evil.com", false}, {"localhostx", false}, {"10.0.0.1", false},   {"128.0.0.1:80", false},
      {"example.test:80", false},
  };
  for (auto [in, want] : cases) EXPECT_EQ(IsLoopback(in), want) << in;
}

TEST(DialError, TextAndIdentityThroughWraps) {
  DialError d{&ErrRefused, "HTTP 403"};
  EXPECT_EQ(d.text(), "proxy refused to connect: HTTP 403");
  EXPECT_EQ((DialError{&ErrLoginRejected, ""}).text(), "proxy rejected the login");
  base::Error wrapped = d.error().wrap("forwarder").wrap("vm");
  EXPECT_TRUE(wrapped.is(ErrRefused));
  EXPECT_FALSE(wrapped.is(ErrUnreachable));
  auto back = DialError::from(wrapped);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Kind, &ErrRefused);
  EXPECT_EQ(back->Detail, "HTTP 403");
  EXPECT_FALSE(DialError::from(base::Error("plain")));
}

TEST(Dial, BadTargetsWriteNothing) {
  LoopServer fake([](int) {});
  Upstream up = hop("http", fake.port());
  for (const char* t : {"h\r\nX: y:443", "h", "h:", ":443", "h:0", "h:65536", "h:+80", "a b:80", "a\tb:80",
                        "h:80 "}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(dial_text(up, t), "proxy refused to connect: bad target");
  }
  EXPECT_EQ(dial_text(hop("socks5", fake.port()), std::string("a\0b:80", 6)), "proxy refused to connect: bad target");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fake.accepted(), 0);
}

TEST(Dial, UnreachableHop) {
  int port = free_port();  // nothing listens there
  EXPECT_EQ(dial_text(hop("http", port), "example.test:443"), "proxy unreachable: connection refused");
  Upstream local = hop("socks5", port);
  local.Host = "localhost";
  EXPECT_EQ(dial_text(local, "example.test:443"), "proxy unreachable: connection refused");
  Upstream unknown = hop("http", 80);
  unknown.Host = "no-such-host.invalid";
  EXPECT_EQ(dial_text(unknown, "example.test:443"), "proxy unreachable: cannot resolve the proxy host");
}

TEST(Dial, NodesWaitForTheirDialler) {
  Upstream node;
  node.Node = Node{.Proto = "trojan", .Server = "n.example.test", .Port = 443, .Pass = "pw", .Net = "tcp",
                   .Security = "tls"};
  node.Scheme = "trojan", node.Host = "n.example.test", node.Port = 443;
  // The node runtime is the dialler; with no state folder set it has nothing to run.
  EXPECT_EQ(dial_text(node, "example.test:443"), "proxy unreachable: node support is not set up");
  node.Node.Pass.clear();
  node.Port = 443;
  EXPECT_EQ(dial_text(node, "example.test:443"), "proxy unreachable: the node settings are not usable");
}

TEST(DialHost, LocalhostGoesToLoopbackWithoutResolving) {
  LoopServer target(echo);
  auto s = dialHost(base::Context::Background(), fmt::format("LocalHost.:{}", target.port()));
  ASSERT_TRUE(s) << s.error().message();
  expect_echo(**s, "hi");

  // Only ::1 listens: 127.0.0.1 is refused first, then ::1 answers.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin6_port);
  if (port_open(port)) GTEST_SKIP() << "something listens on 127.0.0.1:" << port;
  auto v6 = dialHost(base::Context::Background(), fmt::format("localhost:{}", port));
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ((*v6)->remote_addr(), fmt::format("[::1]:{}", port));
  ::close(fd);
}

// Replies no real proxy makes, from a scripted socket.
TEST(Dial, ScriptedReplies) {
  struct Case {
    const char* name;
    const char* scheme;
    std::string reply;  // written after the client's first bytes
    const char* want;
  };
  std::string big = "HTTP/1.1 200 OK\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {"socks version 4", "socks5", std::string("\x04\x00", 2), "not the proxy type set: the reply is not SOCKS5"},
      {"method 0xFF", "socks5", std::string("\x05\xff", 2), "proxy rejected the login: no acceptable method"},
      {"login asked without a user", "socks5", std::string("\x05\x02", 2), "proxy rejected the login"},
      {"code 5", "socks5", std::string("\x05\x00\x05\x05\x00\x01\0\0\0\0\0\0", 12),
       "proxy refused to connect: SOCKS5 code 5"},
      {"bad address type", "socks5", std::string("\x05\x00\x05\x00\x00\x07", 6),
       "not the proxy type set: bad SOCKS5 reply"},
      {"socks closed", "socks5", "", "not the proxy type set: no SOCKS5 reply"},
      {"70 KiB head", "http", big, "not the proxy type set: the reply is not HTTP"},
      {"not http", "http", "SSH-2.0-OpenSSH\r\n\r\n", "not the proxy type set: the reply is not HTTP"},
      {"407", "http", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       "proxy rejected the login"},
      {"half a head", "http", "HTTP/1.1 200 OK\r\nX: y", "proxy refused to connect: the proxy closed the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = c.reply;
    LoopServer fake([reply](int fd) {
      char buf[512];
      if (::read(fd, buf, sizeof buf) <= 0) return;
      // The SOCKS request follows the method choice; answer it when the script has more.
      if (reply.size() > 2 && reply[0] == 5) {
        (void)!::write(fd, reply.data(), 2);
        if (::read(fd, buf, sizeof buf) <= 0) return;
        (void)!::write(fd, reply.data() + 2, reply.size() - 2);
      } else {
        (void)!::write(fd, reply.data(), reply.size());
      }
      ::shutdown(fd, SHUT_WR);
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
    EXPECT_EQ(dial_text(hop(c.scheme, fake.port()), "example.test:443"), c.want);
  }
}

// What goes on the wire, byte for byte, against a fake that records it and answers yes.
TEST(Dial, HandshakeBytes) {
  using B = std::string;
  struct Case {
    const char* name;
    Upstream up;
    std::string target;
    std::vector<std::pair<B, B>> script;  // bytes expected, then the answer
  };
  const B ok_v4("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
  const Case cases[] = {
      {"connect with login", hop("http", 0, "u", "pw"), "[::1]:443",
       {{"CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nProxy-Authorization: Basic dTpwdw==\r\n\r\n",
         "HTTP/1.0 200 OK\r\n\r\n"}}},
      {"connect without login", hop("http", 0), "example.test:80",
       {{"CONNECT example.test:80 HTTP/1.1\r\nHost: example.test:80\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"}}},
      {"socks5 name with login", hop("socks5", 0, "u", "pw"), "example.test:443",
       {{B("\x05\x02\x00\x02", 4), B("\x05\x02", 2)},
        {B("\x01\x01u\x02pw", 6), B("\x01\x00", 2)},
        {B("\x05\x01\x00\x03\x0c", 5) + "example.test" + B("\x01\xbb", 2),
         B("\x05\x00\x00\x03\x04host\x00\x50", 11)}}},
      {"socks5 mapped v4", hop("socks5", 0), "[::ffff:10.1.2.3]:80",
       {{B("\x05\x01\x00", 3), B("\x05\x00", 2)}, {B("\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x50", 10), ok_v4}}},
      {"socks5 v6", hop("socks5", 0), "[2001:db8::1]:1",
       {{B("\x05\x01\x00", 3), B("\x05\x00", 2)},
        {B("\x05\x01\x00\x04\x20\x01\x0d\xb8", 8) + B(11, '\0') + B("\x01\x00\x01", 3),
         B("\x05\x00\x00\x04", 4) + B(16, '\0') + B("\x00\x50", 2)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = c.script;
    std::mutex mu;
    std::vector<B> seen;
    LoopServer fake([&, script](int fd) {
      for (const auto& [want, answer] : script) {
        B got(want.size(), '\0');
        size_t n = 0;
        while (n < got.size()) {
          ssize_t k = ::read(fd, got.data() + n, got.size() - n);
          if (k <= 0) break;
          n += static_cast<size_t>(k);
        }
        got.resize(n);
        {
          std::lock_guard lk(mu);
          seen.push_back(got);
        }
        (void)!::write(fd, answer.data(), answer.size());
      }
      (void)!::write(fd, "!", 1);
      char buf[64];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
    Upstream up = c.up;
    up.Port = fake.port();
    auto s = up.Dial(base::Context::Background(), c.target);
    ASSERT_TRUE(s) << s.error().message();
    char first = 0;
    ASSERT_TRUE(read_full(**s, &first, 1));
    EXPECT_EQ(first, '!');  // the stream starts right after the handshake
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), script.size());
    for (size_t i = 0; i < script.size(); ++i) EXPECT_EQ(seen[i], script[i].first) << "step " << i;
  }
}

TEST(Dial, TunnelBytesInTheReplySegmentComeFirst) {
  LoopServer fake([](int fd) {
    char buf[512];
    if (::read(fd, buf, sizeof buf) <= 0) return;
    std::string reply = "HTTP/1.1 200 Connection established\r\n\r\nhello from the target";
    (void)!::write(fd, reply.data(), reply.size());
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  auto s = hop("http", fake.port()).Dial(base::Context::Background(), "example.test:443");
  ASSERT_TRUE(s) << s.error().message();
  std::string got(21, '\0');
  ASSERT_TRUE(read_full(**s, got.data(), got.size()));
  EXPECT_EQ(got, "hello from the target");
}

TEST(Dial, CancelledCallerCutsABlockedHandshake) {
  LoopServer silent([](int fd) {
    char buf[512];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  for (const char* scheme : {"http", "socks5"}) {
    auto [ctx, cancel] = base::Context::Background().with_cancel();
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c();
    });
    auto r = hop(scheme, silent.port()).Dial(ctx, "example.test:443");
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrDial)) << r.error().message();
  }
}

TEST(RealProxies, Tinyproxy) {
  std::string dir = make_temp_dir();
  LoopServer target(echo);
  std::string to = fmt::format("127.0.0.1:{}", target.port());
  Daemon open = start_tinyproxy(dir, {});
  Daemon login = start_tinyproxy(dir, {.user = "u", .pass = "pw"});
  Daemon strict = start_tinyproxy(dir, {.connect_ports = {443}});

  auto s = hop("http", open.port()).Dial(base::Context::Background(), to);
  ASSERT_TRUE(s) << s.error().message();
  expect_echo(**s, "through tinyproxy");

  auto a = hop("http", login.port(), "u", "pw").Dial(base::Context::Background(), to);
  ASSERT_TRUE(a) << a.error().message();
  expect_echo(**a, "with a login");

  EXPECT_EQ(dial_text(hop("http", login.port()), to), "proxy rejected the login");
  EXPECT_EQ(dial_text(hop("http", login.port(), "u", "wrong"), to), "proxy rejected the login");
  EXPECT_EQ(dial_text(hop("http", strict.port()), to), "proxy refused to connect: HTTP 403");
  pki();
  auto wrong = hop("https", open.port()).Dial(base::Context::Background(), to);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(ErrWrongType)) << wrong.error().message();
}

TEST(RealProxies, HttpsHopThroughStunnel) {
  const std::string& dir = pki();
  LoopServer target(echo);
  Daemon tiny = start_tinyproxy(dir, {.user = "u", .pass = "p"});
  Daemon tls = start_stunnel(dir, "hop", tiny.port());
  Daemon misnamed = start_stunnel(dir, "other", tiny.port());
  std::string to = fmt::format("127.0.0.1:{}", target.port());

  auto s = hop("https", tls.port(), "u", "p").Dial(base::Context::Background(), to);
  ASSERT_TRUE(s) << s.error().message();
  expect_echo(**s, "inside TLS");
  expect_echo(**s, std::string(100000, 'x'));

  // The chain is trusted, but the certificate names another host.
  EXPECT_EQ(dial_text(hop("https", misnamed.port(), "u", "p"), to),
            "not the proxy type set: the proxy's certificate is not trusted");
}

TEST(RealProxies, MicrosocksWithLogin) {
  std::string dir = make_temp_dir();
  LoopServer target(echo);
  Daemon socks = start_microsocks(dir, "user", "secret");
  std::string to = fmt::format("127.0.0.1:{}", target.port());
  auto s = hop("socks5", socks.port(), "user", "secret").Dial(base::Context::Background(), to);
  ASSERT_TRUE(s) << s.error().message();
  expect_echo(**s, "through microsocks");
  auto v6 = hop("socks5", socks.port(), "user", "secret")
                .Dial(base::Context::Background(), fmt::format("[::ffff:127.0.0.1]:{}", target.port()));
  ASSERT_TRUE(v6) << v6.error().message();
  expect_echo(**v6, "mapped");

  auto bad = hop("socks5", socks.port(), "user", "wrong").Dial(base::Context::Background(), to);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrLoginRejected)) << bad.error().message();
  // Without a user the greeting offers no login, which this server refuses.
  auto none = hop("socks5", socks.port()).Dial(base::Context::Background(), to);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrLoginRejected)) << none.error().message();
  EXPECT_EQ(dial_text(hop("socks5", socks.port(), "user", "secret"), fmt::format("127.0.0.1:{}", free_port())),
            "proxy refused to connect: SOCKS5 code 5");
  EXPECT_EQ(dial_text(hop("socks5", socks.port(), "user", "secret"), std::string(256, 'n') + ":80"),
            "proxy refused to connect: bad target");
}

// The server never resolves the target: only the proxy, whose hosts file knows the name.
TEST(RealProxies, TargetNamesGoToTheProxyUnresolved) {
  std::string dir = make_temp_dir();
  LoopServer target(echo);
  Daemon tiny = start_tinyproxy(dir, {.hosts_file = hosts_file()});
  int sp = free_port();
  Daemon socks = Daemon::start({"unshare", "-rm", "sh", "-c",
                                fmt::format("mount --bind '{}' /etc/hosts && exec microsocks -i 127.0.0.1 -p {}",
                                            hosts_file(), sp)},
                               sp, dir + "/microsocks.log");
  std::string to = fmt::format("api.example.test:{}", target.port());
  for (const Upstream& up : {hop("http", tiny.port()), hop("socks5", socks.port())}) {
    SCOPED_TRACE(up.Scheme);
    auto s = up.Dial(base::Context::Background(), to);
    ASSERT_TRUE(s) << s.error().message();
    expect_echo(**s, "by name");
  }
}

// Answers every request with its request line, and " via" when a proxy forwarded it
// (tinyproxy marks what it forwards, not what it tunnels).
void mirror(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
  std::string line = head.substr(0, head.find("\r\n"));
  if (base::ascii_lower(head).find("\r\nvia:") != std::string::npos) line += " via";
  std::string r = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", line.size(), line);
  (void)!::write(fd, r.data(), r.size());
}

std::string get(HttpTransport& t, const std::string& url, int* status = nullptr) {
  HttpRequest req;
  req.url = url;
  auto r = t.RoundTrip(base::Context::Background(), req);
  if (!r) return "error: " + r.error().message();
  if (status) *status = (*r)->status;
  std::string body;
  char buf[4096];
  for (;;) {
    auto n = (*r)->read(buf, sizeof buf);
    if (!n) return "body error: " + n.error().message();
    if (*n == 0) return body;
    body.append(buf, *n);
  }
}

TEST(HTTPTransport, ThroughEachKindOfHop) {
  const std::string& dir = pki();
  LoopServer origin(mirror);
  Daemon tls_origin = start_stunnel(dir, "api", origin.port());
  Daemon tiny = start_tinyproxy(dir, {.user = "u", .pass = "pw", .hosts_file = hosts_file()});
  Daemon https_hop = start_stunnel(dir, "hop", tiny.port());
  int sp = free_port();
  Daemon socks = Daemon::start({"unshare", "-rm", "sh", "-c",
                                fmt::format("mount --bind '{}' /etc/hosts && exec microsocks -i 127.0.0.1 -p {} -u u -P pw",
                                            hosts_file(), sp)},
                               sp, dir + "/microsocks-t.log");
  std::string plain = fmt::format("http://api.example.test:{}/a?b=1", origin.port());
  std::string secure = fmt::format("https://api.example.test:{}/s", tls_origin.port());
  for (const Upstream& up : {hop("http", tiny.port(), "u", "pw"), hop("https", https_hop.port(), "u", "pw"),
                             hop("socks5", sp, "u", "pw")}) {
    SCOPED_TRACE(up.Scheme);
    auto t = up.HTTPTransport();
    // Plain targets are forwarded by an HTTP proxy, the rest tunnelled.
    std::string want = up.Scheme == "socks5" ? "GET /a?b=1 HTTP/1.1" : "GET /a?b=1 HTTP/1.1 via";
    EXPECT_EQ(get(*t, plain), want);
    EXPECT_EQ(get(*t, secure), "GET /s HTTP/1.1");
  }
  // Loopback targets go direct even through a hop that is not there.
  auto t = hop("http", free_port()).HTTPTransport();
  EXPECT_EQ(get(*t, fmt::format("http://127.0.0.1:{}/direct", origin.port())), "GET /direct HTTP/1.1");
  // Anything else fails as the hop's failure.
  std::string err = get(*t, plain);
  EXPECT_EQ(err, "error: proxy unreachable: connection refused");
  auto bad = hop("http", tiny.port()).HTTPTransport();
  int status = 0;
  EXPECT_EQ(get(*bad, secure), "error: proxy rejected the login");
  (void)get(*bad, plain, &status);
  EXPECT_EQ(status, 407);
}

}  // namespace
}  // namespace zvt::egress
