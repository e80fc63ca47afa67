// The peer against an independent WebRTC client (aiortc), inside a network namespace of the
// test's own, so that ICE only ever sees loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "server/rtc/fake_desktop.hpp"
#include "server/rtc/peer.hpp"
#include "server/transport/dc_channel.hpp"
#include "testing/rtcpeer/rtc_peer.hpp"
#include "testing/testclient/client_handshake.hpp"

namespace zvt::rtc {
namespace {

using namespace std::chrono_literals;
using testing::PyPeer;
namespace fs = std::filesystem;

const std::string kKey = "q8H3vR2mX7cN1pL5tK9wZ4yB6dF0gJ2s";

std::string skipReason() {
  static std::string why = [] {
    if (auto w = testing::clientUnavailable(); !w.empty()) return w;
    if (auto st = testing::isolateNetwork(); !st) return st.error().message();
    peerTuning().settings = [] { return iceSettings{true, {"127.0.0.1"}, false}; };
    return std::string();
  }();
  return why;
}

// Relays the peer's signals to the client.
SignalSender toClient(PyPeer* py) {
  return [py](const protocol::RTCSignal& s) {
    if (s.kind == "answer") {
      (void)py->Command({{"op", "answer"}, {"sdp", s.sdp}});
    } else if (s.kind == "candidate") {
      boost::json::object c{{"op", "candidate"}, {"candidate", s.candidate}, {"sdpMid", s.sdpMid}};
      if (s.sdpMLineIndex) c["sdpMLineIndex"] = *s.sdpMLineIndex;
      (void)py->Command(c);
    }
  };
}

protocol::RTCSignal offerOf(const boost::json::object& ev) {
  protocol::RTCSignal s;
  s.session = "s1";
  s.kind = "offer";
  s.sdp = std::string(ev.at("sdp").as_string());
  return s;
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
    auto [c, cancel] = base::Context::Background().with_timeout(60s);
    ctx = c;
    cancel_ = cancel;
    auto p = PyPeer::Start(ctx);
    ASSERT_TRUE(p) << p.error().message();
    py = std::move(*p);
  }
  void TearDown() override {
    if (peer) (void)peer->Close();
    if (py) (void)py->Command({{"op", "close"}});
    py.reset();
    if (cancel_) cancel_();
  }
  void connect(Resolvers res, boost::json::object offerCmd) {
    auto p = NewPeer("s1", {}, toClient(py.get()), std::move(res));
    ASSERT_TRUE(p) << p.error().message();
    peer = *p;
    offerCmd["op"] = "offer";
    ASSERT_TRUE(py->Command(offerCmd));
    auto ev = py->Next(ctx, "offer");
    ASSERT_TRUE(ev) << ev.error().message();
    auto st = peer->HandleSignal(offerOf(*ev));
    ASSERT_TRUE(st) << st.error().message();
    auto ans = py->Next(ctx, "answered");
    ASSERT_TRUE(ans) << ans.error().message() << py->stderrText();
  }
  // The stack's own state may trail the client's by a moment.
  bool peerConnected() {
    for (int i = 0; i < 500 && !peer->EverConnected(); ++i) std::this_thread::sleep_for(10ms);
    return peer->EverConnected();
  }
  void waitConnected() {
    for (;;) {
      auto s = py->Next(ctx, "state");
      ASSERT_TRUE(s) << s.error().message();
      if (s->at("state").as_string() == "connected") return;
      ASSERT_NE(s->at("state").as_string(), "failed");
    }
  }

  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel_;
  std::unique_ptr<PyPeer> py;
  std::shared_ptr<SignalPeer> peer;
};

TEST_F(PeerTest, CtrlCarriesTheSealedProtocol) {
  std::atomic<bool> served{false};
  Resolvers res;
  res.Control = [&](std::shared_ptr<transport::DataChannel> dc) {
    std::thread([dc, &served, ctx = ctx] {
      transport::ServeDataChannel(ctx, dc, kKey, [&](const base::Context& c, std::shared_ptr<transport::Conn> conn) {
        auto in = conn->Read(c);
        if (!in) return;
        protocol::Outbound f;
        f.type = in->type == "ping" ? "pong" : "error";
        (void)conn->Write(c, f);
        served = true;
        (void)conn->Read(c);  // until the channel ends
      });
    }).detach();
  };
  connect(res, {{"channels", boost::json::array{"ctrl"}}});
  waitConnected();
  EXPECT_TRUE(peerConnected());
  ASSERT_TRUE(py->Next(ctx, "open"));
  auto ch = py->Channel("ctrl");
  auto hs = testing::clientHandshakeOn(ctx, *ch, kKey);
  ASSERT_TRUE(hs) << hs.error().message();
  ASSERT_TRUE(ch->WriteMsg(ctx, hs->sealer->Seal(R"({"type":"ping"})")));
  auto frame = ch->ReadMsg(ctx);
  ASSERT_TRUE(frame) << frame.error().message();
  auto text = hs->sealer->Open(*frame);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"type":"pong"})");
  EXPECT_TRUE(served);
}

TEST_F(PeerTest, CandidatesBeforeTheOfferAreHeldThenApplied) {
  auto p = NewPeer("s1", {}, toClient(py.get()), {});
  ASSERT_TRUE(p);
  peer = *p;
  ASSERT_TRUE(py->Command({{"op", "offer"}, {"channels", boost::json::array{"files"}}}));
  auto ev = py->Next(ctx, "offer");
  ASSERT_TRUE(ev);
  // The offer's candidates travel on their own, ahead of it, as a trickling client sends them.
  std::string sdp(ev->at("sdp").as_string()), bare;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("a=candidate:")) {
      protocol::RTCSignal c;
      c.session = "s1";
      c.kind = "candidate";
      c.candidate = line.substr(2);
      if (!c.candidate.empty() && c.candidate.back() == '\r') c.candidate.pop_back();
      c.sdpMid = "0";  // by media id only
      ASSERT_TRUE(peer->HandleSignal(c));
    } else {
      bare += line + "\n";
    }
  }
  protocol::RTCSignal offer;
  offer.session = "s1";
  offer.kind = "offer";
  offer.sdp = bare;
  ASSERT_TRUE(peer->HandleSignal(offer));
  ASSERT_TRUE(py->Next(ctx, "answered"));
  waitConnected();
  EXPECT_TRUE(peerConnected());
  // "answer" and unknown kinds change nothing.
  protocol::RTCSignal other;
  other.kind = "answer";
  EXPECT_TRUE(peer->HandleSignal(other));
  other.kind = "whatever";
  EXPECT_TRUE(peer->HandleSignal(other));
}

TEST_F(PeerTest, InputWithoutABackendAndCtrlWithoutAHookAreClosed) {
  connect({}, {{"channels", boost::json::array{"input", "ctrl"}}});
  waitConnected();
  std::set<std::string> closed;
  while (closed.size() < 2) {
    auto ev = py->Next(ctx, "close");
    ASSERT_TRUE(ev) << ev.error().message();
    closed.insert(std::string(ev->at("label").as_string()));
  }
  EXPECT_EQ(closed, (std::set<std::string>{"input", "ctrl"}));
}

TEST_F(PeerTest, DownloadOverAFileChannel) {
  auto dir = fs::temp_directory_path() / ("zvt-rtc-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string body(16385, 'x');
  body[16384] = 'y';
  std::ofstream(dir / "f.bin") << body;
  Resolvers res;
  res.Read = [](const std::string& p) -> base::Result<std::string> { return p; };
  connect(res, {{"channels", boost::json::array{"files"}}});
  waitConnected();
  ASSERT_TRUE(py->Next(ctx, "open"));
  ASSERT_TRUE(py->SendOn("files", R"({"op":"get","xfer":"x1","path":")" + (dir / "f.bin").string() + R"("})", false));
  auto head = py->NextMsg(ctx, "files");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->first, R"({"op":"head","xfer":"x1","name":"f.bin","mime":"application/octet-stream","size":16385,"chunks":2})");
  std::string got;
  for (int i = 0; i < 2; ++i) {
    auto c = py->NextMsg(ctx, "files");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->second);
    got += c->first;
  }
  EXPECT_EQ(got, body);
  auto done = py->NextMsg(ctx, "files");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->first, R"({"op":"done","xfer":"x1","ok":true})");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zvt::rtc

namespace zvt::rtc {
namespace {

TEST_F(PeerTest, AVideoOfferWithoutABackendIsAnsweredWithoutTracks) {
  connect({}, {{"channels", boost::json::array{"files"}}, {"video", true}, {"audio", true}});
  waitConnected();
  ASSERT_TRUE(py->Next(ctx, "open"));
}

TEST_F(PeerTest, AFailedDesktopStartStillGetsAnAnswerWithTheUnfedSectionsRefused) {
  std::string answer;
  Resolvers res;
  res.Desktop = std::make_shared<test::FakeDesktop>();
  auto p = NewPeer("s1", {},
                   [&, fwd = toClient(py.get())](const protocol::RTCSignal& s) {
                     if (s.kind == "answer") answer = s.sdp;
                     fwd(s);
                   },
                   res);
  ASSERT_TRUE(p);
  peer = *p;
  ASSERT_TRUE(py->Command({{"op", "offer"}, {"channels", boost::json::array{"files"}}, {"video", true}}));
  auto ev = py->Next(ctx, "offer");
  ASSERT_TRUE(ev);
  ASSERT_TRUE(peer->HandleSignal(offerOf(*ev)));
  ASSERT_TRUE(py->Next(ctx, "answered")) << py->stderrText();
  EXPECT_NE(answer.find("m=video 0 "), std::string::npos) << answer;
  EXPECT_EQ(answer.find("BUNDLE 0"), std::string::npos) << "the refused section left the bundle\n" << answer;
}

}  // namespace
}  // namespace zvt::rtc
