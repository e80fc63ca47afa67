// Sessions over the relay stand-in, over data channels and over the direct WebSocket: a frame
// goes straight to the link while the link takes it, only what waits has a writer thread, and
// keep-alive runs on the shared timers, so an idle session holds no thread besides the one
// that reads it, and on the direct WebSocket not even that.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "server/session/session.hpp"
#include "server/session/session_fixture.hpp"
#include "server/transport/dc_channel.hpp"
#include "server/transport/direct.hpp"
#include "server/transport/fake_datachannel.hpp"
#include "server/transport/relay.hpp"
#include "testing/fakerelay/fake_relay.hpp"
#include "testing/testclient/client_handshake.hpp"
#include "testing/testclient/test_client.hpp"

namespace zvt::session {
namespace {

using namespace std::chrono_literals;
using namespace test;
using transport::test::FakeDataChannel;

const std::string kKey = "q8H3vR2mX7cN1pL5tK9wZ4yB6dF0gJ2s";
constexpr int kIdle = 16;

base::Context testCtx() {
  static auto c = base::Context::Background().with_timeout(120s);
  return c.first;
}

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return p();
}

// The process's timer thread, which the first timer starts and which then stays.
void startTimerThread() { (void)base::Context::Background().with_timeout(1s).second; }

// The thread count once it has held still for a moment (threads that are done take a moment
// to leave).
size_t settledThreads() {
  size_t last = threadCount();
  for (int same = 0, i = 0; same < 5 && i < 200; ++i) {
    std::this_thread::sleep_for(40ms);
    size_t now = threadCount();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// The far end of one session, as a client sees it: sealed requests out, opened frames in.
class Far {
 public:
  virtual ~Far() = default;
  virtual base::Status send(std::string_view json) = 0;
  virtual base::Result<std::string> read(const base::Context& ctx) = 0;
  virtual void close() = 0;
};

std::string typeOf(const std::string& json) {
  auto v = boost::json::parse(json);
  return std::string(v.as_object().at("type").as_string());
}

std::string reqIdOf(const std::string& json) {
  auto v = boost::json::parse(json);
  const auto* r = v.as_object().if_contains("reqId");
  return r ? std::string(r->as_string()) : "";
}

// Reads until a frame of `type` arrives; the frames before it are dropped.
bool readUntil(Far& far, std::string_view type) {
  auto [ctx, cancel] = testCtx().with_timeout(20s);
  for (;;) {
    auto f = far.read(ctx);
    if (!f) return false;
    if (typeOf(*f) == type) return true;
  }
}

// Each data session runs `serve`; sessions are kept for the test to drive.
struct Sessions {
  FakeHost host;
  SessionSettings settings;
  std::atomic<bool> plain{false};  // a bare reader in place of a session
  std::atomic<int> served{0}, ended{0};
  std::mutex mu;
  std::vector<std::shared_ptr<Session>> all;  // guarded by mu

  void serve(const base::Context& ctx, std::shared_ptr<transport::Conn> conn) {
    ++served;
    if (plain) {
      while (conn->Read(ctx)) {
      }
    } else {
      auto s = New(std::move(conn), host, settings);
      {
        std::lock_guard lk(mu);
        all.push_back(s);
      }
      s->Run(ctx);
    }
    ++ended;
  }
  // The started form: the session holds no thread while it waits for the client.
  void start(const base::Context& ctx, std::shared_ptr<transport::Conn> conn, std::function<void()> done) {
    if (plain) {
      serve(ctx, std::move(conn));
      return done();
    }
    ++served;
    auto s = New(std::move(conn), host, settings);
    {
      std::lock_guard lk(mu);
      all.push_back(s);
    }
    s->Start(ctx, [this, done = std::move(done)] {
      ++ended;
      done();
    });
  }
  std::shared_ptr<Session> last() {
    std::lock_guard lk(mu);
    return all.empty() ? nullptr : all.back();
  }
};

// ---- over the relay stand-in ----

class RelayFar final : public Far {
 public:
  explicit RelayFar(std::unique_ptr<testing::TestClient> c) : c_(std::move(c)) {}
  base::Status send(std::string_view json) override { return c_->Send(testCtx(), json); }
  base::Result<std::string> read(const base::Context& ctx) override { return c_->ReadFrame(ctx); }
  void close() override { (void)c_->Close(); }

 private:
  std::unique_ptr<testing::TestClient> c_;
};

struct RelayRig {
  std::unique_ptr<testing::FakeRelay> fake;
  transport::Relay relay;
  Sessions sessions;
  base::CancelFunc cancel;
  std::thread th;

  explicit RelayRig(testing::FakeRelayOptions opts = {}) {
    fake = testing::FakeRelay::Start(opts).value();
    relay.URL = fake->url();
    relay.Room = "room-1";
    relay.RoomToken = "tok";
    relay.EncKey = kKey;
  }
  // The daemon's form of handler, which the relay calls as it calls a plain one.
  bool started = false;
  void start() {
    auto [ctx, c] = base::Context::Background().with_cancel();
    cancel = c;
    th = std::thread([this, ctx = ctx] {
      transport::Handler h = [this](const base::Context& sctx, std::shared_ptr<transport::Conn> conn) {
        sessions.serve(sctx, std::move(conn));
      };
      if (started) {
        h = transport::Handler::Started(
            [this](const base::Context& sctx, std::shared_ptr<transport::Conn> conn, std::function<void()> done) {
              sessions.start(sctx, std::move(conn), std::move(done));
            });
      }
      (void)relay.Serve(ctx, h);
    });
    ASSERT_TRUE(fake->WaitAgent(testCtx()));
  }
  void stop() {
    if (cancel) cancel();
    if (th.joinable()) th.join();
  }
  ~RelayRig() { stop(); }
  std::unique_ptr<Far> dial(const std::string& session) {
    testing::TestClientOptions o;
    o.key = kKey;
    o.path = testing::FakeRelay::ClientPath(session);
    auto c = testing::TestClient::Dial(testCtx(), fake->host_port(), o);
    EXPECT_TRUE(c) << session << ": " << c.error().message();
    return c ? std::make_unique<RelayFar>(std::move(*c)) : nullptr;
  }
  // A session past its opening frames.
  std::unique_ptr<Far> open(const std::string& session) {
    auto far = dial(session);
    if (far && !readUntil(*far, "deviceInfo")) far.reset();
    EXPECT_TRUE(far) << session << ": no opening frames";
    return far;
  }
  // The relay stops reading the session's link; a ping's pong is the last frame through.
  bool stall(Far& far, const std::string& session) {
    fake->StallData(session, true);
    return far.send(R"({"type":"ping"})") && readUntil(far, "pong");
  }
};

// A relay that pushes back on the server at once when it stops reading a link.
testing::FakeRelayOptions smallBuffers() {
  testing::FakeRelayOptions opts;
  opts.rcvbuf = 16 * 1024;
  return opts;
}

// ---- over data channels (joined in-memory pairs) ----

// The client's end of a channel: it keeps whatever arrives, however far it has fallen behind.
class clientEnd final : public transport::msgChannel {
 public:
  explicit clientEnd(std::shared_ptr<FakeDataChannel> dc) : dc_(std::move(dc)) {
    dc_->OnMessage([st = st_](std::string m, bool) {
      {
        std::lock_guard lk(st->mu);
        st->q.push_back(std::move(m));
      }
      st->cv.notify_all();
    });
    dc_->OnClose([st = st_] {
      {
        std::lock_guard lk(st->mu);
        st->closed = true;
      }
      st->cv.notify_all();
    });
  }
  base::Status CloseMsg() override { return dc_->Close(); }
  base::Status PingMsg(const base::Context&) override { return base::Ok(); }
  base::Result<std::string> ReadMsg(const base::Context& ctx) override {
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, ctx.stop_token(), [&] { return st_->closed || !st_->q.empty(); });
    if (st_->q.empty()) return base::Failf("channel ended");
    std::string m = std::move(st_->q.front());
    st_->q.pop_front();
    return m;
  }
  base::Status WriteMsg(const base::Context&, std::string_view msg) override { return dc_->Send(msg); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<std::string> q;  // guarded by mu
    bool closed = false;        // guarded by mu
  };
  std::shared_ptr<FakeDataChannel> dc_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

class ChannelFar final : public Far {
 public:
  ChannelFar(std::shared_ptr<FakeDataChannel> dc, std::shared_ptr<clientEnd> ch,
             std::unique_ptr<testing::ClientSealer> sealer)
      : dc_(std::move(dc)), ch_(std::move(ch)), sealer_(std::move(sealer)) {}
  base::Status send(std::string_view json) override { return ch_->WriteMsg(testCtx(), sealer_->Seal(json)); }
  base::Result<std::string> read(const base::Context& ctx) override {
    auto m = ZVT_TRY(ch_->ReadMsg(ctx));
    return sealer_->Open(m);
  }
  void close() override { (void)dc_->Close(); }

 private:
  std::shared_ptr<FakeDataChannel> dc_;
  std::shared_ptr<clientEnd> ch_;
  std::unique_ptr<testing::ClientSealer> sealer_;
};

struct ChannelRig {
  Sessions sessions;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::mutex mu;
  std::vector<std::thread> threads;                         // guarded by mu
  std::vector<std::shared_ptr<FakeDataChannel>> serverEnds;  // guarded by mu

  ChannelRig() { std::tie(ctx, cancel) = base::Context::Background().with_cancel(); }
  ~ChannelRig() { stop(); }
  void stop() {
    cancel();
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu);
      ts.swap(threads);
    }
    for (auto& t : ts) t.join();
  }
  // A channel opened by a client: served as the daemon serves `ctrl`, in a thread of its own.
  std::unique_ptr<Far> dial() {
    auto server = std::make_shared<FakeDataChannel>();
    auto client = std::make_shared<FakeDataChannel>();
    FakeDataChannel::join(server, client);
    auto clientCh = std::make_shared<clientEnd>(client);
    {
      std::lock_guard lk(mu);
      serverEnds.push_back(server);
      threads.emplace_back([this, server, c = ctx] {
        transport::ServeDataChannel(c, server, kKey, [this](const base::Context& sctx, std::shared_ptr<transport::Conn> conn) {
          sessions.serve(sctx, std::move(conn));
        });
      });
    }
    auto hs = testing::clientHandshakeOn(testCtx(), *clientCh, kKey);
    EXPECT_TRUE(hs) << hs.error().message();
    if (!hs) return nullptr;
    return std::make_unique<ChannelFar>(client, clientCh, std::move(hs->sealer));
  }
  std::shared_ptr<FakeDataChannel> lastServerEnd() {
    std::lock_guard lk(mu);
    return serverEnds.back();
  }
};

// Idle sessions are measured against the same links served by a bare reader: the session
// adds no thread of its own (a writer and a keep-alive thread each, before).
template <class Rig>
void idleSessionsAddNoThreads(Rig& rig, const std::function<std::unique_ptr<Far>(const std::string&)>& dial,
                              const char* what) {
  startTimerThread();
  const size_t idle = settledThreads();
  rig.sessions.plain = true;
  std::vector<std::unique_ptr<Far>> fars;
  for (int i = 0; i < kIdle; ++i) fars.push_back(dial("plain-" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return rig.sessions.served.load() == kIdle; }));
  const size_t plain = settledThreads() - idle;
  for (auto& f : fars) f->close();
  fars.clear();
  ASSERT_TRUE(eventually([&] { return rig.sessions.ended.load() == kIdle; }));
  // Measured again: a thread the process starts once (for its first links) is not a session's.
  const size_t between = settledThreads();
  ASSERT_LT(between, idle + kIdle / 2) << "the bare readers' threads are gone";

  rig.sessions.plain = false;
  for (int i = 0; i < kIdle; ++i) {
    fars.push_back(dial("session-" + std::to_string(i)));
    ASSERT_TRUE(fars.back());
    ASSERT_TRUE(readUntil(*fars.back(), "deviceInfo"));
  }
  const size_t sessions = settledThreads() - between;
  std::printf("%s: %d idle links add %zu threads with a bare reader, %zu with a session\n", what, kIdle, plain,
              sessions);
  EXPECT_LE(sessions, plain + 2) << "threads of the sessions' own";
  for (auto& f : fars) f->close();
  ASSERT_TRUE(eventually([&] { return rig.sessions.ended.load() == 2 * kIdle; }));
}

TEST(RelaySession, IdleSessionsAddNoThreads) {
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "started handler" : "plain handler");
    RelayRig rig;
    rig.started = started;
    rig.start();
    idleSessionsAddNoThreads(rig, [&](const std::string& s) { return rig.dial(s); }, "relay");
  }
}

TEST(ChannelSession, IdleSessionsAddNoThreads) {
  ChannelRig rig;
  idleSessionsAddNoThreads(rig, [&](const std::string&) { return rig.dial(); }, "data channel");
}

// Keep-alive runs on the shared timers: a live link answers every probe and is never given
// up on; once the link stops answering, two missed probes give it up, once, and the session
// goes on.
TEST(RelaySession, KeepAliveKeepsALiveLinkAndGivesUpOnAStalledOne) {
  LogCapture log;
  RelayRig rig;
  rig.sessions.settings.pingEvery = 30ms;
  rig.sessions.settings.pingTimeout = 500ms;
  rig.start();
  auto far = rig.open("ka");
  ASSERT_TRUE(far);
  std::this_thread::sleep_for(1500ms);  // some 30 probes
  EXPECT_EQ(log.text().find("keepalive:"), std::string::npos) << log.text();

  ASSERT_TRUE(rig.stall(*far, "ka"));
  ASSERT_TRUE(eventually([&] { return log.text().find("keepalive: client does not answer") != std::string::npos; }));
  rig.fake->StallData("ka", false);
  ASSERT_TRUE(far->send(R"({"type":"ping"})"));
  EXPECT_TRUE(readUntil(*far, "pong")) << "the session goes on";
  std::this_thread::sleep_for(200ms);
  std::string text = log.text();
  auto first = text.find("keepalive:");
  EXPECT_EQ(text.find("keepalive:", first + 1), std::string::npos) << "given up once";
}

TEST(ChannelSession, KeepAliveKeepsAnOpenChannelAndGivesUpOnOneThatIsNot) {
  LogCapture log;
  ChannelRig rig;
  rig.sessions.settings.pingEvery = 10ms;
  rig.sessions.settings.pingTimeout = 100ms;
  auto far = rig.dial();
  ASSERT_TRUE(far);
  ASSERT_TRUE(readUntil(*far, "deviceInfo"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log.text().find("keepalive:"), std::string::npos) << log.text();
  rig.lastServerEnd()->setState(transport::DataChannel::State::kClosing);
  ASSERT_TRUE(eventually([&] { return log.text().find("keepalive: client does not answer") != std::string::npos; }));
}

// What a slow reader is sent: ordinary output (dropped once the queues are full, its window
// resent as one history) with a must-deliver frame every eighth. Every frame that arrives
// comes in the order it was sent, and every must-deliver frame arrives.
constexpr int kFrames = 600;

void sendMix(FakeHost& host) {
  for (int i = 0; i < kFrames; ++i) {
    Outbound f = frame(i % 8 == 7 ? "turnDone" : "output", "w1");
    f.reqId = std::to_string(i);
    if (f.type == "output") f.data = std::string(32 * 1024, 'o');
    host.broadcast(f);
  }
  Outbound last = frame("turnDone", "w1");
  last.reqId = "last";
  host.broadcast(last);
}

void checkMix(Far& far) {
  auto [ctx, cancel] = testCtx().with_timeout(60s);
  int prev = -1, outputs = 0, musts = 0, histories = 0;
  for (;;) {
    auto f = far.read(ctx);
    ASSERT_TRUE(f) << f.error().message();
    const std::string type = typeOf(*f), id = reqIdOf(*f);
    if (type == "history") {
      ++histories;
      continue;
    }
    if (id == "last") break;
    if (type != "output" && type != "turnDone") continue;
    const int n = std::stoi(id);
    ASSERT_GT(n, prev) << "out of order";
    if (type == "turnDone") {
      EXPECT_EQ(n, prev + 1 + (7 - (prev + 1) % 8) % 8) << "a must-deliver frame was lost before " << n;
      ++musts;
    } else {
      ++outputs;
    }
    prev = n;
  }
  EXPECT_EQ(musts, kFrames / 8);
  EXPECT_LT(outputs, kFrames - kFrames / 8) << "the reader was never slow enough to drop anything";
  EXPECT_GT(outputs, 0);
  // The dropped output comes back as its window's history, after the last frame or before.
  if (histories == 0) {
    EXPECT_TRUE(readUntil(far, "history"));
  }
}

TEST(RelaySession, OrderAndMustDeliverHoldUnderASlowReader) {
  RelayRig rig(smallBuffers());
  rig.sessions.settings.outCap = 16;
  rig.sessions.settings.resyncDelay = 50ms;
  rig.start();
  auto far = rig.open("slow");
  ASSERT_TRUE(far);
  ASSERT_TRUE(rig.stall(*far, "slow"));
  sendMix(rig.sessions.host);
  rig.fake->StallData("slow", false);
  checkMix(*far);
}

TEST(ChannelSession, OrderAndMustDeliverHoldUnderASlowReader) {
  ChannelRig rig;
  rig.sessions.settings.outCap = 16;
  rig.sessions.settings.resyncDelay = 50ms;
  auto far = rig.dial();
  ASSERT_TRUE(far);
  ASSERT_TRUE(readUntil(*far, "deviceInfo"));
  // The stack holds more than the write-ahead: nothing more is taken until it drains.
  auto server = rig.lastServerEnd();
  server->setBuffered(transport::kDCWriteAhead + 1);
  // The client reads as it goes, as the stack would deliver; only the sending side is held.
  std::promise<void> checked;
  std::thread reader([&] {
    checkMix(*far);
    checked.set_value();
  });
  sendMix(rig.sessions.host);
  server->setBuffered(0);
  server->fireLow();
  auto done = checked.get_future();
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
  reader.join();
}

// A session whose link is full when it ends, by the client going away or by the server
// stopping, returns at once (Run waits for its writer): frames in flight are let go with it.
TEST(RelaySession, EndsCleanlyWithFramesInFlight) {
  for (bool serverStops : {false, true}) {
    SCOPED_TRACE(serverStops ? "the server stops" : "the client goes away");
    LogCapture log;
    RelayRig rig(smallBuffers());
    rig.sessions.settings.outCap = 16;
    rig.start();
    auto far = rig.open("gone");
    ASSERT_TRUE(far);
    ASSERT_TRUE(rig.stall(*far, "gone"));
    sendMix(rig.sessions.host);
    auto t0 = std::chrono::steady_clock::now();
    if (serverStops) {
      rig.stop();
    } else {
      far->close();
    }
    ASSERT_TRUE(eventually([&] { return rig.sessions.ended.load() == 1; }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "waited out a write time-out";
    EXPECT_NE(log.text().find("session ended after "), std::string::npos) << log.text();
  }
}

TEST(ChannelSession, EndsCleanlyWithFramesInFlight) {
  LogCapture log;
  ChannelRig rig;
  rig.sessions.settings.outCap = 16;
  auto far = rig.dial();
  ASSERT_TRUE(far);
  ASSERT_TRUE(readUntil(*far, "deviceInfo"));
  auto server = rig.lastServerEnd();
  server->setBuffered(transport::kDCWriteAhead + 1);
  sendMix(rig.sessions.host);
  server->fireClose();  // the peer is gone while frames wait
  ASSERT_TRUE(eventually([&] { return rig.sessions.ended.load() == 1; }, 20s));
  EXPECT_NE(log.text().find("session ended after "), std::string::npos) << log.text();
  rig.stop();
}

// ---- over the direct WebSocket ----

struct DirectRig {
  transport::Direct direct;
  Sessions sessions;
  base::CancelFunc cancel;
  std::thread th;
  std::string addr;
  base::Status served = base::Ok();

  void start() {
    direct.Addr = "127.0.0.1:0";
    direct.Token = direct.EncKey = kKey;
    ASSERT_TRUE(direct.Listen());
    addr = direct.BoundAddr();
    auto [ctx, c] = base::Context::Background().with_cancel();
    cancel = c;
    th = std::thread([this, ctx = ctx] {
      served = direct.Serve(ctx, transport::Handler::Started([this](const base::Context& sctx,
                                                                     std::shared_ptr<transport::Conn> conn,
                                                                     std::function<void()> done) {
                              sessions.start(sctx, std::move(conn), std::move(done));
                            }));
    });
  }
  void stop() {
    if (cancel) cancel();
    if (th.joinable()) th.join();
  }
  ~DirectRig() { stop(); }
  std::unique_ptr<testing::TestClient> dial() {
    testing::TestClientOptions o;
    o.key = kKey;
    auto c = testing::TestClient::Dial(testCtx(), addr, o);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
};

class DirectFar final : public Far {
 public:
  explicit DirectFar(std::unique_ptr<testing::TestClient> c) : c_(std::move(c)) {}
  base::Status send(std::string_view json) override { return c_->Send(testCtx(), json); }
  base::Result<std::string> read(const base::Context& ctx) override { return c_->ReadFrame(ctx); }
  void close() override { (void)c_->Close(); }
  testing::TestClient& client() { return *c_; }

 private:
  std::unique_ptr<testing::TestClient> c_;
};

std::unique_ptr<DirectFar> openDirect(DirectRig& rig) {
  auto c = rig.dial();
  if (!c) return nullptr;
  auto far = std::make_unique<DirectFar>(std::move(c));
  EXPECT_TRUE(readUntil(*far, "deviceInfo"));
  return far;
}

// Sessions on the direct WebSocket wait for their requests on the connection's I/O thread:
// many idle ones add no thread at all, and each still answers.
TEST(DirectSession, IdleSessionsHoldNoThreads) {
  DirectRig rig;
  rig.start();
  startTimerThread();
  {
    // The I/O pool and the workers a first connection starts are the server's, not a session's.
    auto first = openDirect(rig);
    ASSERT_TRUE(first);
    first->close();
  }
  ASSERT_TRUE(eventually([&] { return rig.sessions.ended.load() == 1; }));
  const size_t before = settledThreads();
  constexpr int kMany = 48;
  std::vector<std::unique_ptr<DirectFar>> fars;
  for (int i = 0; i < kMany; ++i) {
    fars.push_back(openDirect(rig));
    ASSERT_TRUE(fars.back());
  }
  // Signed: a pooled worker that ends meanwhile leaves fewer threads than before.
  const long added = static_cast<long>(settledThreads()) - static_cast<long>(before);
  std::printf("direct: %d idle sessions add %ld threads\n", kMany, added);
  EXPECT_LE(added, 2) << "a thread per session";
  for (auto& f : fars) {
    ASSERT_TRUE(f->send(R"({"type":"ping"})"));
    EXPECT_TRUE(readUntil(*f, "pong"));
  }
  for (auto& f : fars) f->close();
  ASSERT_TRUE(eventually([&] { return rig.sessions.ended.load() == kMany + 1; }));
  rig.stop();
  EXPECT_TRUE(rig.served);
}

// One request at a time, in the order sent, though each is read on the I/O thread and run on
// whichever worker is free, and a ping answered on the I/O thread overtakes none.
TEST(DirectSession, RequestsRunOneAtATimeInOrder) {
  static std::atomic<int> running{0}, overlaps{0};
  registerRow("linksTestEcho", {Mode::kSession, [](Session&, const base::Context&, const ReplyFn& reply,
                                                   const protocol::Inbound& in) {
                                  if (running.fetch_add(1) != 0) ++overlaps;
                                  std::this_thread::sleep_for(std::chrono::microseconds(200));
                                  Outbound f = frame("config");
                                  f.reqId = in.reqId;
                                  running.fetch_sub(1);
                                  reply(f);
                                }});
  DirectRig rig;
  rig.start();
  auto far = openDirect(rig);
  ASSERT_TRUE(far);
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(far->send(R"({"type":"linksTestEcho","reqId":")" + std::to_string(i) + R"("})"));
    if (i % 10 == 0) {
      ASSERT_TRUE(far->send(R"({"type":"ping"})"));
    }
  }
  auto [ctx, cancel] = testCtx().with_timeout(30s);
  int next = 0, pongs = 0;
  while (next < kRequests) {
    auto f = far->read(ctx);
    ASSERT_TRUE(f) << f.error().message();
    if (typeOf(*f) == "pong") {
      ASSERT_EQ((next - 1) % 10, 0) << "a pong overtook or lagged, after request " << next - 1;
      ++pongs;
      continue;
    }
    if (typeOf(*f) != "config") continue;
    ASSERT_EQ(reqIdOf(*f), std::to_string(next)) << "out of order";
    ++next;
  }
  EXPECT_EQ(pongs, kRequests / 10);
  EXPECT_EQ(overlaps.load(), 0);
}

// However the session ends, by the client's close, a connection dropped without one, the
// server stopping, or the session giving up on a client too slow for its must-deliver frames,
// the read it has waiting ends with it and the end sequence runs once.
TEST(DirectSession, EndsWhicheverSideEndsIt) {
  enum class How { kClientCloses, kClientDrops, kServerStops, kTooSlow };
  for (How how : {How::kClientCloses, How::kClientDrops, How::kServerStops, How::kTooSlow}) {
    SCOPED_TRACE(static_cast<int>(how));
    LogCapture log;
    DirectRig rig;
    if (how == How::kTooSlow) {
      rig.sessions.settings.outCap = 4;
      rig.sessions.settings.heldCap = 4;
      rig.sessions.settings.writeTimeout = 60s;
    }
    rig.start();
    auto far = openDirect(rig);
    ASSERT_TRUE(far);
    switch (how) {
      case How::kClientCloses:
        far->close();
        break;
      case How::kClientDrops:
        far.reset();
        break;
      case How::kServerStops:
        rig.stop();
        break;
      case How::kTooSlow:
        // The client reads nothing: the socket's buffers fill, then the queues.
        for (int i = 0; i < 2000 && rig.sessions.ended.load() == 0; ++i) {
          Outbound f = frame("turnDone", "w1");
          f.data = std::string(64 * 1024, 't');
          rig.sessions.host.broadcast(f);
        }
        break;
    }
    ASSERT_TRUE(eventually([&] { return rig.sessions.ended.load() == 1; }, 20s)) << log.text();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.sessions.ended.load(), 1);
    const std::string text = log.text();
    const auto at = text.find("session ended after ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("session ended after ", at + 1), std::string::npos) << "ended twice";
    if (how == How::kTooSlow) {
      EXPECT_NE(text.find("session too slow"), std::string::npos) << text;
    }
    rig.stop();
    EXPECT_TRUE(rig.served);
  }
}

}  // namespace
}  // namespace zvt::session
