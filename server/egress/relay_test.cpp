/*
 * Drives a real relay over loopback sockets and checks both what its clients receive and what its
 * stats record. Raw sockets give exact control over heads, half-closes and silence, while curl,
 * tinyproxy and stunnel stand for real clients and hops. Small loopback servers play the targets,
 * and the hop tests reach them under a name that the hop resolves. Timing tests either replace the
 * relay's clock or shorten its limits, then poll the stats until its threads have caught up. The
 * last tests fill the waiting and unproven places and check that a client with the token is still
 * answered.
 */
#include "server/egress/relay.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "base/strings.hpp"
#include "base/threads_testutil.hpp"
#include "server/egress/test_proxies.hpp"

namespace zvt::egress {
namespace {

using namespace testing;
using SysClock = std::chrono::system_clock;
using namespace std::chrono_literals;

// The caller owns the descriptor and must close it. The 20 s receive time-out turns a relay that
// never answers into a failed read instead of a test that hangs.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Expects a single write to take the whole text, which holds for the short requests used here. A
// failed ASSERT leaves this function, not the calling test.
void send_all(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), (ssize_t)s.size()); }

// An orderly end, a reset and the receive time-out all end the loop alike, so the callers judge by
// the text received.
std::string read_until_close(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads a byte at a time so that nothing after the blank line is consumed: tunnel bytes or a body
// stay in the socket for the next read. An empty result means the connection ended, or timed out,
// before a first byte.
std::string read_head(int fd) {
  std::string out;
  char c;
  while (out.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) out += c;
  return out;
}

// One request over a fresh connection; the whole answer until the relay closes.
std::string ask(int port, const std::string& req) {
  int fd = connect_to(port);
  send_all(fd, req);
  ::shutdown(fd, SHUT_WR);
  // The write side is shut by now, so a relay willing to keep the connection finds the end of the
  // stream when it looks for a second request, and closes. Otherwise this read would wait for an
  // idle limit.
  std::string r = read_until_close(fd);
  ::close(fd);
  return r;
}

// A response with no blank line gives an empty body too, so a case that expects no body must also
// check the status line.
std::string body_of(const std::string& resp) {
  auto at = resp.find("\r\n\r\n");
  return at == std::string::npos ? "" : resp.substr(at + 4);
}

// Takes the 32 characters after the user name in the relay's URL as the token. It needs a relay
// that has one: with no_auth the URL carries no login.
std::string auth_header(const Relay& r) {
  std::string url = r.URL();
  std::string token = url.substr(std::strlen("http://zvt:"), 32);
  return "Proxy-Authorization: " + basicAuth("zvt", token) + "\r\n";
}

std::shared_ptr<Relay> new_relay(RelayOptions o = {}) {
  auto r = Relay::New(std::move(o));
  EXPECT_TRUE(r) << r.error().message();
  return *r;
}

// A small origin server: answers every request with `body`, and keeps the last head it got.
struct Origin {
  // Guards last_head, which the server's handler writes and the test reads.
  std::mutex mu;
  std::string last_head;
  // Declared last, so it is destroyed first, while the mutex and string its handler uses still
  // exist.
  std::unique_ptr<LoopServer> srv;
  explicit Origin(std::string body) {
    srv = std::make_unique<LoopServer>([this, body](int fd) {
      std::string head = read_head(fd);
      {
        std::lock_guard lk(mu);
        last_head = head;
      }
      // Sent after the head is stored, so a test that has the answer finds the matching head. The
      // handler serves one request per connection, hence the close header.
      std::string r = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
      (void)!::write(fd, r.data(), r.size());
    });
  }
  std::string head() {
    std::lock_guard lk(mu);
    return last_head;
  }
  int port() const { return srv->port(); }
};

// Captures standard output alone and drops the exit status. Commands add 2>&1 to bring error text
// into the comparison, or echo the status themselves.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

TEST(Relay, AnswersWithoutAHop) {
  auto r = new_relay();
  ASSERT_TRUE(r);
  // The parts are 11 + 32 + 11 characters plus the port's digits, so a five-digit port makes 59.
  EXPECT_EQ(r->URL().size(), std::strlen("http://zvt:") + 32 + std::strlen("@127.0.0.1:") + std::to_string(r->Port()).size());
  int port = r->Port();
  std::string auth = auth_header(*r);
  struct Case {
    const char* name;
    std::string req;
    std::string status_line;
    std::string body;
  };
  // The token is checked before the target is looked at, so the first two cases get 407 whatever
  // they ask for. The wrong token has the right length, 32, and so reaches the comparison of
  // bytes; the later cases all carry the real one.
  const Case cases[] = {
      {"no credentials", "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required", ""},
      {"wrong token", "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\nProxy-Authorization: " +
                          basicAuth("zvt", std::string(32, '0')) + "\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required", ""},
      {"origin form", "GET / HTTP/1.1\r\nHost: example.test\r\n" + auth + "\r\n", "HTTP/1.1 400 Bad Request",
       "proxy only\n"},
      {"https without CONNECT", "GET https://example.test/ HTTP/1.1\r\nHost: example.test\r\n" + auth + "\r\n",
       "HTTP/1.1 400 Bad Request", "proxy only\n"},
      {"CONNECT with no hop", "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n" + auth + "\r\n",
       "HTTP/1.1 502 Bad Gateway", "Orvane: proxy unreachable: no proxy set\n"},
      {"forward with no hop", "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n" + auth + "\r\n",
       "HTTP/1.1 502 Bad Gateway", "Orvane: proxy unreachable: no proxy set\n"},
      {"CONNECT without a port", "CONNECT example.test HTTP/1.1\r\nHost: example.test\r\n" + auth + "\r\n",
       "HTTP/1.1 400 Bad Request", "bad target\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string resp = ask(port, c.req);
    EXPECT_EQ(resp.substr(0, resp.find("\r\n")), c.status_line) << resp;
    EXPECT_EQ(body_of(resp), c.body);
    // A 407 must carry the challenge, and a zero length so that a client keeping the connection
    // knows where the answer ends.
    if (c.status_line.find("407") != std::string::npos) {
      EXPECT_NE(resp.find("\r\nProxy-Authenticate: Basic realm=\"orvane\"\r\n"), std::string::npos);
      EXPECT_NE(resp.find("\r\nContent-Length: 0\r\n"), std::string::npos);
    }
  }
  // With no hop set, dial returns before it calls note, so the 502 answers above count as no
  // failure of a hop.
  EXPECT_EQ(r->Stats().Fails, 0);
}

TEST(Relay, LocalTargetsAndTheirPorts) {
  auto r = new_relay();
  LoopServer echo_srv(echo);
  Origin origin("local page");
  std::vector<int> asked;
  std::mutex mu;
  // Runs on the relay's worker threads, so the list of ports has its own lock. Just the two
  // servers' ports are allowed.
  r->SetLocal([&](int p) {
    std::lock_guard lk(mu);
    asked.push_back(p);
    return p == echo_srv.port() || p == origin.port();
  });
  std::string auth = auth_header(*r);

  int fd = connect_to(r->Port());
  send_all(fd, fmt::format("CONNECT localhost:{0} HTTP/1.1\r\nHost: localhost:{0}\r\n{1}\r\n", echo_srv.port(), auth));
  // Comparing the whole head shows that nothing is added to it; what follows in the socket belongs
  // to the tunnel.
  EXPECT_EQ(read_head(fd), "HTTP/1.1 200 Connection established\r\n\r\n");
  send_all(fd, "ping");
  char buf[4] = {};
  ASSERT_EQ(::read(fd, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ::close(fd);

  // The callback turns this port down, so nothing is dialled and the client gets the refusal as a
  // 502 body.
  std::string refused = ask(r->Port(), "CONNECT 127.0.0.1:9000 HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n" + auth + "\r\n");
  EXPECT_EQ(body_of(refused), "Orvane: proxy refused to connect: this local port is not allowed\n");
  // Without a port in the URL the callback is asked about 80, which the check of `asked` below
  // confirms.
  std::string no_port = ask(r->Port(), "GET http://localhost/x HTTP/1.1\r\nHost: localhost\r\n" + auth + "\r\n");
  EXPECT_EQ(body_of(no_port), "Orvane: proxy refused to connect: this local port is not allowed\n");
  {
    std::lock_guard lk(mu);
    EXPECT_NE(std::find(asked.begin(), asked.end(), 80), asked.end());
  }

  // Forwarded: no proxy credentials and no hop-by-hop headers go on; no User-Agent is made up.
  std::string page = ask(r->Port(), fmt::format("GET http://127.0.0.1:{}/p?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n{}"
                                                "Proxy-Connection: keep-alive\r\nConnection: close, X-Drop\r\n"
                                                "X-Drop: 1\r\nX-Keep: 2\r\n\r\n",
                                                origin.port(), auth));
  EXPECT_EQ(body_of(page), "local page");
  // Lower-cased so that the searches work however the header names were written on the way.
  std::string head = base::ascii_lower(origin.head());
  // The absolute URL is cut down to its path and query, the form an origin server expects.
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "get /p?q=1 http/1.1");
  // X-Drop is an ordinary header that must go because this request's Connection header names it;
  // X-Keep is not named there and has to arrive.
  for (const char* gone : {"proxy-authorization", "proxy-connection", "x-drop", "user-agent"})
    EXPECT_EQ(head.find(gone), std::string::npos) << gone << " in " << head;
  EXPECT_NE(head.find("x-keep: 2"), std::string::npos);

  // A body sent after the relay's go-ahead reaches the target whole.
  std::string up = run(fmt::format("printf 'abc' | curl -s -S --max-time 20 -H 'Expect: 100-continue' --data-binary @- "
                                   "-x '{}' 'http://127.0.0.1:{}/post' 2>&1",
                                   r->URL(), origin.port()));
  EXPECT_EQ(up, "local page");
  head = base::ascii_lower(origin.head());
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "post /post http/1.1");
  // The relay gives the go-ahead itself, so the expectation must not be passed on to the target.
  EXPECT_EQ(head.find("expect:"), std::string::npos);
  // The refused local ports do not count either: dial returns for loopback targets before it
  // reaches note.
  EXPECT_EQ(r->Stats().Fails, 0);
  EXPECT_EQ(r->Stats().LastOK, SysClock::time_point{});  // local targets make no note
}

TEST(Relay, StreamsChunksAndUpgrades) {
  auto r = new_relay();
  std::string auth = auth_header(*r);
  std::promise<void> got_first;
  // Shared, because the handler holds its own copy and waits on it from the server's side.
  auto first = got_first.get_future().share();
  LoopServer chunky([first](int fd) {
    read_head(fd);
    std::string a = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n";
    (void)!::write(fd, a.data(), a.size());
    first.wait();  // the client must see the first chunk before the second exists
    std::string b = "6\r\nsecond\r\n0\r\n\r\n";
    (void)!::write(fd, b.data(), b.size());
  });
  int fd = connect_to(r->Port());
  send_all(fd, fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nHost: x\r\n{}Connection: close\r\n\r\n", chunky.port(), auth));
  std::string seen;
  char buf[256];
  // A read may return part of the head or of the chunk, so the text is gathered until the word is
  // complete. A relay that held the answer back until its end would leave this read to time out.
  while (seen.find("first") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<size_t>(n));
  }
  got_first.set_value();
  // The request asked for Connection: close, so the relay ends the connection after the last chunk
  // and this read comes to an end.
  seen += read_until_close(fd);
  ::close(fd);
  EXPECT_NE(seen.find("second"), std::string::npos) << seen;

  // After the 101 both directions carry plain bytes; the handler echoes them, which shows that the
  // relay has stopped parsing HTTP on this connection.
  LoopServer upgrading([](int fd) {
    read_head(fd);
    std::string a = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: demo\r\nConnection: Upgrade\r\n\r\n";
    (void)!::write(fd, a.data(), a.size());
    echo(fd);
  });
  fd = connect_to(r->Port());
  send_all(fd, fmt::format("GET http://127.0.0.1:{}/ws HTTP/1.1\r\nHost: x\r\n{}Connection: Upgrade\r\nUpgrade: demo\r\n\r\n",
                           upgrading.port(), auth));
  std::string head = read_head(fd);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 101 Switching Protocols");
  send_all(fd, "after the switch");
  std::string back(16, '\0');
  // MSG_WAITALL waits for all 16 bytes, since the echo may come back in pieces.
  ASSERT_EQ(::recv(fd, back.data(), back.size(), MSG_WAITALL), 16);
  EXPECT_EQ(back, "after the switch");
  ::close(fd);
}

TEST(Relay, ThroughRealProxiesWithCurl) {
  std::string dir = make_temp_dir();
  std::string hosts = dir + "/hosts";
  // The hop resolves api.example.test from this file. The relay does not see the name as a
  // loopback one, so the request goes through the hop although the origin runs on this machine.
  write_text(hosts, "127.0.0.1 localhost\n127.0.0.1 api.example.test\n");
  Daemon tiny = start_tinyproxy(dir, {.hosts_file = hosts});
  // Allows CONNECT to port 443 alone, so a tunnel to the origin's port is refused by a hop that
  // otherwise works.
  Daemon strict = start_tinyproxy(dir, {.connect_ports = {443}, .hosts_file = hosts});
  Origin origin("from the origin");
  auto r = new_relay();
  r->Set(Upstream{.Scheme = "http", .Host = "127.0.0.1", .Port = tiny.port()});
  std::string url = fmt::format("http://api.example.test:{}/x", origin.port());
  // By default curl sends the absolute URL, which the relay forwards; with --proxytunnel it sends
  // CONNECT even for http. Both ways in must reach the origin.
  for (const char* mode : {"", "--proxytunnel"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(run(fmt::format("curl -s -S --max-time 20 {} -x '{}' '{}' 2>&1", mode, r->URL(), url)), "from the origin");
  }
  auto st = r->Stats();
  EXPECT_NE(st.LastOK, SysClock::time_point{});
  EXPECT_GT(st.DownBytes, 0u);
  EXPECT_GT(st.UpBytes, 0u);

  // A target the hop refuses is not the hop's failure.
  r->Set(Upstream{.Scheme = "http", .Host = "127.0.0.1", .Port = strict.port()});
  std::string refused = run(fmt::format("curl -s --max-time 20 --proxytunnel -x '{}' '{}' 2>&1; echo", r->URL(), url));
  st = r->Stats();
  // note returns early for ErrRefused, so neither the count nor the kind of error changes.
  EXPECT_EQ(st.Fails, 0);
  EXPECT_EQ(st.ErrKind, nullptr);
  EXPECT_GT(st.DownBytes, 0u);  // counters survive a change of hop

  // A hop that is not there is.
  Upstream gone{.Scheme = "http", .Host = "127.0.0.1", .Port = free_port()};
  r->Set(gone);
  std::string resp = ask(r->Port(), fmt::format("CONNECT api.example.test:443 HTTP/1.1\r\nHost: x\r\n{}\r\n", auth_header(*r)));
  EXPECT_EQ(body_of(resp), "Orvane: proxy unreachable: connection refused\n");
  st = r->Stats();
  EXPECT_EQ(st.Fails, 1);
  EXPECT_EQ(st.ErrKind, &ErrUnreachable);
  // The stats keep the detail by itself; the text sent to the client puts the kind, "proxy
  // unreachable", in front of it.
  EXPECT_EQ(st.ErrText, "connection refused");
  r->Set(gone);  // equal: the notes stay
  EXPECT_EQ(r->Stats().Fails, 1);
  // Taking the hop away is a real change, unlike setting an equal one, and clears the notes.
  r->Set(std::nullopt);
  EXPECT_EQ(r->Stats().Fails, 0);
}

TEST(Relay, HopLogins) {
  std::string dir = make_temp_dir();
  std::string hosts = dir + "/hosts";
  write_text(hosts, "127.0.0.1 localhost\n127.0.0.1 api.example.test\n");
  // This hop demands a login. The same hop is used first with the right one and then with none.
  Daemon tiny = start_tinyproxy(dir, {.user = "u", .pass = "pw", .hosts_file = hosts});
  Origin origin("behind a login");
  auto r = new_relay();
  std::string url = fmt::format("http://api.example.test:{}/", origin.port());
  r->Set(Upstream{.Scheme = "http", .Host = "127.0.0.1", .Port = tiny.port(), .User = "u", .Pass = "pw"});
  for (const char* mode : {"", "--proxytunnel"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(run(fmt::format("curl -s -S --max-time 20 {} -x '{}' '{}' 2>&1", mode, r->URL(), url)), "behind a login");
  }
  // The hop's 407 to a forwarded request is the hop's failure, not the child's answer.
  r->Set(Upstream{.Scheme = "http", .Host = "127.0.0.1", .Port = tiny.port()});
  std::string resp = ask(r->Port(), fmt::format("GET {} HTTP/1.1\r\nHost: api.example.test\r\n{}\r\n", url, auth_header(*r)));
  // Passed on as it came, the hop's 407 would look to the client like a rejection of its relay
  // token, so it becomes a 502.
  EXPECT_EQ(resp.substr(0, resp.find("\r\n")), "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(body_of(resp), "Orvane: proxy rejected the login\n");
  auto st = r->Stats();
  EXPECT_EQ(st.Fails, 1);
  EXPECT_EQ(st.ErrKind, &ErrLoginRejected);
  // The kind says all there is to say about a rejected login, so the detail stays empty.
  EXPECT_EQ(st.ErrText, "");
  EXPECT_EQ(resp.find("pw"), std::string::npos);
}

TEST(Relay, ThroughAnHttpsHop) {
  const std::string& dir = pki();
  Daemon tiny = start_tinyproxy(dir, {.user = "u", .pass = "pw", .hosts_file = hosts_file()});
  // stunnel ends the TLS and hands the plain bytes to tinyproxy, so the relay has to speak TLS to
  // its hop and still send the login inside it.
  Daemon tls = start_stunnel(dir, "hop", tiny.port());
  Origin origin("over TLS to the hop");
  auto r = new_relay();
  r->Set(Upstream{.Scheme = "https", .Host = "127.0.0.1", .Port = tls.port(), .User = "u", .Pass = "pw"});
  std::string url = fmt::format("http://api.example.test:{}/", origin.port());
  for (const char* mode : {"", "--proxytunnel"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(run(fmt::format("curl -s -S --max-time 20 {} -x '{}' '{}' 2>&1", mode, r->URL(), url)),
              "over TLS to the hop");
  }
  EXPECT_EQ(r->Stats().Fails, 0);
}

// Tunnels of a replaced hop: quiet ones go at the next sweep, busy ones at the latest limit.
TEST(Relay, StaleTunnelsAfterAHopChange) {
  // Milliseconds added to the relay's clock. Atomic, because the relay's threads read it while the
  // test moves it.
  std::atomic<int64_t> fake{0};
  auto base_time = SysClock::now();
  RelayOptions o;
  // The pause between sweeps runs on real time, while ages are measured with the clock below. A
  // short pause lets a jump of the fake clock take effect quickly.
  o.sweep_every = std::chrono::milliseconds(10);
  o.now = [&]() -> SysClock::time_point {
    return base_time + std::chrono::milliseconds(fake.load());
  };
  auto r = new_relay(o);
  LoopServer echo_srv(echo);
  std::string auth = auth_header(*r);
  // These tunnels go to a loopback target and never touch a hop, yet dial records the current
  // generation for them as well, so a change of hop makes them stale.
  auto open_tunnel = [&] {
    int fd = connect_to(r->Port());
    send_all(fd, fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: x\r\n{1}\r\n", echo_srv.port(), auth));
    EXPECT_EQ(read_head(fd), "HTTP/1.1 200 Connection established\r\n\r\n");
    return fd;
  };
  // Sends a byte and waits for its echo. The traffic also renews the tunnel's idle time, so
  // calling this is part of the set-up and not just a check.
  auto alive = [](int fd) {
    send_all(fd, "x");
    char c;
    return ::read(fd, &c, 1) == 1;
  };
  int quiet = open_tunnel(), busy = open_tunnel();
  // Setting a different hop is what makes both tunnels stale; nothing is dialled through it.
  r->Set(Upstream{.Scheme = "http", .Host = "127.0.0.1", .Port = 1});
  fake += 1000;
  EXPECT_TRUE(alive(busy));  // touched at the new time
  // The default idle limit has to lie above 1500 ms and at or below 2500 ms for one tunnel to go
  // and the other to stay.
  fake += 1500;              // quiet for 2.5 s, busy for 1.5 s
  // Waits up to 500 times 10 ms, about 5 s of real time, for the sweeping thread to run and the
  // tunnel to end.
  for (int i = 0; i < 500 && r->Stats().Live > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(r->Stats().Live, 1);
  char c;
  // An orderly end and a reset both count as closed.
  EXPECT_LE(::read(quiet, &c, 1), 0);
  EXPECT_TRUE(alive(busy));
  // Adds 600000 ms, so the change of hop is now 602.5 s old on the relay's clock.
  fake += 10 * 60 * 1000;
  (void)alive(busy);  // still moving bytes, yet ten minutes have passed since the change
  for (int i = 0; i < 500 && r->Stats().Live > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(r->Stats().Live, 0);
  ::close(quiet);
  ::close(busy);
}

TEST(Relay, StaleForwardedRequestIsCut) {
  std::atomic<int64_t> fake{0};
  auto base_time = SysClock::now();
  RelayOptions o;
  o.sweep_every = std::chrono::milliseconds(10);
  // Real time plus the test's own offset, so 2.5 s of silence can be had without waiting for it.
  o.now = [&]() -> SysClock::time_point { return base_time + std::chrono::milliseconds(fake.load()); };
  auto r = new_relay(o);
  LoopServer endless([](int fd) {
    read_head(fd);
    std::string a = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nmore\r\n";
    (void)!::write(fd, a.data(), a.size());
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {  // until the relay cuts it
    }
  });
  int fd = connect_to(r->Port());
  send_all(fd, fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nHost: x\r\n{}\r\n", endless.port(), auth_header(*r)));
  std::string seen;
  char buf[256];
  while (seen.find("more") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<size_t>(n));
  }
  // A forwarded request is counted among the live connections just as a tunnel is, which is what
  // lets the sweep find it.
  EXPECT_EQ(r->Stats().Live, 1);
  r->Set(Upstream{.Scheme = "http", .Host = "127.0.0.1", .Port = 1});
  // The same 2500 ms of quiet that ended the idle tunnel in the test before.
  fake += 2500;
  // The closing chunk must be missing: with it the client would take the cut answer for a complete
  // one.
  EXPECT_EQ(read_until_close(fd).find("0\r\n\r\n"), std::string::npos);  // cut, not ended
  ::close(fd);
  for (int i = 0; i < 500 && r->Stats().Live > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(r->Stats().Live, 0);
}

TEST(Relay, HalfClosedTunnelLingersWhileBytesFlow) {
  RelayOptions o;
  // Shorter than the ten ticks together, which take about 1 s, but longer than the 100 ms between
  // two of them. A limit counted from the half-close would cut the answer after about three ticks;
  // one renewed by traffic lets all ten through.
  o.half = std::chrono::milliseconds(300);
  auto r = new_relay(o);
  LoopServer talker([](int fd) {
    char buf[64];
    // Ends once the relay has passed the client's half-close on to the target.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    // The client is done writing; keep answering for a while.
    for (int i = 0; i < 10; ++i) {
      (void)!::write(fd, "tick", 4);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The talker keeps its side open after the last tick, so it is the relay that has to end the
    // tunnel.
    while (::read(fd, buf, sizeof buf) > 0) {  // until the relay lets go
    }
  });
  int fd = connect_to(r->Port());
  send_all(fd, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: x\r\n{}\r\n", talker.port(), auth_header(*r)));
  EXPECT_EQ(read_head(fd), "HTTP/1.1 200 Connection established\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  std::string got = read_until_close(fd);  // ends by the idle limit, not by the talker
  std::string want;
  for (int i = 0; i < 10; ++i) want += "tick";
  EXPECT_EQ(got, want);
  ::close(fd);
}

TEST(Relay, WithoutTokenOnlyThisUsersSockets) {
  // Without a token the relay looks up the owner of each client's socket and compares it with its
  // own uid.
  auto r = new_relay({.no_auth = true});
  Origin origin("for me");
  EXPECT_EQ(r->URL(), fmt::format("http://127.0.0.1:{}", r->Port()));
  // curl runs as the user who runs the test, so the uids match.
  std::string mine = run(fmt::format("curl -s --max-time 20 -x '{}' 'http://127.0.0.1:{}/' 2>&1", r->URL(), origin.port()));
  EXPECT_EQ(mine, "for me");
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // Runs curl under another uid. serve returns before reading the request, so no answer is
  // written; the echo adds curl's exit status to the output.
  std::string other = run(fmt::format(
      "setpriv --reuid=65534 --regid=65534 --clear-groups curl -s --max-time 20 -x '{}' 'http://127.0.0.1:{}/'; echo \" rc=$?\"",
      r->URL(), origin.port()));
  EXPECT_EQ(other, " rc=52\n");  // an empty reply: closed unanswered
}

TEST(Relay, CloseEndsTunnelsAndLaterSets) {
  auto r = new_relay();
  LoopServer echo_srv(echo);
  int fd = connect_to(r->Port());
  send_all(fd, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: x\r\n{}\r\n", echo_srv.port(), auth_header(*r)));
  EXPECT_EQ(read_head(fd), "HTTP/1.1 200 Connection established\r\n\r\n");
  r->Close();
  char c;
  // Close must also end a tunnel that is open and idle, so this read returns without waiting for
  // the time-out.
  EXPECT_LE(::read(fd, &c, 1), 0);
  ::close(fd);
  // Setting a hop after Close must neither record a failure nor open the port again.
  r->Set(Upstream{.Scheme = "http", .Host = "127.0.0.1", .Port = 1});
  EXPECT_EQ(r->Stats().Fails, 0);
  EXPECT_FALSE(port_open(r->Port()));
}

// The kernel keeps one entry per thread of the process in this directory.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Any local program can connect: connections that send nothing hold no thread, those that
// have not shown the token hold a few at most, and at the thread limit a connection is
// refused while the relay (and the process) goes on.
TEST(Relay, ConnectionsBeforeTheTokenAreCheapAndTheThreadLimitRefuses) {
  auto r = new_relay();
  ASSERT_TRUE(r);
  // Carries the token but meets no hop, so the 502 comes from the relay itself and shows that a
  // worker read and answered the request.
  const std::string forward = "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n" + auth_header(*r) + "\r\n";
  auto answered = [&] {
    std::string resp = ask(r->Port(), forward);
    return resp.substr(0, resp.find("\r\n")) == "HTTP/1.1 502 Bad Gateway";
  };
  // One request goes first, so that threads started for it are already in the count below.
  ASSERT_TRUE(answered());
  const int before = threadCount();
  std::vector<int> idle;
  // 200 stays under the 256 waiting places, so none is put out to make room.
  for (int i = 0; i < 200; ++i) idle.push_back(connect_to(r->Port()));
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(threadCount() - before, 20) << "idle connections hold threads";
  // A first byte of a head that never ends: each such connection holds a worker, but only so many.
  for (int i = 0; i < 100; ++i) send_all(idle[i], "G");
  std::this_thread::sleep_for(300ms);
  // Of the 100 unfinished heads at most 32 may hold places at once; the other 20 leave room for
  // threads that are just ending or belong to something else.
  EXPECT_LT(threadCount() - before, 32 + 20) << "connections without the token hold threads";
  for (int fd : idle) ::close(fd);

  {
    // Holds for this block, so the relay can start threads again when it looks for recovery below.
    base::testing::NoNewThreads limit;
    ASSERT_TRUE(limit);
    // More than the workers waiting: some connections must be refused, none may end the process.
    // Each answered connection stays open for its next request, holding its worker.
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i) {
      fds.push_back(connect_to(r->Port()));
      send_all(fds.back(), forward);
    }
    int refused = 0;
    for (int fd : fds)
      if (read_head(fd).empty()) ++refused;
    // Closed after all the answers have been read: closing earlier would free workers for
    // connections still to be judged, and perhaps none would be refused.
    for (int fd : fds) ::close(fd);
    EXPECT_GT(refused, 0);
  }
  // Workers need a moment to notice that their clients have gone, so the request is tried up to
  // 100 times with 50 ms between.
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    back = answered();
    if (!back) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(back);
}

// Connections that never send are closed after the head's time-out, like a served one that
// sends no head: more than the waiting places of them cannot keep the relay from answering.
TEST(Relay, SilentConnectionsWaitNoLongerThanAHead) {
  RelayOptions o;
  o.header_timeout = 300ms;
  auto r = new_relay(o);
  ASSERT_TRUE(r);
  const std::string forward = "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n" + auth_header(*r) + "\r\n";
  std::vector<int> silent;
  // Four more than the 256 waiting places, so a few may be put out to make room while the rest
  // must go by the time-out.
  for (int i = 0; i < 260; ++i) silent.push_back(connect_to(r->Port()));
  size_t closed = 0;
  for (int fd : silent) {
    // Replaces the 20 s set by connect_to; 5 s is still far above the 300 ms limit under test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    // A reset counts as closed as well. A receive time-out leaves the loop, so the count falls
    // short of the total and the expectation fails.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ++closed;
    else break;  // still held: the others would wait as long
  }
  for (int fd : silent) ::close(fd);
  EXPECT_EQ(closed, silent.size()) << "a silent connection was held past the head's time-out";
  std::string resp = ask(r->Port(), forward);
  EXPECT_EQ(resp.substr(0, resp.find("\r\n")), "HTTP/1.1 502 Bad Gateway");
}

// Connections that send nothing, or a head they never finish, may not keep out one that shows
// the token: with more of both than there are places, an authenticated tunnel is still opened
// while the newest of the silent ones are still held.
TEST(Relay, UnfinishedHeadsMakeRoomForTheToken) {
  auto r = new_relay();
  ASSERT_TRUE(r);
  LoopServer echo_srv(echo);
  r->SetLocal([&](int p) { return p == echo_srv.port(); });
  std::vector<int> started;
  // Eight more than the 32 unproven places. Each sends the start of a head and no more, so the
  // oldest have to make room for the later ones.
  for (int i = 0; i < 40; ++i) {
    started.push_back(connect_to(r->Port()));
    send_all(started.back(), "CONNECT ");
  }
  std::this_thread::sleep_for(200ms);  // the workers have them
  std::vector<int> silent;
  // 300 against 256 waiting places: the first 44 are put out, and the tunnel's own connection may
  // push out one more.
  for (int i = 0; i < 300; ++i) silent.push_back(connect_to(r->Port()));

  int fd = connect_to(r->Port());
  send_all(fd, fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n{1}\r\n", echo_srv.port(),
                           auth_header(*r)));
  // Both kinds of place are full by now, so this answer shows that the connection got past the
  // waiting ones and then took an unfinished head's place.
  EXPECT_EQ(read_head(fd), "HTTP/1.1 200 Connection established\r\n\r\n");
  send_all(fd, "ping");
  char buf[4] = {};
  EXPECT_EQ(::read(fd, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ::close(fd);

  // Only the oldest made room: the newest silent ones are still open and unanswered.
  int open = 0;
  // Looks at numbers 100 to 299. At most about the first 45 were put out, so these must be
  // untouched.
  for (size_t i = silent.size() - 200; i < silent.size(); ++i) {
    // POLLRDHUP reports a close by the relay and POLLIN an answer. With a wait of 0, a result of 0
    // means that neither has happened.
    pollfd p{silent[i], POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0) ++open;
  }
  EXPECT_EQ(open, 200);
  for (int s : silent) ::close(s);
  for (int s : started) ::close(s);
}

}  // namespace
}  // namespace zvt::egress
