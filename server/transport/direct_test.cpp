/*
 * Runs the real server on a loopback port over a temporary folder tree and checks what a client
 * sees on the wire. Plain requests go through a one-shot HTTP helper, sealed sessions through the
 * test client, and partial or silent traffic through raw sockets. The fixture binds first, then
 * serves on its own thread, and the server's callbacks record into members guarded by a mutex or
 * held as atomics. Settings and handlers must be in place before the server starts; stopping
 * cancels the context and joins the thread, after which a test may start again. The last test
 * checks the socket-table helpers without a server.
 */
#include "server/transport/direct.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <zlib.h>

#include "base/file.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "server/transport/addr.hpp"
#include "server/transport/crypto.hpp"
#include "server/transport/direct_internal.hpp"
#include "server/transport/media.hpp"
#include "server/transport/websocket.hpp"
#include "testing/testclient/test_client.hpp"

namespace zvt::transport {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// start() sets this one string as both Token and EncKey, and signedQuery() signs with it, so
// signatures, the handshake and the media key all follow from the same value.
constexpr std::string_view kKey = "k3y-of-the-pairing-0123456789abc";

// A status of 0 means the answer could not be read whole, so it matches no expected status. A
// missing header reads as "", which lets a test expect "" to say the header must be absent.
struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& n) const {
    auto it = headers.find(n);
    return it == headers.end() ? "" : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh loopback connection.
HttpResult httpDo(const std::string& addr, const std::string& method, const std::string& target,
                  const Headers& headers = {}, const std::string& body = "") {
  // Everything here blocks, and the connection closes when the function returns. A failed connect
  // or write throws; only a failed read is turned into a result, with status 0.
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  auto hp = splitHostPort(addr);
  sock.connect({asio::ip::make_address(hp->host), static_cast<uint16_t>(std::stoi(hp->port))});
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  bool hostSet = false;
  for (const auto& [k, v] : headers) {
    req.set(k, v);
    // Tests may send a foreign Host while still connecting to the loopback address, so the default
    // Host is filled in only when the caller gave none, whatever its letter case.
    hostSet |= base::iequals_ascii(k, "Host");
  }
  if (!hostSet) req.set(http::field::host, addr);
  req.body() = body;
  // A POST without a body still needs its length stated as 0; a GET without one goes out with no
  // Content-Length at all.
  if (!body.empty() || method == "POST") req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // The parser's default limit for a response body is 8 MiB; this raises it to 64 MiB.
  p.body_limit(64 << 20);
  // The answer to HEAD may state a Content-Length although no body follows. Without this the
  // parser would wait for bytes that never come.
  p.skip(method == "HEAD");
  beast::error_code ec;
  http::read(sock, buf, p, ec);
  HttpResult out;
  if (ec) return out;
  out.status = p.get().result_int();
  for (const auto& f : p.get()) out.headers[base::ascii_lower(f.name_string())] = std::string(f.value());
  out.body = p.get().body();
  return out;
}

// Builds an upgrade request by hand so that httpDo can show the plain HTTP status of the attempt,
// 101 or a refusal. Host and Origin are free to differ from the address really connected to.
Headers upgradeHeaders(std::string host, std::optional<std::string> origin = std::nullopt) {
  Headers h = {{"Host", std::move(host)},
               {"Upgrade", "websocket"},
               {"Connection", "Upgrade"},
               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
               {"Sec-WebSocket-Version", "13"}};
  // No origin means the header is left out entirely, as a client that is not a browser does; that
  // is a different case from an origin such as "null".
  if (origin) h.emplace_back("Origin", *origin);
  return h;
}

// Escapes all but the unreserved characters, so a slash becomes %2F, and a backslash, an ampersand
// or a NUL byte reaches the server as part of the value instead of breaking the query.
std::string esc(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

// Each test gets a fresh fixture with its own folders, server and records. The members are shared
// between the test's thread and the server's callbacks, so a new one needs the mutex, an atomic,
// or to be written before start() or read after stop().
class DirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder is made canonical because inData() compares canonical paths with data_;
    // behind a symbolic link no path would match. The process id and the counter keep parallel
    // runs and successive tests apart.
    base_ = fs::canonical(fs::temp_directory_path()).string() + "/zvt-direct-" + std::to_string(::getpid()) + "-" +
            std::to_string(counter_++);
    fs::remove_all(base_);
    web_ = base_ + "/web";
    data_ = base_ + "/data";
    fs::create_directories(web_ + "/assets");
    fs::create_directories(data_);
    write(web_ + "/index.html", "<html><head><title>t</title></head><body>app</body></html>");
    write(web_ + "/assets/app.js", std::string(4000, 'j'));
    // The upper-case extension checks that the choice to compress ignores letter case. The files
    // are 4000 equal bytes, so they shrink well and a range's expected content is easy to write
    // down.
    write(web_ + "/assets/UPPER.JS", std::string(4000, 'u'));
    write(web_ + "/assets/pic.png", std::string(4000, 'p'));
    write(data_ + "/hello.txt", std::string(3000, 'h'));
    write(data_ + "/empty.bin", "");
  }
  void TearDown() override {
    // The server goes first, since its callbacks use this fixture and its requests use the folders
    // about to be deleted.
    stop();
    fs::remove_all(base_);
  }
  static void write(const std::string& p, const std::string& s) { ASSERT_TRUE(base::write_file_atomic(p, s, 0644)); }

  // A resolver confined to the data folder.
  PathResolver inData() {
    // weakly_canonical follows links in the part of the path that exists and keeps the rest as it
    // is. A missing file inside the data folder therefore resolves, and the endpoint can answer
    // 404 for it, while /etc/passwd fails the check and gives 403.
    return [this](const std::string& p) -> base::Result<std::string> {
      std::string c = base::clean_path(p);
      std::error_code ec;
      fs::path parent = fs::weakly_canonical(c, ec);
      if (ec || !base::path_within(parent.string(), data_)) return base::Failf("outside");
      return parent.string();
    };
  }

  // Fills in working defaults, lets the test change any of them through configure, and only then
  // binds and serves. After stop() it can be called again, which builds a new server on a new
  // port.
  void start(const std::function<void(Direct&)>& configure = {}) {
    d_ = std::make_unique<Direct>();
    d_->Addr = "127.0.0.1:0";
    d_->Token = d_->EncKey = std::string(kKey);
    d_->PingID = "ping-123";
    d_->WebRoot = web_;
    d_->ResolveRead = inData();
    d_->ResolveWrite = inData();
    d_->ResolveApproval = [this](const std::string& id, const std::string& b) {
      std::lock_guard lk(mu_);
      approvals_.push_back(id + "=" + b);
    };
    d_->NoteUpload = [this](const std::string& folder, const std::string& name) {
      std::lock_guard lk(mu_);
      notes_.push_back(folder + "|" + name);
    };
    if (configure) configure(*d_);
    // Binding before the thread starts makes the port chosen for ":0" known here, and lets a
    // client connect without waiting for Serve to begin.
    ASSERT_TRUE(d_->Listen());
    addr_ = d_->BoundAddr();
    auto [c, cancel] = base::Context::Background().with_cancel();
    ctx_ = c;
    cancel_ = cancel;
    serving_ = std::thread([this] {
      // handled_ goes up only after handle_ has returned, so a test that sees the count change
      // knows its callback is finished with whatever it refers to.
      served_ = d_->Serve(*ctx_, [this](const base::Context& ctx, std::shared_ptr<Conn> conn) {
        local_ = isLocalPage(*conn);
        if (handle_) handle_(ctx, *conn);
        ++handled_;
        (void)conn->Close();
      });
    });
  }
  void stop() {
    // The thread doubles as the running flag: a test may stop the server itself, and the second
    // call from TearDown then does nothing.
    if (!serving_.joinable()) return;
    cancel_();
    // served_ is written by the serving thread without a lock, so it may be read only after this
    // join.
    serving_.join();
    EXPECT_TRUE(served_) << "a cancelled server returns no error";
  }

  // params go into the URL and fields into the signature, separately, so a test can sign something
  // other than what it sends. The first field names the endpoint, such as "file" or "upload". skew
  // moves the time stamp, in seconds, away from the current time.
  std::string signedQuery(const std::vector<std::pair<std::string, std::string>>& params,
                          const std::vector<std::string>& fields, int64_t skew = 0) {
    const int64_t now = (clock_ ? *clock_
                                : std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch()).count()) +
                        skew;
    std::string exp = std::to_string(now);
    std::string q;
    for (const auto& [k, v] : params) q += k + "=" + esc(v) + "&";
    return q + "exp=" + exp + "&auth=" + mediaSignature(kKey, fields, exp);
  }

  // Pins the server's clock and the signer's to one second, so a case one second past the
  // window stays past it however long the requests take.
  void pinClock(Direct& d) {
    clock_ = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
    // The lambda holds its own copy of the second, so the server never reads clock_. It has to be
    // set through start()'s configure, before serving begins.
    d.settings.nowUnix = [t = *clock_] { return t; };
  }

  // Static because every test constructs a new fixture; an ordinary member would start at 0 each
  // time and give all tests of a process the same folder.
  static inline int counter_ = 0;
  std::optional<int64_t> clock_;
  std::string base_, web_, data_, addr_;
  std::unique_ptr<Direct> d_;
  std::optional<base::Context> ctx_;
  base::CancelFunc cancel_;
  std::thread serving_;
  base::Status served_;
  // Called without a lock on the server's side, so a test assigns it before start(). Left empty,
  // the session is just counted and closed.
  std::function<void(const base::Context&, Conn&)> handle_;  // before the handler closes
  std::atomic<int> handled_{0};
  std::atomic<bool> local_{false};
  std::mutex mu_;
  std::vector<std::string> approvals_, notes_;
};

TEST_F(DirectTest, PingAndMethods) {
  start();
  auto r = httpDo(addr_, "GET", "/zvt-ping");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"quorrel":true,"id":"ping-123"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(httpDo(addr_, "POST", "/zvt-ping").status, 200) << "any method";
  // A path that is no endpoint belongs to the web client, which takes GET and HEAD only, hence 405
  // here but 200 for a POST to the ping.
  r = httpDo(addr_, "POST", "/");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "method not allowed");
}

TEST_F(DirectTest, OriginAndHostRule) {
  start();
  const std::string port = splitHostPort(addr_)->port;
  const std::string lo = "127.0.0.1:" + port;
  // All rows connect to the same loopback address and differ only in headers. IP addresses,
  // localhost and .local names pass as Host, while example.com fails even with a matching Origin.
  // An Origin must agree with the Host, except that loopback spellings count as equal when their
  // ports match.
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    int want;
  } cases[] = {
      {"example.com", std::nullopt, 403},
      {"foo.local", std::nullopt, 101},
      {"192.168.1.5:7280", std::nullopt, 101},
      {"192.168.1.5", std::nullopt, 101},
      {"[fe80::1]:7280", std::nullopt, 101},
      {"localhost:7280", std::nullopt, 101},
      {"192.168.1.5:7280", "http://evil.example", 403},
      {"192.168.1.5:7280", "http://192.168.1.5:7280", 101},
      {"example.com", "http://example.com", 403},
      {lo, "null", 403},
      {lo, "http:", 403},
      {lo, "http://localhost:" + port, 101},  // the own page under another loopback spelling
      {lo, "http://[::1]:" + port, 101},
      {lo, "http://localhost:1", 403},        // another loopback server's page
      {lo, "http://app.internal", 403},       // any other site open in the user's browser
  };
  for (const auto& c : cases) {
    // httpDo stops at the status and drops the connection, so the sealed handshake plays no part
    // and the row is judged on its headers alone.
    auto r = httpDo(addr_, "GET", "/ws", upgradeHeaders(c.host, c.origin));
    EXPECT_EQ(r.status, c.want) << c.host << " " << c.origin.value_or("-");
    if (c.want == 403) {
      EXPECT_EQ(r.body, "forbidden");
    }
  }
  stop();
  start([](Direct& d) { d.Token = d.EncKey = ""; });
  // lo and port still come from the first server, but they agree with each other, and this same
  // pair was given 101 above. The empty key is what changes the answer.
  EXPECT_EQ(httpDo(addr_, "GET", "/ws", upgradeHeaders(lo, "http://localhost:" + port)).status, 403)
      << "the cross-origin exception needs a pairing key";
}

TEST_F(DirectTest, SealedSessionReachesTheHandler) {
  start();
  auto ctx = base::Context::Background();
  testing::TestClientOptions o;
  o.key = std::string(kKey);
  auto c = testing::TestClient::Dial(ctx, addr_, o);
  ASSERT_TRUE(c) << c.error().message();
  (void)(*c)->ReadRaw(ctx);  // the handler closes at once
  // Waits at most 200 × 10 ms = 2 s for the count, which is raised on the server's side.
  for (int i = 0; i < 200 && handled_ == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handled_, 1);
  EXPECT_TRUE(local_) << "loopback peer and Host: the desktop app's own page";
}

// What a handler sends before its first read is held back and leaves with that read (or its
// close), and a message the client sent before the first read is that read's answer.
TEST_F(DirectTest, OpeningFramesAndAnEarlyMessageGoThrough) {
  std::mutex mu;
  std::vector<std::string> got;
  handle_ = [&](const base::Context& ctx, Conn& conn) {
    protocol::Outbound f;
    f.type = "error";
    f.message = "one";
    if (!conn.Write(ctx, f)) return;
    f.message = "two";
    if (!conn.Write(ctx, f)) return;
    auto in = conn.Read(ctx);
    std::lock_guard lk(mu);
    // A failed read is recorded as text, so the comparison at the end shows the reason instead of
    // an empty list.
    got.push_back(in ? in->type : "failed: " + in.error().message());
    if (!in) return;
    f.message = "three";
    (void)conn.Write(ctx, f);  // then closed by the handler, unread
  };
  start();
  auto [ctx, cancel] = base::Context::Background().with_timeout(10s);
  testing::TestClientOptions o;
  o.key = std::string(kKey);
  auto c = testing::TestClient::Dial(ctx, addr_, o);
  ASSERT_TRUE(c) << c.error().message();
  // Sent before any frame is read here, so it may arrive while the handler is still writing its
  // first two; the handler's Read must still return it.
  ASSERT_TRUE((*c)->Send(ctx, R"({"type":"listWindows"})"));
  for (const char* want : {"one", "two", "three"}) {
    auto f = (*c)->ReadFrame(ctx);
    ASSERT_TRUE(f) << want << ": " << f.error().message();
    EXPECT_NE(f->find(want), std::string::npos) << *f;
  }
  // The handler refers to mu and got on this stack, so the wait also makes sure it is done with
  // them before the test returns.
  for (int i = 0; i < 500 && handled_ == 0; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lk(mu);
  EXPECT_EQ(got, std::vector<std::string>{"listWindows"});
}

// The handshake runs on the connection's I/O thread: a wrong answer is closed with the
// handshake's policy code, a client that stops answering is cut at the limit, and one still
// waiting when the server stops does not hold the stop up.
TEST_F(DirectTest, AStalledHandshakeEndsAtItsLimitAndWithTheServer) {
  start([](Direct& d) { d.settings.handshakeLimit = 1s; });
  auto [ctx, cancel] = base::Context::Background().with_timeout(30s);
  // Opens the WebSocket and reads the server's key but sends nothing back, which leaves the
  // handshake half done for each case to finish in its own way. Returns null when the dial failed.
  auto dialled = [&] {
    auto ws = DialWebSocket(ctx, addr_, "/ws", {});
    EXPECT_TRUE(ws) << ws.error().message();
    if (!ws) return std::unique_ptr<WebSocket>();
    auto hello = (*ws)->Read(ctx);
    EXPECT_TRUE(hello && hello->binary && hello->data.size() == kX25519KeySize)
        << "the server's public key comes first";
    return std::move(*ws);
  };
  auto wrong = dialled();
  ASSERT_TRUE(wrong);
  // One byte short of the 32 an X25519 key has, so the server can refuse the answer without
  // waiting for its time limit.
  ASSERT_TRUE(wrong->Write(ctx, std::string(31, 'k'), /*binary=*/true));
  EXPECT_FALSE(wrong->Read(ctx));
  EXPECT_EQ(wrong->PeerClose().code, 1008);
  EXPECT_EQ(wrong->PeerClose().reason, "handshake");

  auto stalled = dialled();
  ASSERT_TRUE(stalled);
  EXPECT_FALSE(stalled->Read(ctx)) << "the client never answered";
  EXPECT_FALSE(ctx.done()) << "the limit, not the test's own, ended it";
  EXPECT_EQ(handled_, 0);

  stop();
  // With a limit of an hour, nothing but the stop can end this handshake within the test's 30 s.
  start([](Direct& d) { d.settings.handshakeLimit = 3600s; });
  auto waiting = dialled();
  ASSERT_TRUE(waiting);
  stop();  // returns although the handshake's own limit is an hour away
  EXPECT_FALSE(waiting->Read(ctx)) << "the stop ended the waiting handshake";
  EXPECT_FALSE(ctx.done());
}

TEST_F(DirectTest, TunnelledFailuresDoNotLockOutTheLocalPage) {
  start([](Direct& d) {
    d.settings.fuse.max_fails = 3;
    d.settings.handshakeLimit = 2s;
  });
  auto ctx = base::Context::Background();
  testing::TestClientOptions bad;
  bad.key = "wrong key";
  // These clients come from the loopback address just like the local page; this header alone puts
  // their failures on a separate count.
  bad.dial.headers = {{"X-Zvt-Tunnel", "1"}};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(testing::TestClient::Dial(ctx, addr_, bad));
  // The last failure is counted as the server sees it, a moment after the client does.
  HttpReply refusal;
  // The 429 answers the upgrade request itself, which tells a refusal by the fuse from one more
  // failed handshake. The pauses add up to at most 100 × 20 ms = 2 s.
  for (int i = 0; i < 100 && refusal.status != 429; ++i) {
    EXPECT_FALSE(testing::TestClient::Dial(ctx, addr_, bad, &refusal));
    if (refusal.status != 429) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(refusal.status, 429);
  testing::TestClientOptions good;
  good.key = std::string(kKey);
  EXPECT_TRUE(testing::TestClient::Dial(ctx, addr_, good)) << "the local page keeps its own count";
}

// Pages of other sites in the user's browser can reach the loopback address, but their
// failed handshakes never count against it: they are refused before any upgrade.
TEST_F(DirectTest, ForeignPagesCannotLockOutLocalClients) {
  start([](Direct& d) {
    d.settings.fuse.max_fails = 3;
    d.settings.handshakeLimit = 2s;
  });
  auto ctx = base::Context::Background();
  testing::TestClientOptions page;
  page.key = "not the key";
  page.dial.headers = {{"Origin", "https://evil.example"}};
  // Far more tries than the 3 failures allowed, so if they were counted against the loopback
  // address the last dial of the good client would be refused.
  for (int i = 0; i < 25; ++i) {
    HttpReply refusal;
    EXPECT_FALSE(testing::TestClient::Dial(ctx, addr_, page, &refusal));
    EXPECT_EQ(refusal.status, 403);
  }
  // A failure may be counted a moment after the client sees it; the pause keeps the good client
  // from getting in merely because it was quicker.
  std::this_thread::sleep_for(100ms);
  testing::TestClientOptions good;
  good.key = std::string(kKey);
  EXPECT_TRUE(testing::TestClient::Dial(ctx, addr_, good)) << "the loopback address is not on cooldown";

  // The share tunnel's visitors keep their way in, and count apart.
  testing::TestClientOptions visitor;
  visitor.key = std::string(kKey);
  // A visitor's page has the public address as its Origin, which the rule above would refuse; the
  // tunnel header is what lets it through, and the right key is still needed.
  visitor.dial.headers = {{"Origin", "https://share.example"}, {"X-Zvt-Tunnel", "1"}};
  EXPECT_TRUE(testing::TestClient::Dial(ctx, addr_, visitor));
}

TEST_F(DirectTest, PageKeyOnlyForTheOwnLocalPage) {
  std::atomic<bool> own{true};
  start([&](Direct& d) { d.settings.peerIsOwnUser = [&](const PeerSocket&) { return own.load(); }; });
  // The expected text begins with the head tag itself, so it also fixes the place: the key is set
  // before anything else in the head can run.
  const std::string script = "<head><script>window.__ZVT_KEY__=\"" + std::string(kKey) + "\";</script>";
  auto r = httpDo(addr_, "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(script), std::string::npos) << r.body;
  EXPECT_EQ(r.header("cache-control"), "no-store");
  // The path matches no file and is answered with the index page, which here also carries the
  // shared window's id from the header.
  r = httpDo(addr_, "GET", "/some/route", {{"X-Zvt-Share-Win", "w1"}});
  EXPECT_NE(r.body.find("window.__ZVT_SHARE_WIN__=\"w1\";"), std::string::npos);

  struct Case {
    Headers headers;
    bool own;
    std::string why;
  } plain[] = {
      {{{"X-Zvt-Tunnel", "1"}}, true, "forwarded by the public tunnel"},
      {{{"X-Zvt-Tunnel", "1"}, {"X-Zvt-Share-Win", "w1"}}, true, "a shared window's visitor"},
      {{{"Host", "foo.local"}}, true, "not a loopback Host"},
      {{}, false, "another user's socket"},
  };
  for (const auto& c : plain) {
    own = c.own;
    r = httpDo(addr_, "GET", "/index.html", c.headers);
    EXPECT_EQ(r.body.find("__ZVT_KEY__"), std::string::npos) << c.why;
  }
  own = true;
  EXPECT_EQ(httpDo(addr_, "GET", "/", {{"Accept-Encoding", "gzip"}}).header("content-encoding"), "gzip");
}

TEST_F(DirectTest, DefaultOwnerCheckFindsOurOwnSocket) {
  // With peerIsOwnUser left alone, the real socket-table lookup runs. Client and server are one
  // process and so one user, and httpDo keeps its socket open until the answer is in, so the entry
  // can be found.
  start();
  EXPECT_NE(httpDo(addr_, "GET", "/").body.find("__ZVT_KEY__"), std::string::npos);
}

TEST_F(DirectTest, WebClientFiles) {
  start([](Direct& d) { d.Token = d.EncKey = ""; });
  // An empty encoding means the header must be absent; an empty bodyStart accepts any body. Ranges
  // stay uncompressed because only 200 and 404 answers are packed. "bytes=3990-" of 4000 bytes
  // leaves the last 10. Missing files, folders and paths climbing out of the root all give the
  // index page, so the client's own routes work.
  struct Case {
    std::string target;
    Headers headers;
    int status;
    std::string encoding;  // expected Content-Encoding
    std::string bodyStart;
  } cases[] = {
      {"/assets/app.js", {{"Accept-Encoding", "GZip, br"}}, 200, "gzip", ""},
      {"/assets/UPPER.JS", {{"Accept-Encoding", "gzip"}}, 200, "gzip", ""},
      {"/assets/pic.png", {{"Accept-Encoding", "gzip"}}, 200, "", "pppp"},
      {"/assets/app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}}, 206, "", "jjjjjjjjjj"},
      {"/assets/app.js", {{"Range", "bytes=3990-"}}, 206, "", "jjjjjjjjjj"},
      {"/client/route", {}, 200, "", "<html>"},
      {"/assets/missing.js", {}, 200, "", "<html>"},
      {"/assets", {}, 200, "", "<html>"},
      {"/", {}, 200, "", "<html>"},
      {"/index.html", {}, 301, "", ""},
      {"/../../etc/passwd", {}, 200, "", "<html>"},
  };
  for (const auto& c : cases) {
    auto r = httpDo(addr_, "GET", c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("content-encoding"), c.encoding) << c.target;
    EXPECT_TRUE(r.body.starts_with(c.bodyStart)) << c.target << ": " << r.body.substr(0, 20);
  }
  auto r = httpDo(addr_, "GET", "/assets/app.js");
  EXPECT_EQ(r.body.size(), 4000u);
  // Sending back the server's own Last-Modified value counts as unchanged, so the boundary of
  // equal times must give 304.
  auto again = httpDo(addr_, "GET", "/assets/app.js", {{"If-Modified-Since", r.header("last-modified")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(httpDo(addr_, "HEAD", "/assets/app.js").status, 200);

  // Removed while the server runs: the next request already notices, so the page is not served
  // from an earlier read.
  fs::remove(web_ + "/index.html");
  EXPECT_EQ(httpDo(addr_, "GET", "/").status, 404) << "no index.html";
}

TEST_F(DirectTest, FileEndpointSealsWithTheMediaKey) {
  start([this](Direct& d) { pinClock(d); });
  const std::string key = deriveMediaKey(kKey);
  const std::string path = data_ + "/hello.txt";
  auto r = httpDo(addr_, "GET", "/file?" + signedQuery({{"path", path}}, {"file", path}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  // Sealing adds a fixed 28 bytes to the content; the empty file further down comes out as exactly
  // those 28.
  EXPECT_EQ(r.body.size(), 3000u + 28);
  EXPECT_EQ(*mediaOpen(key, r.body), std::string(3000, 'h'));

  // gz is not among the signed fields, so the same signature holds with or without it. The content
  // is compressed first and then sealed, so it has to be opened before its size says anything.
  r = httpDo(addr_, "GET", "/file?gz=1&" + signedQuery({{"path", path}}, {"file", path}));
  auto opened = mediaOpen(key, r.body);
  ASSERT_TRUE(opened);
  EXPECT_LT(opened->size(), 3000u) << "compressed, raw DEFLATE";

  const std::string empty = data_ + "/empty.bin";
  r = httpDo(addr_, "GET", "/file?" + signedQuery({{"path", empty}}, {"file", empty}));
  EXPECT_EQ(r.body.size(), 28u);

  // The window is 300 s either way, so 301 is refused on both sides and 290 passes. A signed empty
  // path gets 400 but an unsigned path 403, and a folder is answered like a missing file. An empty
  // body here skips the body check.
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {signedQuery({{"path", path}}, {"file", path}, -301), 403, "forbidden"},
      {signedQuery({{"path", path}}, {"file", path}, 301), 403, "forbidden"},
      {signedQuery({{"path", path}}, {"file", path}, -290), 200, ""},
      {signedQuery({{"path", path}}, {"file", "/other"}), 403, "forbidden"},
      {"path=" + esc(path), 403, "forbidden"},
      {signedQuery({{"path", ""}}, {"file", ""}), 400, "missing path"},
      {signedQuery({{"path", "/etc/passwd"}}, {"file", "/etc/passwd"}), 403, "forbidden"},
      {signedQuery({{"path", data_ + "/nope"}}, {"file", data_ + "/nope"}), 404, "not found"},
      {signedQuery({{"path", data_}}, {"file", data_}), 404, "not found"},
  };
  for (const auto& c : cases) {
    r = httpDo(addr_, "GET", "/file?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.query;
    }
  }
  EXPECT_EQ(httpDo(addr_, "GET", "/file?" + signedQuery({{"path", path}}, {"file", path}),
                   {{"Host", "example.com"}}).status,
            403)
      << "the host rule holds here too";
}

TEST_F(DirectTest, UploadStoresOnlyCompleteSealedBodies) {
  start();
  const std::string key = deriveMediaKey(kKey);
  // The signature covers the folder and the name as sent, not the body; a changed body is caught
  // by its seal instead.
  auto upload = [&](const std::string& name, const std::string& body, const std::string& method = "POST") {
    return httpDo(addr_, method, "/upload?" + signedQuery({{"dir", data_}, {"name", name}}, {"upload", data_, name}),
                  {}, body);
  };
  // The name is signed with its "../", yet only the last part is used, and the file lands in the
  // uploads folder.
  auto r = upload("../notes.txt", *mediaSeal(key, "note body"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"path\":\"" + data_ + "/uploads/notes.txt\"}");
  EXPECT_EQ(*base::read_file(data_ + "/uploads/notes.txt"), "note body");
  struct stat sb {};
  ASSERT_EQ(::stat((data_ + "/uploads/notes.txt").c_str(), &sb), 0);
  // The mode is that of the temporary file, 0600, which the rename into place keeps.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  {
    // The lock is held for this block only. The server takes it in NoteUpload, so keeping it
    // during a later successful upload would leave both sides waiting for each other.
    std::lock_guard lk(mu_);
    EXPECT_EQ(notes_, std::vector<std::string>{data_ + "/uploads|notes.txt"});
  }
  r = upload("bad.txt", "definitely not sealed");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "decrypt failed");
  std::vector<std::string> names;
  // Directory iteration lists dot files too, so a forgotten ".upload-" file would show up in the
  // names.
  for (const auto& e : fs::directory_iterator(data_ + "/uploads")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"notes.txt"}) << "no file and no temporary file left";

  EXPECT_EQ(upload("a\\b.txt", *mediaSeal(key, "x")).status, 400);
  EXPECT_EQ(upload("..", *mediaSeal(key, "x")).status, 400);
  // The rename would stop at the NUL and replace notes.txt.
  EXPECT_EQ(upload(std::string("notes.txt\0.bak", 14), *mediaSeal(key, "x")).status, 400);
  // The explicit length of 14 above (9 + 1 + 4) keeps the NUL and what follows it in the string,
  // and esc() sends it as %00. Unchanged content shows that the earlier file was not replaced.
  EXPECT_EQ(*base::read_file(data_ + "/uploads/notes.txt"), "note body");
  EXPECT_EQ(upload("x.txt", "", "GET").status, 405);

  // A folder of the uploads path swapped for a link is not followed.
  fs::create_directories(base_ + "/elsewhere");
  // The real folder is moved away and a link of the same name put in its place, so opening the
  // path by name would lead outside the data folder.
  fs::rename(data_ + "/uploads", base_ + "/old-uploads");
  fs::create_directory_symlink(base_ + "/elsewhere", data_ + "/uploads");
  r = upload("x.txt", *mediaSeal(key, "x"));
  EXPECT_NE(r.status, 200);
  EXPECT_FALSE(fs::exists(base_ + "/elsewhere/x.txt"));
}

// A raw connection that sends what the test gives it and reads the answer when asked.
struct RawConn {
  asio::io_context ioc;
  // Built from ioc, so it must stay declared after it; members are initialised in order and
  // destroyed in reverse.
  asio::ip::tcp::socket sock{ioc};
  explicit RawConn(const std::string& addr) {
    auto hp = splitHostPort(addr);
    sock.connect({asio::ip::make_address(hp->host), static_cast<uint16_t>(std::stoi(hp->port))});
  }
  void send(std::string_view data) { asio::write(sock, asio::buffer(data.data(), data.size())); }
  // The status of the answer, 0 when the connection ended without one.
  int status() {
    // The buffer lives for one call and may swallow bytes past the answer, so this suits one
    // answer per connection. It blocks until the server answers or closes.
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    beast::error_code ec;
    http::read(sock, buf, p, ec);
    return ec ? 0 : p.get().result_int();
  }
  // True when the server closed the connection, without sending anything, within `wait`.
  bool closedByServer(std::chrono::seconds wait) {
    timeval tv{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    ssize_t n = ::recv(sock.native_handle(), &c, 1, 0);
    // A plain close reads as 0, and a close with unread data on the server's side can show as a
    // reset. A time-out or a received byte both give false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
};

// Bodies over 1 MiB with a Content-Length are taken up to the upload's own limit, sealed
// ones opened as they stream in; more than the limit, or too many at once, are refused.
TEST_F(DirectTest, LargeUploadsAndTheirBounds) {
  start([](Direct& d) {
    d.settings.uploadMax = 8 << 20;
    d.settings.uploadsAtOnce = 1;
  });
  const std::string key = deriveMediaKey(kKey);
  auto query = [&](const std::string& name) {
    return "/upload?" + signedQuery({{"dir", data_}, {"name", name}}, {"upload", data_, name});
  };
  std::string content(3 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide power-of-two block sizes, so blocks
  // that were swapped, repeated or lost would change the content.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  auto r = httpDo(addr_, "POST", query("big.bin"), {}, *mediaSeal(key, content));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(*base::read_file(data_ + "/uploads/big.bin") == content);

  // A forged tag at the very end still leaves nothing behind.
  std::string forged = *mediaSeal(key, content);
  // One flipped bit in the last byte comes to light only after all 3 MiB have streamed into the
  // temporary file, which then has to be removed.
  forged.back() ^= 1;
  r = httpDo(addr_, "POST", query("forged.bin"), {}, forged);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "decrypt failed");

  // Over the limit by its Content-Length: answered before any of the body is read.
  RawConn huge(addr_);
  // Only the headers are sent, announcing 9 MiB against a limit of 8. An answer without a single
  // body byte shows that the decision rests on the stated length.
  huge.send("POST " + query("huge.bin") + " HTTP/1.1\r\nHost: " + addr_ + "\r\nContent-Length: " +
            std::to_string(9 << 20) + "\r\n\r\n");
  EXPECT_EQ(huge.status(), 500);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data_ + "/uploads")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"big.bin"}) << "no file and no temporary file left";

  // One upload in progress; a second at the same time is turned away.
  RawConn slow(addr_);
  slow.send("POST " + query("slow.bin") + " HTTP/1.1\r\nHost: " + addr_ + "\r\nContent-Length: 100\r\n\r\n12345");
  // The temporary file exists once the upload is under way, so its name is the sign that the only
  // slot is taken and the second upload can be tried.
  auto streaming = [&] {
    for (const auto& e : fs::directory_iterator(data_ + "/uploads")) {
      if (e.path().filename().string().starts_with(".upload-")) return true;
    }
    return false;
  };
  for (int i = 0; i < 2000 && !streaming(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(streaming());
  EXPECT_EQ(httpDo(addr_, "POST", query("second.bin"), {}, *mediaSeal(key, "x")).status, 503);
  // 5 + 95 bytes complete the stated 100, so the upload ends by failing to open, and the next one
  // shows that a failed upload gives its slot back.
  slow.send(std::string(95, 'z'));
  EXPECT_EQ(slow.status(), 400) << "not sealed";
  EXPECT_EQ(httpDo(addr_, "POST", query("third.bin"), {}, *mediaSeal(key, "x")).status, 200);
}

// Connections that send nothing are bounded per peer address, the oldest giving way, and
// closed after a short wait; a client behind them still gets in.
TEST_F(DirectTest, SilentConnectionsAreBounded) {
  start([](Direct& d) {
    d.settings.pendingPerHost = 8;
    d.settings.firstRequestTimeout = 6s;
  });
  std::vector<std::unique_ptr<RawConn>> silent;
  // 20 connections against a cap of 8 leave 12 too many, the first 12 checked below. The 3 s
  // allowed for the first lies between the default grace of 1 s and the 6 s wait for a request, so
  // it is the cap that closes it.
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<RawConn>(addr_));
  auto ctx = base::Context::Background();
  testing::TestClientOptions good;
  good.key = std::string(kKey);
  EXPECT_TRUE(testing::TestClient::Dial(ctx, addr_, good));
  // The oldest ones were closed to make room, at once.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(silent[i]->closedByServer(3s)) << i;
  // The rest go at the end of the wait for a first request.
  EXPECT_TRUE(silent.back()->closedByServer(20s));
}

// Past the cap it is the connection silent longest that gives way, never one making
// progress: the oldest connection here trickles its request in and is answered; the silent
// ones made after it go once silent for the grace, and a storm of clients all doing their
// handshake at once from the same address all get in.
TEST_F(DirectTest, TheSilentLongestGivesWayNotTheOldest) {
  start([](Direct& d) {
    d.settings.pendingPerHost = 4;
    d.settings.silentGrace = 1s;
    d.settings.firstRequestTimeout = 8s;
  });
  RawConn trickler(addr_);
  // The padding header makes the request long enough that sending it byte by byte outlasts the
  // grace of 1 s.
  const std::string req = "GET /zvt-ping HTTP/1.1\r\nHost: " + addr_ + "\r\nX-Pad: " + std::string(40, 'p') + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(std::make_unique<RawConn>(addr_));
  // About 2.6 s of a byte every 40 ms: longer than the grace, shorter than the first-request wait.
  for (size_t i = 0; i < req.size(); ++i) {
    trickler.send(req.substr(i, 1));
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_EQ(trickler.status(), 200) << "a connection making progress was closed";
  int closed = 0;
  for (auto& c : silent) closed += c->closedByServer(1s) ? 1 : 0;
  // The trickler and 10 silent connections make 11 against a cap of 4, so at least 7 have to go,
  // and none of those may be the trickler.
  EXPECT_GE(closed, 7) << "the silent ones past the cap stay";

  std::atomic<int> in{0}, failed{0};
  std::vector<std::thread> storm;
  // 40 clients are ten times the cap but far below pendingPerHostMax, 1024 by default. While they
  // are busy with the handshake none is silent for the grace, so none has to give way.
  for (int i = 0; i < 40; ++i) {
    storm.emplace_back([&] {
      testing::TestClientOptions o;
      o.key = std::string(kKey);
      auto c = testing::TestClient::Dial(base::Context::Background(), addr_, o);
      (c ? in : failed)++;
    });
  }
  for (auto& t : storm) t.join();
  EXPECT_EQ(in.load(), 40);
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(DirectTest, InsecureModeStreamsAndHonoursRanges) {
  // With empty keys nothing is signed or sealed: queries carry no signature, bodies travel as they
  // are, and a range can be cut straight from the file. "bytes=0-4" includes both ends, so 5
  // bytes.
  start([](Direct& d) { d.Token = d.EncKey = ""; });
  auto r = httpDo(addr_, "GET", "/file?path=" + esc(data_ + "/hello.txt"), {{"Range", "bytes=0-4"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "hhhhh");
  r = httpDo(addr_, "POST", "/upload?dir=" + esc(data_) + "&name=plain.txt", {}, "plain body");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*base::read_file(data_ + "/uploads/plain.txt"), "plain body");
}

TEST_F(DirectTest, ApprovalEndpoint) {
  start();
  // The id and the decision are both signed, so a signature made for one answer does not fit
  // another question or the opposite decision.
  auto q = [&](const std::string& id, const std::string& b) {
    return "/approval?" + signedQuery({{"toolUseId", id}, {"behavior", b}}, {"approval", id, b});
  };
  EXPECT_EQ(httpDo(addr_, "GET", q("t1", "allow")).status, 405);
  EXPECT_EQ(httpDo(addr_, "POST", q("t1", "allow")).status, 204);
  EXPECT_EQ(httpDo(addr_, "POST", q("t2", "deny")).status, 204);
  EXPECT_EQ(httpDo(addr_, "POST", q("t3", "maybe")).status, 400);
  EXPECT_EQ(httpDo(addr_, "POST", q("", "allow")).status, 400);
  EXPECT_EQ(httpDo(addr_, "POST", "/approval?toolUseId=t4&behavior=allow").status, 403);
  std::lock_guard lk(mu_);
  // The requests ran one after another, so the order is fixed. The refused ones must not appear,
  // which shows the sink is called only after all checks.
  EXPECT_EQ(approvals_, (std::vector<std::string>{"t1=allow", "t2=deny"}));
}

TEST_F(DirectTest, ApprovalWithoutSinkIsDropped) {
  start([](Direct& d) { d.ResolveApproval = nullptr; });
  const std::string q = "/approval?" + signedQuery({{"toolUseId", "t"}, {"behavior", "allow"}}, {"approval", "t", "allow"});
  // The same 204 as for a delivered decision, so the client sees no difference when nobody is
  // waiting for it.
  EXPECT_EQ(httpDo(addr_, "POST", q).status, 204);
}

TEST_F(DirectTest, ServeReportsATakenPort) {
  start();
  Direct second;
  second.Addr = addr_;
  // The handler can be empty because binding fails before a connection could reach it. The context
  // never ends, so Serve returns only because of the error.
  auto st = second.Serve(base::Context::Background(), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrAddrInUse));
}

TEST_F(DirectTest, StopsWithIdleConnectionsOpen) {
  start();
  asio::io_context ioc;
  asio::ip::tcp::socket idle(ioc);
  auto hp = splitHostPort(addr_);
  idle.connect({asio::ip::make_address(hp->host), static_cast<uint16_t>(std::stoi(hp->port))});
  // A kept-alive connection that asked once and then stays quiet.
  std::string req = "GET /zvt-ping HTTP/1.1\r\nHost: " + addr_ + "\r\n\r\n";
  asio::write(idle, asio::buffer(req));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(idle, buf, res);
  EXPECT_EQ(res.result_int(), 200);
  stop();  // returns without waiting for the idle connection's time-out
  beast::error_code ec;
  // Fails only once the server has closed its end; a connection still open would keep this read
  // waiting.
  http::read(idle, buf, res, ec);
  EXPECT_TRUE(ec) << "the server closed the idle connection";
}

TEST(SocketTable, FindsTheOwnerOfOneConnection) {
  // The table prints the address as a 32-bit number in the machine's byte order: bytes 7F 00 00 01
  // read as 0100007F on a little-endian machine. The port is plain hexadecimal, 8080 = 1F90. An
  // IPv6 address is four such words, so the final 1 of ::1 gives 01000000.
  EXPECT_EQ(procNetHex("127.0.0.1:8080"), "0100007F:1F90");
  EXPECT_EQ(procNetHex("[::1]:80"), "00000000000000000000000001000000:0050");
  // Row 0 is the listener, with no remote side. Rows 1 and 2 are the two ends of one connection
  // between ports 50000 (C350) and 8080, with different owners, so mixing up the sides would
  // return the wrong user id. The header line is skipped.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 2 1\n"
      "   2: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 3 1\n";
  EXPECT_EQ(socketOwnerIn(table, "0100007F:C350", "0100007F:1F90"), 1001) << "the peer's side";
  // Swapping the two addresses picks the other end, and lower-case digits match as well.
  EXPECT_EQ(socketOwnerIn(table, "0100007f:1f90", "0100007f:c350"), 1000);
  EXPECT_EQ(socketOwnerIn(table, "0100007F:C351", "0100007F:1F90"), -1);
}

}  // namespace
}  // namespace zvt::transport
