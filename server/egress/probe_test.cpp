// The egress probe: the line it prints, how it reads its proxy, the DNS query, and real
// runs of the probe program, inside a network namespace of its own (everything blocked)
// and on loopback stand-ins (everything open, the exit asked through a real tinyproxy).
#include "server/egress/probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "server/egress/test_proxies.hpp"
#include "testing/httpfake/http_fake.hpp"

namespace zvt::egress {
namespace {

namespace et = egress::testing;

// Each case gives the two variables and what must come out: user information and a trailing slash
// are dropped, IPv6 brackets and the port stay.
TEST(EgressProbe, ProxyOfTheEnvironment) {
  struct Case {
    const char* upper;
    const char* lower;
    const char* proxy;
    bool local;
  };
  // In the fourth case both variables are set and the upper-case one wins, so the loopback address
  // in the other must not make the result local.
  const Case cases[] = {
      {"", "", "", false},
      {"http://u:p@127.0.0.1:9", "", "127.0.0.1:9", true},
      {"", "http://[::1]:8080", "[::1]:8080", true},
      {"http://proxy.example.test:3128", "http://127.0.0.1:1", "proxy.example.test:3128", false},
      {"http://[bad", "http://127.0.0.1:7890", "", false},  // the lower-case one is not asked then
      {"http://localhost:3128/", "", "localhost:3128", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.upper) + " | " + c.lower);
    auto [proxy, local] = probeProxyOf(c.upper, c.lower);
    EXPECT_EQ(proxy, c.proxy);
    EXPECT_EQ(local, c.local);
  }
}

// The size adds up as 12 bytes of header, 1+7 for "example", 1+3 for "com", 1 zero byte for the
// root and 4 for type and class, which makes 29.
TEST(EgressProbe, DnsQueryOfTheDocumentationName) {
  std::string q = dnsQuery("example.com");
  ASSERT_EQ(q.size(), 29u);
  // The length is passed explicitly because the bytes contain zeros, at which a plain C string
  // would end.
  EXPECT_EQ(q.substr(0, 12), std::string("\x5a\x5a\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  // The literals are split after each length byte because a hex escape takes in every hex digit
  // that follows: "\x07example" would read the "e" as part of the number.
  EXPECT_EQ(q.substr(12), std::string("\x07" "example" "\x03" "com" "\x00\x00\x01\x00\x01", 17));
}

TEST(EgressProbe, LineRoundTripsAndOnlyTheLastLineCounts) {
  ProbeResult r;
  r.Proxy = "127.0.0.1:9";
  r.Local = true;
  r.UDP = "open";
  r.ExitIP = "203.0.113.7";
  const std::string line = encodeProbe(r);
  EXPECT_EQ(line,
            R"({"proxy":"127.0.0.1:9","local":true,"direct4":"blocked","direct6":"blocked","udp":"open",)"
            R"("dns":"blocked","exitIp":"203.0.113.7"})");
  // The earlier line that is also JSON must be passed over, and the blank lines at the end must
  // not count as the last line.
  auto back = probeFromOutput("welcome to zsh\n{\"note\":1}\n" + line + "\n\n");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Proxy, "127.0.0.1:9");
  EXPECT_TRUE(back->Local);
  EXPECT_EQ(back->UDP, "open");
  EXPECT_EQ(back->ExitIP, "203.0.113.7");
  // Shell is not part of the line, so decoding leaves it at its default.
  EXPECT_FALSE(back->Shell);
  // These cover no line at all, text that is not JSON, an array, a string where a boolean belongs,
  // a nested object, and a good line that is no longer the last.
  for (const std::string& bad : std::vector<std::string>{"", "not json", "[1,2]", R"({"local":"yes"})", R"({"proxy":{"a":1}})",
                          line + "\nsomething after"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(probeFromOutput(bad));
  }
  // Apart from its size this is a plain flat object, so only the limit of 4 KiB can refuse it.
  EXPECT_FALSE(decodeProbe("{\"proxy\":\"" + std::string(5000, 'a') + "\"}"));
}

TEST(EgressProbe, NoProxyList) {
  struct Case {
    const char* list;
    const char* host;
    bool match;
  };
  // A listed name covers itself and names below it, with or without a leading dot, but only at a
  // dot: "example.test" takes in "a.example.test" and not "badexample.test". A port or brackets in
  // the list do not prevent a match.
  const Case cases[] = {
      {"", "a.example.test", false},          {"*", "a.example.test", true},
      {"example.test", "a.example.test", true}, {".example.test", "example.test", true},
      {"example.test", "badexample.test", false}, {"localhost,127.0.0.1,::1", "::1", true},
      {"api.example.test:443", "api.example.test", true}, {"[::1]", "::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(noProxyMatches(c.list, c.host), c.match);
  }
}

// The probe program's output with `env` added to a clean environment.
base::ProcessOutput runProbe(const std::vector<std::string>& prefix, const std::vector<std::pair<std::string, std::string>>& env,
                             const std::vector<std::string>& program = {ZVT_PROBE_MAIN}) {
  base::Environ e;
  // Only these three are carried over, so proxy settings of the machine that runs the tests cannot
  // change what the probe reports.
  for (const char* keep : {"PATH", "HOME", "SSL_CERT_FILE"})
    if (const char* v = std::getenv(keep)) e.set(keep, v);
  // The case's own variables come last and so replace a kept one of the same name.
  for (const auto& [k, v] : env) e.set(k, v);
  base::ProcessSpec invocation;
  // The prefix wraps the program, as kIsolated does; an empty one starts the program directly.
  invocation.argv = prefix;
  invocation.argv.insert(invocation.argv.end(), program.begin(), program.end());
  invocation.env = e;
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Pipe;
  invocation.err = base::Stdio::Pipe;
  invocation.new_process_group = true;
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(60));
  auto out = base::run_process(ctx, invocation);
  cancel();
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  // A failed run has already been recorded above, and the empty output lets the caller go on to
  // its own checks without a special case.
  return out ? *out : base::ProcessOutput{};
}

// A new network namespace starts with its loopback interface down, hence the ip command. The first
// word after the script becomes $0 and the rest $@, so exec runs the program with its arguments
// and the status seen is the program's, not the shell's.
const std::vector<std::string> kIsolated = {"unshare", "-rn", "sh", "-c", "ip link set lo up; exec \"$0\" \"$@\""};

TEST(EgressProbe, InANamespaceWithoutNetworkEverythingIsBlocked) {
  auto out = runProbe(kIsolated, {});
  EXPECT_EQ(out.out,
            R"({"proxy":"","local":false,"direct4":"blocked","direct6":"blocked","udp":"blocked","dns":"blocked",)"
            R"("exitIp":""})"
            "\n");
  EXPECT_EQ(out.err, "");
  EXPECT_TRUE(out.status.ok());
  // Nothing listens on that port inside the namespace, so the proxy is reported but the exit
  // address stays empty.
  auto proxied = runProbe(kIsolated, {{"HTTPS_PROXY", "http://u:p@127.0.0.1:9"}});
  EXPECT_NE(proxied.out.find(R"({"proxy":"127.0.0.1:9","local":true,"direct4":"blocked")"), std::string::npos)
      << proxied.out;
  EXPECT_NE(proxied.out.find(R"("exitIp":""})"), std::string::npos) << proxied.out;
  EXPECT_TRUE(proxied.status.ok());
}

// The server program itself in its probe mode, when the test run names it (ctest does).
TEST(EgressProbe, TheServerProgramsProbeMode) {
  const char* bin = std::getenv("ZVT_BIN");
  if (bin == nullptr || ::access(bin, X_OK) != 0) GTEST_SKIP() << "the zvt program is not built";
  // The extra argument must not change the output.
  auto out = runProbe(kIsolated, {{"HTTPS_PROXY", "http://u:p@127.0.0.1:9"}}, {bin, "__egress_probe", "ignored"});
  EXPECT_EQ(out.out,
            R"({"proxy":"127.0.0.1:9","local":true,"direct4":"blocked","direct6":"blocked","udp":"blocked",)"
            R"("dns":"blocked","exitIp":""})"
            "\n");
  EXPECT_TRUE(out.status.ok());
}

// Answers every datagram with its own bytes.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The bind asked for port 0, so the number the kernel chose has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread takes one datagram, answers it, keeps a copy and ends.
    th_ = std::thread([this] {
      char buf[512];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // When no datagram came, the shutdown in the destructor ends the wait and there is nothing
      // to keep or answer.
      if (n > 0) {
        got_.assign(buf, static_cast<size_t>(n));
        ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string got() {
    // Joining waits for the datagram to be stored, so got_ needs no lock; the call blocks until
    // one has come.
    th_.join();
    // An empty thread takes the place of the joined one, so that the destructor or a second call
    // can join again.
    th_ = std::thread([] {});
    return got_;
  }

 private:
  int fd_ = -1, port_ = 0;
  std::string got_;
  std::thread th_;
};

// Listens on a port of the kernel's choosing on the IPv6 loopback address and returns the
// descriptor, which the caller closes. On failure it returns -1 and leaves port as it was.
int listen6(int& port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin6_port);
  return fd;
}

TEST(EgressProbe, OnLoopbackStandInsEverythingIsOpenAndTheExitComesThroughTheProxy) {
  const std::string dir = et::pki();
  int p4 = 0, p6 = 0;
  // Nobody accepts on these two listeners: the kernel completes a connection into the backlog,
  // which is enough for the direct tests to succeed.
  int l4 = et::listen_loopback(p4);
  int l6 = listen6(p6);
  if (l6 < 0) GTEST_SKIP() << "no IPv6 loopback here";
  UdpEcho udp;
  // The first echo service answers a page, the second the address.
  zvt::testing::HttpFake echo([](const zvt::testing::HttpRequest& r) {
    // The page has an address inside it, different from the right one, so a probe that merely
    // searched the text would be caught.
    if (r.target == "/page") return zvt::testing::HttpResponse{200, "<html>203.0.113.1</html>", "text/html"};
    return zvt::testing::HttpResponse{200, "203.0.113.9\n"};
  });
  auto tls = et::start_stunnel(dir, "api", echo.port());
  et::TinyproxyOptions o;
  o.hosts_file = et::hosts_file();
  auto proxy = et::start_tinyproxy(dir, o);
  const std::string via = "https://api.example.test:" + std::to_string(tls.port());
  auto out = runProbe({}, {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())},
                           {"ZVT_NET_DIRECT4", "127.0.0.1:" + std::to_string(p4)},
                           {"ZVT_NET_DIRECT6", "[::1]:" + std::to_string(p6)},
                           {"ZVT_NET_UDP", "127.0.0.1:" + std::to_string(udp.port())},
                           {"ZVT_NET_NAME", "localhost"},
                           {"ZVT_NET_ECHO", via + "/page " + via + "/ip"}});
  ::close(l4);
  ::close(l6);
  auto r = probeFromOutput(out.out);
  ASSERT_TRUE(r) << out.out << out.err;
  EXPECT_EQ(r->Proxy, "127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_TRUE(r->Local);
  EXPECT_EQ(r->Direct4, "open");
  EXPECT_EQ(r->Direct6, "open");
  EXPECT_EQ(r->UDP, "open");
  EXPECT_EQ(r->DNS, "open");
  EXPECT_EQ(r->ExitIP, "203.0.113.9");
  // The datagram must be the exact query for the name set in the environment.
  EXPECT_EQ(udp.got(), dnsQuery("localhost"));
  // Two requests show that the page was turned down and the second service was then asked.
  ASSERT_EQ(echo.requests().size(), 2u);
  EXPECT_EQ(echo.requests()[1].headers["user-agent"], "curl/8");
}

}  // namespace
}  // namespace zvt::egress
