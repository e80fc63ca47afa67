// The relay transport against the fake relay on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "server/transport/relay.hpp"
#include "server/transport/ws_server.hpp"
#include "testing/fakerelay/fake_relay.hpp"
#include "testing/testclient/test_client.hpp"

namespace zvt::transport {
namespace {

using namespace std::chrono_literals;
using testing::FakeRelay;

// newRelay gives this key to the daemon side and the test clients pass it as theirs; the two must
// be equal for the sealed handshake, so a refusal case needs any other string.
constexpr std::string_view kKey = "pairing-key-for-tests";

// Collects the process log in a file for the duration of a test.
class LogCapture {
 public:
  // Takes over the log of the whole process, so two captures must not overlap. The tests declare
  // it ahead of their Running, which is therefore destroyed first: the serving thread is joined
  // while the file is still open.
  LogCapture() {
    char tmpl[] = "/tmp/relay_test_log_XXXXXX";
    // mkstemp replaces the X's in place, so the template has to be a writable array and the path
    // can be copied only after the call.
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    base::set_log_fd(fd_);
  }
  ~LogCapture() {
    // The log goes back to stderr before the descriptor is closed, so that no later log line is
    // written to a closed or reused number.
    base::set_log_fd(2);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Reads the whole file again through a stream of its own, which leaves the write position of fd_
  // alone; lines logged after the read are missed, hence the polling in waitFor.
  std::string text() const {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Counts matches that do not overlap, since the search resumes behind each hit: "aa" is found
  // twice in "aaaa". The needle must not be empty, because the position would then never advance.
  int count(std::string_view needle) const {
    std::string t = text();
    int n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + needle.size())) ++n;
    return n;
  }
  // Waits (bounded) until the log holds `needle` n times.
  bool waitFor(std::string_view needle, int n = 1) const {
    // 1000 rounds of 20 ms bound the wait at about 20 s plus the time for reading the file. More
    // than n matches also satisfy it, so a test for an exact number has to call count itself.
    for (int i = 0; i < 1000; ++i) {
      if (count(needle) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  int fd_;
  std::string path_;
};

// Polls p on the calling thread for about 10 s (1000 times 10 ms) and returns at the first true.
// State that other threads change must be atomic or read under its lock inside p.
template <class Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 1000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A Relay serving in the background for one test.
struct Running {
  // Must be set, with its callbacks and settings, before start, because the serving thread uses it
  // from then on.
  std::shared_ptr<Relay> relay;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::thread th;
  // Written by the serving thread when Serve returns, so it may be read only after th has been
  // joined.
  base::Status result;

  // The context and its cancel function are stored before the thread starts, since the thread
  // reads ctx. A missing handler becomes one that returns at once, for tests that look only at the
  // control link.
  void start(Handler h = nullptr) {
    std::tie(ctx, cancel) = base::Context::Background().with_cancel();
    if (!h) h = [](const base::Context&, std::shared_ptr<Conn>) {};
    th = std::thread([this, h] { result = relay->Serve(ctx, h); });
  }
  // Cancelling comes before the join, which would otherwise wait for a Serve that has no reason to
  // end. Both checks let an object that was never started be destroyed.
  ~Running() {
    if (cancel) cancel();
    if (th.joinable()) th.join();
  }
};

// The short delays, 20 ms growing to at most 200 ms, let several reconnects fit into the 10 s of
// eventually. The suffix is appended to the fake's address to try other spellings of the same
// relay.
std::shared_ptr<Relay> newRelay(const FakeRelay& fake, std::string suffix = "") {
  auto r = std::make_shared<Relay>();
  r->URL = fake.url() + suffix;
  r->Room = "room-1";
  // The plus sign makes escaping visible: JSON carries the token unchanged, while the query of a
  // data dial must show it as tok%2B1.
  r->RoomToken = "tok+1";
  r->EncKey = std::string(kKey);
  r->Settings.first_delay = 20ms;
  r->Settings.max_delay = 200ms;
  r->TLS.ca_pem = fake.ca_pem();
  return r;
}

// The static makes one deadline, fixed at the first call and shared by all later callers in the
// process. Tests run together thus share a single 60 s budget and do not get 60 s each.
base::Context testCtx() {
  static auto c = base::Context::Background().with_timeout(60s);
  return c.first;
}

TEST(RelayURL, BaseAddressAndRefusals) {
  struct Case {
    std::string url;
    std::string base;  // empty: refused
    std::string error;
  };
  // The accepted rows show the reduction to a base: a final /agent and slash are cut, other path
  // parts and the port stay, and https turns into wss. Plain ws passes for loopback hosts alone,
  // and hosts that decode to control characters are refused.
  const Case cases[] = {
      {"wss://relay.example", "wss://relay.example", ""},
      {"wss://relay.example/", "wss://relay.example", ""},
      {"wss://relay.example/agent", "wss://relay.example", ""},
      {"wss://relay.example/agent/", "wss://relay.example", ""},
      {"wss://relay.example:8443/r/agent", "wss://relay.example:8443/r", ""},
      {"https://relay.example", "wss://relay.example", ""},
      {"ws://127.0.0.1:7290/agent", "ws://127.0.0.1:7290", ""},
      {"ws://localhost:7290", "ws://localhost:7290", ""},
      {"ws://[::1]:7290/", "ws://[::1]:7290", ""},
      {"ws://relay.example/agent", "", "unencrypted"},
      {"ws://192.168.1.10:7290", "", "unencrypted"},
      {"http://10.0.0.1", "", "unencrypted"},
      {"ftp://relay.example", "", "scheme"},
      {"wss://relay:ry//x", "", "not an address"},
      {"wss://relay%0d%0aX-A:%20b/", "", "not an address"},
      {"wss://%1erelay/", "", "not an address"},
      {"", "", "no relay address"},
  };
  for (const auto& c : cases) {
    auto ep = parseRelayURL(c.url);
    // An empty base marks a refusal. The error text is then matched as a substring, which leaves
    // the rest of the message free to change.
    if (c.base.empty()) {
      ASSERT_FALSE(ep) << c.url;
      EXPECT_NE(ep.error().message().find(c.error), std::string::npos) << c.url << ": " << ep.error().message();
    } else {
      ASSERT_TRUE(ep) << c.url << ": " << ep.error().message();
      EXPECT_EQ(ep->String(), c.base) << c.url;
    }
  }
}

TEST(RelayControl, WireForm) {
  relayControl reg;
  reg.Op = "register";
  reg.Room = "r";
  reg.RoomToken = "t";
  // Members left at their empty or default value are not written, which is why ttlSec and shareId
  // are absent here; op is written even when empty, as the next case shows.
  EXPECT_EQ(encodeRelayControl(reg), R"({"op":"register","room":"r","roomToken":"t"})");
  relayControl empty;
  EXPECT_EQ(encodeRelayControl(empty), R"({"op":""})");
  relayControl push;
  push.Op = "push";
  push.PushID = "p1";
  push.Token = "dev";
  push.Sandbox = true;
  push.Kind = "done";
  push.Lang = "en";
  push.Window = "w1";
  push.Server = "mac";
  push.Collapse = "c";
  EXPECT_EQ(encodeRelayControl(push),
            R"({"op":"push","pushId":"p1","token":"dev","sandbox":true,"kind":"done","lang":"en","window":"w1",)"
            R"("server":"mac","collapse":"c"})");

  // The upper-case OP and the unknown member x are deliberate: names match without regard to case,
  // and members that are not known are skipped without failing the message.
  auto m = decodeRelayControl(
      R"({"OP":"registered","ice":[{"urls":["turn:t.example"],"username":"u","credential":"c"}],"publicIp":"1.2.3.4","x":1})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Op, "registered");
  ASSERT_EQ(m->Ice.size(), 1u);
  EXPECT_EQ(m->Ice[0].username, "u");
  EXPECT_EQ(m->PublicIP, "1.2.3.4");
  // Text that is not JSON, a top level that is no object and members of the wrong type all fail
  // the whole message; 1.5 is a number but not a whole one, so ttlSec refuses it too.
  for (std::string_view bad : {"not json", "[1]", R"({"op":3})", R"({"ice":{}})", R"({"ttlSec":1.5})"}) {
    EXPECT_FALSE(decodeRelayControl(bad)) << bad;
  }
}

TEST(RelayBackoff, WaitsGrowResetAndSupersededWarning) {
  RelaySettings s;
  relayBackoff b(s);
  // Quick failures: 0.5, 1, 2, 4, 8, 16, 30, 30 s.
  const int64_t quick[] = {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  // The wait doubles from 500 ms until the cap: after 16000 would come 32000, which is cut to
  // 30000 and stays there.
  for (int64_t want : quick) EXPECT_EQ(b.next(false, 1s, "dial failed").wait.count(), want);
  // A registered link that lasted 25 s resets; one that lasted 5 s grows like a failure.
  EXPECT_EQ(b.next(true, 25s, "control read: eof").wait.count(), 500);
  // The reset before this left the wait at 500, so a registered link that ended after 5 s doubles
  // it to 1000 and the next one to 2000.
  EXPECT_EQ(b.next(true, 5s, "control read: eof").wait.count(), 1000);
  EXPECT_EQ(b.next(true, 5s, "control read: eof").wait.count(), 2000);

  // A fresh object, because the run of superseded closes is counted across calls and must start at
  // zero.
  relayBackoff sup(s);
  const std::string kicked = "control read: websocket closed: status = 4000 and reason = \"superseded\"";
  struct Step {
    bool registered;
    std::chrono::seconds lasted;
    std::string err;
    bool warn;
  };
  // By index: 0 to 2 make three in a row, so 2 warns, and 3 stays silent. Index 4 breaks the run;
  // 5 and 6 count two, and 7 would be the third had its 30 s not reset the count. The new run from
  // 8 warns at 10.
  const Step steps[] = {
      {true, 1s, kicked, false},  {true, 1s, kicked, false}, {true, 1s, kicked, true},  // third in a row
      {true, 1s, kicked, false},                                                         // not again
      {false, 1s, kicked, false},                                                        // not registered: reset
      {true, 1s, kicked, false},  {true, 1s, kicked, false}, {true, 30s, kicked, false},  // long: reset
      {true, 1s, kicked, false},  {true, 1s, kicked, false}, {true, 1s, kicked, true},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(sup.next(steps[i].registered, steps[i].lasted, steps[i].err).warn_superseded, steps[i].warn) << i;
  }

  // The jitter is random, so many draws are checked against its range, from half the given wait up
  // to the full wait, both ends included.
  for (int i = 0; i < 200; ++i) {
    auto j = relayJitter(1000ms);
    EXPECT_GE(j.count(), 500);
    EXPECT_LE(j.count(), 1000);
  }
}

TEST(Relay, RefusesKeylessOrPlainRemoteSetups) {
  auto fake = *FakeRelay::Start();
  auto keyless = newRelay(*fake);
  keyless->EncKey.clear();
  // Serve runs on the test's own thread here, so it has to refuse by itself before it needs a
  // handler; if it went on serving, the call would last until the context ended.
  auto st = keyless->Serve(testCtx(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("pairing key"), std::string::npos);

  auto plain = newRelay(*fake);
  plain->URL = "ws://relay.example/agent";
  EXPECT_FALSE(plain->Check());
  // Covers both setups: neither the keyless one nor the plain remote one may have reached the fake
  // relay.
  EXPECT_EQ(fake->Registrations(), 0);
}

TEST(Relay, RegistersAndCarriesControlMessages) {
  LogCapture log;
  auto fake = *FakeRelay::Start();
  fake->SetRegisterAnswer({"registered", "", R"([{"urls":["turn:127.0.0.1:3478"],"username":"u","credential":"c"}])",
                           "203.0.113.7"});
  Running run;
  run.relay = newRelay(*fake, "/agent/");
  std::mutex mu;
  std::vector<std::string> seen;
  // The callbacks run off the test's thread, so the list is filled and read under mu.
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
  };
  auto r = run.relay;
  r->OnICE = [&](const std::vector<protocol::ICEServer>& ice) { note("ice " + std::to_string(ice.size())); };
  r->OnPublicIP = [&](const std::string& ip) { note("ip " + ip); };
  std::atomic<int> ups{0};
  r->OnControlUp = [&] { ++ups; };
  r->OnShared = [&](const std::string& id, const std::string& url) { note("shared " + id + " " + url); };
  r->OnShareErr = [&](const std::string& id, const std::string& msg) { note("shareErr " + id + " " + msg); };
  r->OnPushed = [&](const std::string& id, const std::string& status, const std::string& msg) {
    note("pushed " + id + " " + status + " " + msg);
  };

  // Sending before the link is up fails at once and is not kept for later: the first control
  // message the fake sees below is the registration, not a share for s0.
  auto down = r->SendShare("s0", 60);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), kRelayNotConnected);

  run.start();
  auto ctx = testCtx();
  // NextControl hands out the received messages in order, so each check below uses up one message
  // and an unexpected extra one would shift those after it.
  EXPECT_EQ(*fake->NextControl(ctx), R"({"op":"register","room":"room-1","roomToken":"tok+1"})");
  ASSERT_TRUE(eventually([&] { return r->Online(); }));
  ASSERT_TRUE(eventually([&] { return ups.load() == 1; }));
  EXPECT_TRUE(log.waitFor("relay: registered room \"room-1\" at " + fake->url()));

  ASSERT_TRUE(r->SendShare("s1", 600));
  EXPECT_EQ(*fake->NextControl(ctx), R"({"op":"share","shareId":"s1","ttlSec":600})");
  ASSERT_TRUE(r->SendUnshare("s1"));
  EXPECT_EQ(*fake->NextControl(ctx), R"({"op":"unshare","shareId":"s1"})");
  // The false sandbox flag and the empty collapse value are absent from the expected text, by the
  // same rule as in RelayControl.WireForm.
  ASSERT_TRUE(r->SendPush("p1", "devtok", false, "done", "zh", "w1", "mac", ""));
  EXPECT_EQ(*fake->NextControl(ctx),
            R"({"op":"push","pushId":"p1","token":"devtok","kind":"done","lang":"zh","window":"w1","server":"mac"})");

  // Messages that lack their key member are ignored; the rest reach their callbacks in order.
  for (std::string_view m : {
           R"({"op":"shared","url":"https://x"})", R"({"op":"shared","shareId":"s1","url":"https://pub/s1"})",
           R"({"op":"shareErr","shareId":"s2","msg":"quota"})", R"({"op":"pushed","status":"ok"})",
           R"({"op":"pushed","pushId":"p1","status":"failed","msg":"gone"})", R"({"op":"ice","ice":[]})",
           R"({"op":"ice","ice":[{"urls":["turn:a"]},{"urls":["turn:b"]}]})", R"({"op":"whatever"})",
           R"({"op":"peer"})", R"({"op":"pubPeer","session":"v"})", R"({"op":"peer","session":"a b&c"})",
       }) {
    ASSERT_TRUE(fake->SendControl(ctx, m));
  }
  // The only data dial is the escaped session's; the bare "peer" started nothing.
  EXPECT_EQ(*fake->NextDataTarget(ctx), "/data?session=a+b%26c&roomToken=tok%2B1");
  EXPECT_TRUE(log.waitFor("relay: TURN credentials renewed (2 server(s))"));
  // Six notes are expected: two from the registration answer, then one each for shared s1,
  // shareErr s2, pushed p1 and the list of two servers. The empty ice list leaves no note.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return seen.size() >= 6;
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"ice 1", "ip 203.0.113.7", "shared s1 https://pub/s1", "shareErr s2 quota",
                                            "pushed p1 failed gone", "ice 2"}));
}

TEST(Relay, RefusalRetriesAndSupersededWarnsOnce) {
  LogCapture log;
  auto fake = *FakeRelay::Start();
  fake->SetRegisterAnswer({"denied", "", "", ""});
  Running run;
  run.relay = newRelay(*fake);
  run.start();
  // Three registrations prove that a refusal is retried. The link must still not count as online,
  // since the relay answered but did not accept it.
  ASSERT_TRUE(eventually([&] { return fake->Registrations() >= 3; }));
  EXPECT_FALSE(run.relay->Online());
  EXPECT_TRUE(log.waitFor("relay control channel down (relay rejected registration: ); reconnecting in"));

  fake->SetRegisterAnswer({});
  const std::string warning = "relay: another Quorrel daemon is claiming this relay room";
  auto ctx = testCtx();
  // Each round waits for Online before the kick, so that the close hits a registered link and
  // counts towards the run. The third kick brings the warning and the fourth must not repeat it.
  for (int kick = 1; kick <= 4; ++kick) {
    ASSERT_TRUE(fake->WaitAgent(ctx)) << kick;
    ASSERT_TRUE(eventually([&] { return run.relay->Online(); })) << kick;
    fake->CloseAgent(4000, "superseded");
  }
  // Waiting for the link after the last kick makes sure that close has been handled before the
  // warnings are counted.
  ASSERT_TRUE(fake->WaitAgent(ctx));
  ASSERT_TRUE(eventually([&] { return run.relay->Online(); }));
  EXPECT_EQ(log.count(warning), 1) << log.text();
}

TEST(Relay, HalfOpenLinkIsDroppedAndRedialled) {
  LogCapture log;
  auto fake = *FakeRelay::Start();
  // Set before the start, so that the first connection is the one that goes silent and the
  // redialled one behaves normally.
  fake->HalfOpenNext();
  Running run;
  run.relay = newRelay(*fake);
  run.relay->PingInterval = 50ms;
  run.relay->PingTimeout = 200ms;
  run.start();
  EXPECT_TRUE(log.waitFor("relay: heartbeat got no reply (context deadline exceeded) —— control channel looks "
                          "half-open, dropping it to reconnect"));
  ASSERT_TRUE(eventually([&] { return fake->Registrations() >= 2 && run.relay->Online(); }));
  // The new link answers its pings: no further drops.
  std::this_thread::sleep_for(300ms);
  // The 300 ms pause spans several 50 ms ping intervals and is longer than the 200 ms timeout, so
  // a new link without pongs would have logged a second drop.
  EXPECT_EQ(log.count("heartbeat got no reply"), 1);
}

TEST(Relay, StalledSendDoesNotBlockOnline) {
  auto fake = *FakeRelay::Start();
  fake->HalfOpenNext();  // the relay stops reading, so a big write stalls
  Running run;
  run.relay = newRelay(*fake);
  // Far longer than the steps below take, so that a send ended by its limit can be told from one
  // ended by the dropped link.
  run.relay->Settings.send_limit = 20s;
  run.start();
  ASSERT_TRUE(eventually([&] { return run.relay->Online(); }));
  base::Status sent;
  // 64 << 20 is 67,108,864 bytes, meant to be more than the socket buffers take in. The thread
  // writes sent, which is read only after the join.
  std::thread sender([&] { sent = run.relay->SendPush("p", std::string(64 << 20, 'x'), false, "", "", "", "", ""); });
  std::this_thread::sleep_for(300ms);
  // Answered while the write is stuck: had Online waited for the sender, the write would
  // have run into its own time limit before the link could be dropped below.
  EXPECT_TRUE(run.relay->Online());
  fake->DropAgent();
  sender.join();
  ASSERT_FALSE(sent);
  // The error must come from the lost link; a deadline here would mean that the drop did not
  // release the stuck write.
  EXPECT_FALSE(sent.error().is(base::ErrDeadlineExceeded)) << sent.error().message();
  ASSERT_TRUE(eventually([&] { return fake->Registrations() >= 2 && run.relay->Online(); }));
}

TEST(Relay, StalledSendFailsAtItsLimit) {
  auto fake = *FakeRelay::Start();
  fake->HalfOpenNext();
  Running run;
  run.relay = newRelay(*fake);
  // Short enough for the send itself to run out, so it can be called on the test's thread.
  run.relay->Settings.send_limit = 300ms;
  run.start();
  ASSERT_TRUE(eventually([&] { return run.relay->Online(); }));
  auto sent = run.relay->SendPush("p", std::string(64 << 20, 'x'), false, "", "", "", "", "");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(base::ErrDeadlineExceeded)) << sent.error().message();
  // The stuck link is given up and a new one registers.
  ASSERT_TRUE(eventually([&] { return fake->Registrations() >= 2 && run.relay->Online(); }));
}

// A plain WebSocket peer on loopback for one relay socket: each connection runs fn.
class PeerServer {
 public:
  // Port 0 lets the system pick a free port, which dial reads back from the server. The thread
  // captures its own copy of the context, because the local binding ends with the constructor.
  explicit PeerServer(std::function<void(const base::Context&, WebSocket&)> fn) : fn_(std::move(fn)) {
    srv_ = WsServer::Listen("127.0.0.1:0").value();
    auto [ctx, cancel] = base::Context::Background().with_cancel();
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      (void)srv_->Serve(ctx, "/data", nullptr,
                        [this](const base::Context& c, const HttpRequest&, std::unique_ptr<WebSocket> ws) { fn_(c, *ws); });
    });
  }
  // The join returns once Serve does, so fn must come back when its context ends or its reads
  // fail.
  ~PeerServer() {
    cancel_();
    thread_.join();
  }
  // Goes through parseRelayURL like a configured address; the unencrypted scheme is accepted
  // because the host is loopback.
  std::shared_ptr<RelaySocket> dial() {
    auto ep = parseRelayURL("ws://" + srv_->Addr()).value();
    return DialRelaySocket(testCtx(), ep, "/data").value();
  }

 private:
  std::function<void(const base::Context&, WebSocket&)> fn_;
  std::unique_ptr<WsServer> srv_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

// A session's frames run ahead of the peer: more than the write-ahead is handed over before
// the peer reads, and all of it arrives in order before the close.
TEST(RelaySocket, FramesRunAheadInOrderAndTheCloseComesLast) {
  // 200 frames of a little over 10,000 bytes make about 2 MB, above the write-ahead of 1,048,576
  // bytes, so the socket buffers have to take the rest while the peer is not reading.
  constexpr int kCount = 200;
  std::atomic<bool> readAll{false};
  std::atomic<int> inOrder{0};
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  // The captured variables are declared before the peer, so its destructor joins the server before
  // they go away.
  PeerServer peer([&](const base::Context& ctx, WebSocket& ws) {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return go; });
    }
    for (int i = 0; i < kCount; ++i) {
      auto m = ws.Read(ctx);
      // The colon belongs to the match: without it, frame 10 would pass as frame 1.
      if (!m || !m->data.starts_with(std::to_string(i) + ":")) return;
      ++inOrder;
    }
    // After the last frame the next read must fail, and with the peer's normal close code; an
    // extra message or a broken link leaves readAll false.
    readAll = !ws.Read(ctx) && ws.PeerClose().code == 1000;
  });
  auto s = peer.dial();
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(s->WriteAhead(testCtx(), std::to_string(i) + ":" + std::string(10000, 'x'), true)) << i;
  {
    std::lock_guard lk(mu);
    go = true;  // nothing was read until every frame was handed over
  }
  cv.notify_all();
  // The close is queued behind the frames on the same queue. Close returns Ok even when its wait
  // of 6 s runs out, so the proof is readAll, not this status.
  ASSERT_TRUE(s->Close(1000, "bye"));
  EXPECT_TRUE(eventually([&] { return readAll.load(); })) << inOrder.load() << " frames arrived in order";
}

// A peer that reads nothing: past the write-ahead and the socket buffers a frame waits, its
// context ends it and the link, and later frames fail at once.
TEST(RelaySocket, AFrameWaitsOnceTheWriteAheadIsFull) {
  PeerServer peer([](const base::Context& ctx, WebSocket&) { ctx.wait(); });
  auto s = peer.dial();
  std::string big(64 * 1024, 'y');
  int written = 0;
  base::Status st;
  // The bound only keeps a writer that never waits from looping without end; the loop is expected
  // to leave through the failed write.
  for (int i = 0; i < 100000; ++i) {
    // Each frame gets its own 300 ms, so the time taken by earlier frames does not count against
    // the one that finally waits.
    auto [wctx, cancel] = testCtx().with_timeout(300ms);
    st = s->WriteAhead(wctx, big, true);
    cancel();
    if (!st) break;
    ++written;
  }
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(base::ErrDeadlineExceeded)) << st.error().message();
  // The timed-out frame recorded a failure on the socket, and WriteAhead returns that before it
  // queues anything, although this context still has time.
  EXPECT_FALSE(s->WriteAhead(testCtx(), "after", true));
  // 16 frames of 65,536 bytes are exactly 1,048,576, and a sum equal to the limit still fits, so
  // the first 16 cannot have to wait.
  EXPECT_GE(written, 16) << "at least the write-ahead went out without waiting";
}

// Without waiting: messages are taken while the write-ahead has room, one that finds it
// full is neither made nor taken, and what was taken arrives in order before what follows.
TEST(RelaySocket, TryWriteAheadTakesWhileThereIsRoomAndKeepsTheOrder) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::string> got;
  std::atomic<bool> tail{false};
  PeerServer peer([&](const base::Context& ctx, WebSocket& ws) {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return go; });
    }
    while (auto m = ws.Read(ctx)) {
      if (m->data == "tail") {
        tail = true;
        return;
      }
      std::lock_guard lk(mu);
      // Keeps just the number in front of the colon, which is enough to check the order at the
      // end.
      got.push_back(m->data.substr(0, m->data.find(':')));
    }
  });
  auto s = peer.dial();
  // made grows inside the callback and taken only after a success, so a message built and then
  // turned away would leave them unequal.
  int made = 0, taken = 0;
  for (;; ++taken) {
    // The 8 bytes left off make space for the number and the colon: message 0 has 65,530 bytes and
    // message 99999 has 65,534, both within the announced 65,536.
    auto r = s->TryWriteAhead(64 * 1024, [&] { return std::to_string(made++) + ":" + std::string(64 * 1024 - 8, 'x'); },
                              true);
    ASSERT_TRUE(r) << r.error().message();
    // A false value means that there was no room; it is not an error, and the socket stays usable
    // for the write below.
    if (!*r) break;
    ASSERT_LT(taken, 100000) << "never full";
  }
  EXPECT_EQ(made, taken) << "a message not taken is not made";
  EXPECT_GE(taken, 16) << "the write-ahead is taken without waiting";
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  // This one may wait for room, which comes as the peer starts to read. Being queued last, its
  // arrival tells that everything taken before it has been read.
  ASSERT_TRUE(s->WriteAhead(testCtx(), "tail", true));
  ASSERT_TRUE(eventually([&] { return tail.load(); }));
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), static_cast<size_t>(taken));
  for (int i = 0; i < taken; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

// A ping that does not wait: answered while both ends read (a pong is seen by the reader),
// failed once the link is gone.
TEST(RelaySocket, PingAsyncIsAnsweredOrFails) {
  // Beast handles control frames while a read is in progress, so the peer has to keep reading for
  // its pongs to go out.
  PeerServer peer([](const base::Context& ctx, WebSocket& ws) {
    while (ws.Read(ctx)) {
    }
  });
  // Turns the callback into a status to wait for. The promise is shared with the callback, which
  // may still run after the 10 s are over, and it can be set once only, so a second call would
  // throw.
  auto ping = [](RelaySocket& s) -> base::Status {
    auto p = std::make_shared<std::promise<base::Status>>();
    s.PingAsync([p](base::Status st) { p->set_value(std::move(st)); });
    auto f = p->get_future();
    if (f.wait_for(10s) != std::future_status::ready) return base::Failf("no answer");
    return f.get();
  };
  auto s = peer.dial();
  // The pong is likewise noticed during a read on this side; without this thread the first two
  // pings would get no answer.
  std::thread reader([&] {
    while (s->Read(testCtx())) {
    }
  });
  EXPECT_TRUE(ping(*s));
  EXPECT_TRUE(ping(*s));
  s->Drop();
  auto gone = ping(*s);
  ASSERT_FALSE(gone);
  // Tells a reported failure from a ping that was simply never answered, for which the helper
  // makes up this text.
  EXPECT_NE(gone.error().message(), "no answer");
  reader.join();
}

TEST(Relay, DataSessionRunsTheSealedHandshake) {
  LogCapture log;
  auto fake = *FakeRelay::Start();
  Running run;
  run.relay = newRelay(*fake);
  std::atomic<int> served{0};
  // Sends each message's type back in the message member, so that a reply can be matched to the
  // request and session it belongs to.
  run.start([&](const base::Context& ctx, std::shared_ptr<Conn> c) {
    EXPECT_EQ(shareScopeOf(*c), "");
    EXPECT_FALSE(isLocalPage(*c));
    ++served;
    for (;;) {
      auto in = c->Read(ctx);
      if (!in) return;
      protocol::Outbound f;
      f.type = "echo";
      f.message = in->type;
      if (!c->Write(ctx, f)) return;
    }
  });
  auto ctx = testCtx();
  ASSERT_TRUE(fake->WaitAgent(ctx));

  struct Case {
    std::string session;
    std::string key;
    bool ok;
  };
  const Case cases[] = {{"s1", std::string(kKey), true}, {"s2", std::string(kKey), true}, {"s3", "wrong-key", false}};
  std::vector<std::unique_ptr<testing::TestClient>> clients;
  for (const auto& c : cases) {
    testing::TestClientOptions o;
    o.key = c.key;
    o.path = FakeRelay::ClientPath(c.session);
    auto cl = testing::TestClient::Dial(ctx, fake->host_port(), o);
    if (!c.ok) {
      EXPECT_FALSE(cl) << c.session;
      // The dialling client sees just a failure; the log shows that the daemon refused this very
      // session in its handshake.
      EXPECT_TRUE(log.waitFor("relay handshake (session " + c.session + "): "));
      continue;
    }
    ASSERT_TRUE(cl) << c.session << ": " << cl.error().message();
    clients.push_back(std::move(*cl));
  }
  // Two sessions at once, each with its own sealed exchange.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < clients.size(); ++i) {
      std::string type = "ping" + std::to_string(i) + "-" + std::to_string(round);
      // Client and round are both part of the type, for example ping1-0, so a reply that crossed
      // over from the other session would not match.
      ASSERT_TRUE(clients[i]->Send(ctx, R"({"type":")" + type + R"("})"));
      auto f = clients[i]->ReadFrame(ctx);
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_NE(f->find(R"("message":")" + type + "\""), std::string::npos) << *f;
    }
  }
  // Two of the three dials reach the handler; the one with the wrong key must fail before a Conn
  // is handed out.
  EXPECT_EQ(served.load(), 2);
  EXPECT_TRUE(log.waitFor("client connected: relay session s1"));
  (void)clients[0]->Close();
  EXPECT_TRUE(log.waitFor("client disconnected: relay session s1 (held "));
}

TEST(Relay, SessionsOutliveTheControlLink) {
  auto fake = *FakeRelay::Start();
  Running run;
  run.relay = newRelay(*fake);
  run.start([](const base::Context& ctx, std::shared_ptr<Conn> c) {
    while (auto in = c->Read(ctx)) {
      protocol::Outbound f;
      f.type = in->type;
      if (!c->Write(ctx, f)) return;
    }
  });
  auto ctx = testCtx();
  ASSERT_TRUE(fake->WaitAgent(ctx));
  testing::TestClientOptions o;
  o.key = std::string(kKey);
  o.path = FakeRelay::ClientPath("keep");
  auto cl = testing::TestClient::Dial(ctx, fake->host_port(), o);
  ASSERT_TRUE(cl) << cl.error().message();
  fake->CloseAgent(1001, "going away");
  // A second registration proves that the old control link really ended and was replaced before
  // the session is used again.
  ASSERT_TRUE(eventually([&] { return fake->Registrations() >= 2; }));
  ASSERT_TRUE((*cl)->Send(ctx, R"({"type":"still"})"));
  auto f = (*cl)->ReadFrame(ctx);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_NE(f->find("still"), std::string::npos);
}

TEST(Relay, RegistersOverTLSWithTheGivenTrust) {
  LogCapture log;
  testing::FakeRelayOptions tls_opts;
  tls_opts.tls = true;
  auto fake = *FakeRelay::Start(tls_opts);
  {
    // The scope ends the first relay, thread included, before the registrations are counted, so
    // the number taken below cannot move on its account.
    Running run;
    run.relay = newRelay(*fake);
    run.start();
    auto ctx = testCtx();
    ASSERT_TRUE(fake->WaitAgent(ctx));
    EXPECT_EQ(*fake->NextControl(ctx), R"({"op":"register","room":"room-1","roomToken":"tok+1"})");
    ASSERT_TRUE(eventually([&] { return run.relay->Online(); }));
    ASSERT_TRUE(run.relay->SendUnshare("s9"));
    EXPECT_EQ(*fake->NextControl(ctx), R"({"op":"unshare","shareId":"s9"})");
  }
  // Without the test certificate the system store does not know the relay: no registration.
  int before = fake->Registrations();
  Running untrusted;
  untrusted.relay = newRelay(*fake);
  // With the fake's certificate removed, everything else equals the setup that registered above,
  // so the refusal can be put down to trust alone.
  untrusted.relay->TLS.ca_pem.clear();
  untrusted.start();
  EXPECT_TRUE(log.waitFor("certificate verify failed"));
  EXPECT_TRUE(log.waitFor("relay control channel down (dial " + fake->url() + "/agent: tls handshake: "));
  EXPECT_EQ(fake->Registrations(), before);
}

}  // namespace
}  // namespace zvt::transport
