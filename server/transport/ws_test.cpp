// Sealed and plain client connections over real WebSockets on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <thread>

#include "base/file.hpp"
#include "base/hold.hpp"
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

// The i-th message of a stream: its number, then a size that crosses the frame header's
// 7, 16 and 64-bit lengths, filled so that a byte out of place shows.
std::string nthMessage(int i) {
  static const size_t kSizes[] = {0, 1, 120, 125, 126, 127, 1000, 65530, 65535, 65536, 70001, 3};
  std::string m = std::to_string(i) + ":";
  m.append(kSizes[i % std::size(kSizes)], static_cast<char>('a' + i % 26));
  return m;
}

// One writer sends on its own thread while both ends ping: every message arrives whole and
// in order, text and binary as sent, and every ping from either side gets its pong.
TEST(WebSocket, MessagesStayWholeAndInOrderWhilePingsCross) {
  constexpr int kCount = 3000;
  std::atomic<int> serverPings{0}, serverPingFails{0};
  std::atomic<bool> written{false};
  RawServer s([&](const base::Context& ctx, WebSocket& ws) {
    // Pongs and the peer's pings are handled by a read in flight.
    std::thread reader([&] {
      while (ws.Read(ctx)) {
      }
    });
    std::atomic<bool> stop{false};
    std::thread pinger([&] {
      while (!stop) {
        auto st = ws.Ping(ctx);
        if (st) ++serverPings;
        else ++serverPingFails;
        std::this_thread::sleep_for(1ms);
      }
    });
    for (int i = 0; i < kCount; ++i) {
      bool binary = i % 3 != 0;
      if (i % 2 == 0) {
        std::string m = nthMessage(i);
        auto taken = ws.TryWrite(m.size(), [&] { return m; }, binary);
        if (!taken) break;
        if (*taken) continue;
      }
      if (!ws.Write(ctx, nthMessage(i), binary)) break;
    }
    written = true;
    stop = true;
    pinger.join();
    (void)ws.Close(1000, "done");
    reader.join();
  });
  auto ws = DialWebSocket(testCtx(), s.addr, "/ws").value();
  std::atomic<bool> readDone{false};
  std::atomic<int> clientPings{0}, clientPingFails{0}, got{0};
  std::thread pinger([&] {
    while (!readDone) {
      // A ping still out when the server's close comes fails with the connection.
      if (ws->Ping(testCtx())) ++clientPings;
      else if (got < kCount) ++clientPingFails;
      std::this_thread::sleep_for(1ms);
    }
  });
  [&] {
    for (; got < kCount; ++got) {
      auto m = ws->Read(testCtx());
      ASSERT_TRUE(m) << got << ": " << m.error().message();
      ASSERT_EQ(m->binary, got % 3 != 0) << got;
      ASSERT_EQ(m->data, nthMessage(got)) << got;
    }
  }();
  auto end = ws->Read(testCtx());
  readDone = true;
  pinger.join();
  ASSERT_EQ(got.load(), kCount);
  ASSERT_FALSE(end);
  EXPECT_EQ(ws->PeerClose().code, 1000);
  EXPECT_TRUE(written);
  EXPECT_GT(serverPings.load(), 0);
  EXPECT_EQ(serverPingFails.load(), 0);
  EXPECT_GT(clientPings.load(), 0);
  EXPECT_EQ(clientPingFails.load(), 0);
}

// A peer that stops reading: the kernel takes part of a frame, the rest waits in the queue,
// TryWrite refuses once the write-ahead is full and takes again once the peer reads; every
// byte then arrives in order. A close queued behind the waiting data comes after all of it.
TEST(WebSocket, AStalledPeerGetsEverythingInOrderAndTheCloseLast) {
  std::atomic<size_t> takenBeforeFull{0};
  std::atomic<bool> full{false}, roomAgain{false}, closed{false}, writeAfterCloseFailed{false};
  std::atomic<int> total{0};
  // Odd sizes, so the kernel's partial takes fall inside frames.
  auto msg = [](int i) { return std::to_string(i) + ":" + std::string(100003 + i % 7, static_cast<char>('A' + i % 26)); };
  RawServer s([&](const base::Context& ctx, WebSocket& ws) {
    int i = 0;
    size_t taken = 0;
    for (;; ++i) {
      std::string m = msg(i);
      auto r = ws.TryWrite(m.size(), [&] { return m; }, true);
      if (!r) return;
      if (!*r) break;
      taken += m.size();
    }
    takenBeforeFull = taken;
    full = true;
    // Room comes back only once the peer reads.
    std::string m = msg(i);
    for (int t = 0; t < 20000; ++t) {
      auto r = ws.TryWrite(m.size(), [&] { return m; }, true);
      if (!r) return;
      if (*r) {
        roomAgain = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    ++i;
    // Then more than the write-ahead again, and the close behind it while it waits.
    for (int k = 0; k < 30; ++k, ++i) {
      std::string more = msg(i);
      auto r = ws.TryWrite(more.size(), [&] { return more; }, true);
      if (!r) return;
      if (!*r && !ws.Write(ctx, more, true)) return;
    }
    total = i;
    (void)ws.Close(1000, "bye");
    closed = true;
    writeAfterCloseFailed = !ws.Write(ctx, "late", true);
  });
  auto ws = DialWebSocket(testCtx(), s.addr, "/ws").value();
  for (int t = 0; t < 4000 && !full; ++t) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(full) << "TryWrite never refused a peer that reads nothing";
  // Refused only once the bytes the kernel has not taken leave no room for one more message.
  EXPECT_GT(takenBeforeFull.load(), (size_t{1} << 20) - msg(0).size()) << "refused before the write-ahead was full";
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(roomAgain) << "room without the peer reading";
  int got = 0;
  for (;; ++got) {
    auto m = ws->Read(testCtx());
    if (!m) {
      EXPECT_TRUE(m.error().is(ErrWSClosed)) << m.error().message();
      break;
    }
    ASSERT_EQ(m->data, msg(got)) << got;
  }
  EXPECT_TRUE(roomAgain);
  EXPECT_EQ(got, total.load()) << "the close came before some data";
  EXPECT_EQ(ws->PeerClose().code, 1000);
  for (int t = 0; t < 2000 && !closed; ++t) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(closed);
  for (int t = 0; t < 200 && !writeAfterCloseFailed; ++t) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(writeAfterCloseFailed);
}

// Frames written inside a burst (base::SendHold) wait for its end and then leave in one write,
// in order with everything else: a frame too large to hold, a writer that waits for room, and
// a writer outside the burst each send what the burst held first; the close comes last.
TEST(WebSocket, ABurstsFramesLeaveTogetherAtItsEndInOrder) {
  std::atomic<int> step{0};
  std::atomic<bool> bRan{false};
  const std::string big(100000, 'B');
  RawServer s([&](const base::Context& ctx, WebSocket& ws) {
    auto tryWrite = [&](const std::string& m) {
      auto r = ws.TryWrite(m.size(), [&] { return m; }, true);
      return r && *r;
    };
    {
      base::SendHold hold;
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(tryWrite("held" + std::to_string(i)));
      step = 1;  // the client looks for them now: nothing may come
      while (step != 2) std::this_thread::sleep_for(1ms);
    }
    {
      base::SendHold hold;
      ASSERT_TRUE(tryWrite("before-big"));
      ASSERT_TRUE(tryWrite(big));  // over what a burst holds: it and what was held go now
      ASSERT_TRUE(tryWrite("after-big"));
      // A thread outside any burst sends what this one holds, ahead of its own frame.
      std::thread b([&] {
        (void)ws.Write(ctx, "from-b", true);
        bRan = true;
      });
      b.join();
      ASSERT_TRUE(tryWrite("last-held"));
      // Writers that may wait for room, inside the burst: what it holds goes, they never wait for it.
      for (int i = 0; i < 40; ++i) ASSERT_TRUE(ws.Write(ctx, "fill" + std::to_string(i) + std::string(50000, 'f'), true));
    }
    (void)ws.Close(1000, "bye");
  });
  // A bare client, so the bytes that reached its socket can be counted.
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  const auto colon = s.addr.rfind(':');
  sock.connect({asio::ip::make_address(s.addr.substr(0, colon)),
                static_cast<unsigned short>(std::stoi(s.addr.substr(colon + 1)))});
  boost::beast::websocket::stream<asio::ip::tcp::socket&> ws(sock);
  ws.handshake(s.addr, "/ws");
  for (int t = 0; t < 4000 && step != 1; ++t) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(step.load(), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sock.available(), 0u) << "a held frame left before its burst ended";
  step = 2;
  std::vector<std::string> want = {"held0", "held1", "held2", "before-big", big, "after-big", "from-b", "last-held"};
  for (int i = 0; i < 40; ++i) want.push_back("fill" + std::to_string(i) + std::string(50000, 'f'));
  for (size_t i = 0; i < want.size(); ++i) {
    boost::beast::flat_buffer buf;
    boost::beast::error_code ec;
    ws.read(buf, ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
    const std::string got = boost::beast::buffers_to_string(buf.data());
    ASSERT_EQ(got.substr(0, 16), want[i].substr(0, 16)) << i;
    ASSERT_EQ(got, want[i]) << i;
  }
  boost::beast::flat_buffer buf;
  boost::beast::error_code ec;
  ws.read(buf, ec);
  EXPECT_EQ(ec, boost::beast::websocket::error::closed);
  EXPECT_EQ(ws.reason().code, 1000);
  EXPECT_TRUE(bRan);
}

// A connection dropped while a writer sends on its own thread, by the server (its read's
// context ends) or by the peer going away: the writer fails, nothing else breaks.
TEST(WebSocket, ADropUnderAWriterFailsTheWriter) {
  for (bool byPeer : {false, true}) {
    SCOPED_TRACE(byPeer ? "the peer goes away" : "the server drops");
    std::atomic<bool> writerFailed{false}, handlerDone{false};
    std::atomic<int> sent{0};
    RawServer s([&](const base::Context& ctx, WebSocket& ws) {
      std::thread writer([&] {
        std::string m(3000, 'w');
        for (int i = 0; i < 10000000; ++i) {
          bool ok;
          if (i % 2 == 0) {
            auto r = ws.TryWrite(m.size(), [&] { return m; }, true);
            ok = r.has_value();
            if (ok && !*r) ok = static_cast<bool>(ws.Write(ctx, m, true));
          } else {
            ok = static_cast<bool>(ws.Write(ctx, m, true));
          }
          if (!ok) {
            writerFailed = true;
            return;
          }
          ++sent;
        }
      });
      if (byPeer) {
        while (ws.Read(ctx)) {
        }
      } else {
        while (sent < 200) std::this_thread::sleep_for(1ms);
        auto [rctx, cancel] = ctx.with_timeout(20ms);
        (void)ws.Read(rctx);
        cancel();
      }
      writer.join();
      handlerDone = true;
    });
    auto ws = DialWebSocket(testCtx(), s.addr, "/ws").value();
    if (byPeer) {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(ws->Read(testCtx()));
      ws.reset();
    } else {
      while (ws->Read(testCtx())) {
      }
    }
    for (int t = 0; t < 2000 && !handlerDone; ++t) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(writerFailed);
    EXPECT_TRUE(handlerDone);
  }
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
