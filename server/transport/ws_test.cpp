// Sealed and plain client connections over real WebSockets on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "server/transport/client_socket.hpp"
#include "server/transport/labels.hpp"
#include "server/transport/websocket.hpp"
#include "server/transport/ws_server.hpp"
#include "testing/testclient/test_client.hpp"

namespace zvt::transport {
namespace {

using namespace std::chrono_literals;
using testing::TestClient;
using testing::TestClientOptions;

const std::string kKey = "q8H3vR2mX7cN1pL5tK9wZ4yB6dF0gJ2s";

// Log lines go to a file while a test runs.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/zvt-log-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    base::set_log_fd(fd_);
  }
  ~LogCapture() {
    base::set_log_fd(2);
    close(fd_);
    unlink(path_.c_str());
  }
  std::string text() const { return base::read_file(path_).value_or(""); }

 private:
  int fd_;
  std::string path_;
};

// A server whose handler answers every request with "echo:<type>:<scope>:<local>" and
// records how its reads ended.
class Server {
 public:
  explicit Server(ClientSocketOptions opts) : opts_(std::move(opts)) {
    opts_.fuse = &fuse;
    srv_ = WsServer::Listen("127.0.0.1:0").value();
    addr = srv_->Addr();
    auto [ctx, cancel] = base::Context::Background().with_cancel();
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      auto filter = [this](const HttpRequest& r) { return refuseIfBlocked(fuse, r); };
      auto on_socket = [this](const base::Context& c, const HttpRequest& r, std::unique_ptr<WebSocket> ws) {
        serveClientSocket(c, r, std::shared_ptr<WebSocket>(std::move(ws)), opts_,
                          [this](const base::Context& c2, std::shared_ptr<Conn> conn) { echo(c2, conn); });
      };
      (void)srv_->Serve(ctx, "/ws", filter, on_socket);
    });
  }
  ~Server() {
    cancel_();
    thread_.join();
  }

  std::string lastReadError() {
    std::lock_guard lk(mu_);
    return last_err_;
  }

  hsFuse fuse;
  std::string addr;

 private:
  void echo(const base::Context& ctx, std::shared_ptr<Conn> conn) {
    for (;;) {
      auto in = conn->Read(ctx);
      if (!in) {
        std::lock_guard lk(mu_);
        last_err_ = in.error().message();
        break;
      }
      protocol::Outbound out;
      out.type = fmt::format("echo:{}:{}:{}", in->type, shareScopeOf(*conn), isLocalPage(*conn));
      if (!conn->Write(ctx, out)) break;
    }
    (void)conn->Close();
  }

  ClientSocketOptions opts_;
  std::unique_ptr<WsServer> srv_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::string last_err_;
};

ClientSocketOptions sealed() {
  ClientSocketOptions o;
  o.enc_key = kKey;
  return o;
}

TestClientOptions withKey(std::string key) {
  TestClientOptions o;
  o.key = std::move(key);
  return o;
}

base::Context testCtx() {
  static auto c = base::Context::Background().with_timeout(120s).first;
  return c;
}

TEST(WebSocket, SealedRequestsFramesAndPings) {
  Server s(sealed());
  auto ctx = testCtx();
  auto c = TestClient::Dial(ctx, s.addr, withKey(kKey));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->handshake().server_pub.size(), 32u);
  EXPECT_EQ((*c)->handshake().server_marker_frame.size(), 26u);

  ASSERT_TRUE((*c)->Send(ctx, R"({"type":"ping","reqId":"a"})"));
  EXPECT_EQ((*c)->ReadFrame(ctx).value(), R"({"type":"echo:ping::true"})");

  // A ping is answered while the server reads; the client reads its pong concurrently.
  base::Result<std::string> next = base::Failf("not read");
  std::thread reader([&] { next = (*c)->ReadFrame(ctx); });
  EXPECT_TRUE((*c)->socket().Ping(ctx));
  ASSERT_TRUE((*c)->Send(ctx, R"({"type":"again"})"));
  reader.join();
  EXPECT_EQ(next.value(), R"({"type":"echo:again::true"})");
}

TEST(WebSocket, BadHandshakesCloseWithPolicyViolation) {
  Server s(sealed());
  auto ctx = testCtx();
  struct Case {
    const char* name;
    TestClientOptions opts;
  };
  TestClientOptions short_key = withKey(kKey);
  short_key.handshake.pubkey_override = std::string(31, 'k');
  TestClientOptions bad_marker = withKey(kKey);
  bad_marker.handshake.marker_override = "zvt-sealeD";
  const Case cases[] = {{"31-byte key", short_key}, {"wrong pairing key", withKey("wrong")},
                        {"marker mismatch", bad_marker}};
  for (const auto& tc : cases) {
    auto c = TestClient::Connect(ctx, s.addr, tc.opts).value();
    // The client may think all is well (its own marker is what the server refuses).
    (void)c->Handshake(ctx);
    auto r = c->ReadRaw(ctx);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(r.error().is(ErrWSClosed)) << tc.name << ": " << r.error().message();
    EXPECT_EQ(c->PeerClose().code, 1008) << tc.name;
    EXPECT_EQ(c->PeerClose().reason, "handshake") << tc.name;
  }
  {
    // A text message where the client's key belongs.
    auto c = TestClient::Connect(ctx, s.addr, withKey(kKey)).value();
    EXPECT_EQ(c->ReadRaw(ctx).value().data.size(), 32u);
    ASSERT_TRUE(c->SendRaw(ctx, std::string(32, 'k'), /*binary=*/false));
    EXPECT_FALSE(c->ReadRaw(ctx));
    EXPECT_EQ(c->PeerClose().code, 1008);
  }
}

TEST(WebSocket, TwentiethFailureStartsTheCooldown) {
  LogCapture log;
  Server s(sealed());
  auto ctx = testCtx();
  TestClientOptions short_key = withKey(kKey);
  short_key.handshake.pubkey_override = std::string(31, 'k');
  for (int i = 1; i <= 20; ++i) {
    // The last one with the wrong pairing key, to see its error in the log line.
    auto c = TestClient::Connect(ctx, s.addr, i == 20 ? withKey("wrong") : short_key).value();
    (void)c->Handshake(ctx);
    (void)c->ReadRaw(ctx);  // until the server's close
    EXPECT_EQ(c->PeerClose().code, 1008);
  }
  std::string text = log.text();
  EXPECT_NE(text.find("client connected: 127.0.0.1:"), std::string::npos);
  EXPECT_NE(text.find(": client auth failed (wrong key or MITM) —— 20 consecutive failures, this source is on "
                      "cooldown for 30s"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("bad client pubkey"), std::string::npos) << "only the failure that starts a cooldown is logged";
  EXPECT_EQ(text.find("client disconnected"), std::string::npos);

  HttpReply refusal;
  auto c = TestClient::Dial(ctx, s.addr, withKey(kKey), &refusal);
  ASSERT_FALSE(c);
  EXPECT_EQ(refusal.status, 429);
  EXPECT_EQ(refusal.body, "too many failed handshakes");
  bool retry = false;
  for (const auto& [k, v] : refusal.headers) retry |= (k == "Retry-After" && v == "30");
  EXPECT_TRUE(retry);
}

TEST(WebSocket, ReplayedReorderedOrTamperedFramesEndTheConnection) {
  Server s(sealed());
  auto ctx = testCtx();
  struct Case {
    const char* name;
    std::function<std::string(TestClient&, const std::string& first)> bad;
  };
  const Case cases[] = {
      {"replayed", [](TestClient&, const std::string& first) { return first; }},
      {"reordered",
       [](TestClient& c, const std::string&) {
         (void)c.Seal(R"({"type":"skipped"})");
         return c.Seal(R"({"type":"late"})");
       }},
      {"tampered",
       [](TestClient& c, const std::string&) {
         std::string f = c.Seal(R"({"type":"x"})");
         f[3] ^= 1;
         return f;
       }},
  };
  for (const auto& tc : cases) {
    auto c = TestClient::Dial(ctx, s.addr, withKey(kKey)).value();
    std::string first = c->Seal(R"({"type":"one"})");
    ASSERT_TRUE(c->SendRaw(ctx, first));
    EXPECT_EQ(c->ReadFrame(ctx).value(), R"({"type":"echo:one::true"})") << tc.name;
    ASSERT_TRUE(c->SendRaw(ctx, tc.bad(*c, first)));
    auto r = c->ReadRaw(ctx);
    ASSERT_FALSE(r) << tc.name << ": the connection should have ended";
    EXPECT_TRUE(r.error().is(ErrWSClosed)) << tc.name;
    EXPECT_EQ(s.lastReadError(), "cipher: message authentication failed") << tc.name;
  }
}

TEST(WebSocket, ScopeAndLocalPageComeFromTheRequest) {
  Server s(sealed());
  auto ctx = testCtx();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string host;
    std::string want;
  };
  const Case cases[] = {
      {"shared window", {{"X-Zvt-Share-Win", "w42"}}, "", R"({"type":"echo:hi:w42:false"})"},
      {"local page", {}, "localhost", R"({"type":"echo:hi::true"})"},
      {"through a tunnel", {{"X-Zvt-Tunnel", "1"}}, "localhost", R"({"type":"echo:hi::false"})"},
      {"LAN name", {}, "desk.local", R"({"type":"echo:hi::false"})"},
  };
  for (const auto& tc : cases) {
    TestClientOptions o = withKey(kKey);
    o.dial.headers = tc.headers;
    o.dial.host_header = tc.host;
    auto c = TestClient::Dial(ctx, s.addr, o);
    ASSERT_TRUE(c) << tc.name << ": " << c.error().message();
    ASSERT_TRUE((*c)->Send(ctx, R"({"type":"hi"})"));
    EXPECT_EQ((*c)->ReadFrame(ctx).value(), tc.want) << tc.name;
  }
}

TEST(WebSocket, InsecureModeSpeaksPlainJSON) {
  Server s(ClientSocketOptions{});
  auto ctx = testCtx();
  auto c = TestClient::Dial(ctx, s.addr, TestClientOptions{}).value();
  ASSERT_TRUE(c->Send(ctx, R"({"type":"ping","reqId":"a"})"));
  auto m = c->ReadRaw(ctx).value();
  EXPECT_FALSE(m.binary);
  EXPECT_EQ(m.data, R"({"type":"echo:ping::true"})");
  // Any message type is read; a request that is not JSON for an Inbound ends the reads.
  ASSERT_TRUE(c->SendRaw(ctx, R"({"type":"bin"})", /*binary=*/true));
  EXPECT_EQ(c->ReadRaw(ctx).value().data, R"({"type":"echo:bin::true"})");
  ASSERT_TRUE(c->SendRaw(ctx, R"({"type":1})", /*binary=*/false));
  EXPECT_FALSE(c->ReadRaw(ctx));
  EXPECT_FALSE(s.lastReadError().empty());
}

// A plain WebSocket server whose connections run the given function.
class RawServer {
 public:
  explicit RawServer(std::function<void(const base::Context&, WebSocket&)> fn) : fn_(std::move(fn)) {
    srv_ = WsServer::Listen("127.0.0.1:0").value();
    addr = srv_->Addr();
    auto [ctx, cancel] = base::Context::Background().with_cancel();
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      (void)srv_->Serve(ctx, "/ws", nullptr, [this](const base::Context& c, const HttpRequest&, std::unique_ptr<WebSocket> ws) {
        fn_(c, *ws);
      });
    });
  }
  ~RawServer() {
    cancel_();
    thread_.join();
  }
  std::string addr;

 private:
  std::function<void(const base::Context&, WebSocket&)> fn_;
  std::unique_ptr<WsServer> srv_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

// Writes go on without waiting for each message: more than the write-ahead is handed over
// before the peer reads anything, and everything arrives in order before the close.
TEST(WebSocket, WritesRunAheadInOrderAndTheCloseComesLast) {
  constexpr int kCount = 200;
  std::atomic<bool> allWritten{false};
  RawServer s([&](const base::Context& ctx, WebSocket& ws) {
    for (int i = 0; i < kCount; ++i)
      if (!ws.Write(ctx, std::to_string(i) + ":" + std::string(10000, 'x'), true)) return;
    allWritten = true;
    (void)ws.Close(1000, "bye");
  });
  auto ws = DialWebSocket(testCtx(), s.addr, "/ws").value();
  for (int i = 0; i < 1000 && !allWritten; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(allWritten) << "the writer waited for a peer that had not read yet";
  for (int i = 0; i < kCount; ++i) {
    auto m = ws->Read(testCtx());
    ASSERT_TRUE(m) << i;
    EXPECT_TRUE(m->data.starts_with(std::to_string(i) + ":")) << i;
  }
  auto end = ws->Read(testCtx());
  ASSERT_FALSE(end);
  EXPECT_EQ(ws->PeerClose().code, 1000);
}

// A peer that reads nothing: once the write-ahead and the socket's buffers are full a write
// waits, its context ends it and the connection, and later writes fail at once.
TEST(WebSocket, AWriterWaitsOnceTheWriteAheadIsFull) {
  std::atomic<int> written{0};
  std::atomic<bool> timedOut{false}, laterFailed{false};
  RawServer s([&](const base::Context& ctx, WebSocket& ws) {
    std::string big(64 * 1024, 'y');
    for (int i = 0; i < 100000; ++i) {
      auto [wctx, cancel] = ctx.with_timeout(300ms);
      auto st = ws.Write(wctx, big, true);
      cancel();
      if (!st) {
        timedOut = st.error().is(base::ErrDeadlineExceeded);
        laterFailed = !ws.Write(ctx, "after", true);
        return;
      }
      ++written;
    }
  });
  auto ws = DialWebSocket(testCtx(), s.addr, "/ws").value();
  for (int i = 0; i < 2000 && !laterFailed; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(laterFailed);
  EXPECT_GE(written.load(), 16) << "at least the write-ahead went out without waiting";
}

TEST(WebSocket, OversizedMessageEndsTheReads) {
  ClientSocketOptions o = sealed();
  o.read_limit = 1024;
  Server s(o);
  auto ctx = testCtx();
  auto c = TestClient::Dial(ctx, s.addr, withKey(kKey)).value();
  ASSERT_TRUE(c->Send(ctx, R"({"type":"small"})"));
  EXPECT_TRUE(c->ReadFrame(ctx));
  ASSERT_TRUE(c->Send(ctx, R"({"type":"big","payload":")" + std::string(2000, 'x') + "\"}"));
  EXPECT_FALSE(c->ReadRaw(ctx));
}

TEST(WebSocket, ContextEndsABlockedRead) {
  Server s(sealed());
  auto c = TestClient::Dial(testCtx(), s.addr, withKey(kKey)).value();
  auto [ctx, cancel] = base::Context::Background().with_timeout(50ms);
  auto r = c->ReadFrame(ctx);  // the server sends nothing unasked
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded));
  // The cut-off connection is not reused.
  EXPECT_FALSE(c->Send(testCtx(), R"({"type":"late"})"));
}

}  // namespace
}  // namespace zvt::transport
