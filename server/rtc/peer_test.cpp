// The peer against an independent WebRTC client (aiortc), inside a network namespace of the
// test's own, so that ICE only ever sees loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "server/rtc/fake_desktop.hpp"
#include "server/rtc/peer.hpp"
#include "server/rtc/peer_fixture.hpp"
#include "server/session/session.hpp"
#include "server/session/session_fixture.hpp"
#include "server/transport/dc_channel.hpp"
#include "testing/rtcpeer/rtc_peer.hpp"
#include "testing/testclient/client_handshake.hpp"

namespace zvt::rtc {
namespace {

using namespace std::chrono_literals;
using testing::PyPeer;
namespace fs = std::filesystem;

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
        served = true;  // before the answer, which the test may read at once
        (void)conn->Write(c, f);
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

// A client that stops reading: what the stack holds reaches the write-ahead, a write waits
// out its context and the channel ends, as a WebSocket's would.
TEST_F(PeerTest, AClientThatStopsReadingIsCutOff) {
  auto ctrl = connectCtrl();
  ASSERT_TRUE(ctrl);
  ASSERT_TRUE(py->Command({{"op", "stall"}}));
  ASSERT_TRUE(py->Next(ctx, "stalled"));
  auto ch = transport::NewDCChannel(ctrl);
  const std::string big(64 * 1024, 'y');
  int written = 0;
  base::Status st;
  for (int i = 0; i < 2000; ++i) {
    auto [wctx, cancel] = ctx.with_timeout(500ms);
    st = ch->WriteMsg(wctx, big);
    cancel();
    if (!st) break;
    ++written;
  }
  ASSERT_FALSE(st) << "the stack took " << written << " frames";
  EXPECT_TRUE(st.error().is(base::ErrDeadlineExceeded)) << st.error().message();
  EXPECT_GE(written, 16) << "at least the write-ahead went out without waiting";
  EXPECT_TRUE(ch->isClosed());
  EXPECT_FALSE(ch->WriteMsg(ctx, "after"));
}

// A client session over the real stack's `ctrl` channel: once it runs, it holds no thread
// besides the one that reads it, its frames reach the client in order, and it ends when the
// client goes.
TEST_F(PeerTest, ASessionOverCtrlHoldsOnlyItsReaderAndKeepsItsOrder) {
  auto ctrl = connectCtrl();
  ASSERT_TRUE(ctrl);
  (void)base::Context::Background().with_timeout(1s).second;  // the process's timer thread
  session::test::FakeHost host;
  std::promise<void> sealed, go, ended;
  std::thread serving([&, c = ctx] {
    transport::ServeDataChannel(c, ctrl, kKey, [&](const base::Context& sctx, std::shared_ptr<transport::Conn> conn) {
      sealed.set_value();
      go.get_future().wait();
      session::New(std::move(conn), host)->Run(sctx);
    });
    ended.set_value();
  });
  auto ch = py->Channel("ctrl");
  auto hs = testing::clientHandshakeOn(ctx, *ch, kKey);
  ASSERT_TRUE(hs) << hs.error().message();
  sealed.get_future().wait();
  auto next = [&]() -> std::string {
    auto m = ch->ReadMsg(ctx);
    if (!m) return "";
    return hs->sealer->Open(*m).value_or("");
  };
  const size_t before = session::test::threadCount();
  go.set_value();
  EXPECT_NE(next().find(R"("type":"windows")"), std::string::npos);
  EXPECT_NE(next().find(R"("type":"deviceInfo")"), std::string::npos);
  std::this_thread::sleep_for(300ms);
  const size_t idle = session::test::threadCount();
  std::printf("a session over ctrl: %zu threads before it ran, %zu idle\n", before, idle);
  EXPECT_LE(idle, before + 1) << "threads of the session's own";

  constexpr int kFrames = 300;
  for (int i = 0; i < kFrames; ++i) {
    auto f = session::test::frame("output", "w1");
    f.reqId = std::to_string(i);
    host.broadcast(f);
  }
  for (int i = 0; i < kFrames; ++i) {
    auto f = next();
    ASSERT_NE(f.find(R"("reqId":")" + std::to_string(i) + "\""), std::string::npos) << i << ": " << f;
  }
  for (int i = 0; i < kFrames; ++i) host.broadcast(session::test::frame("output", "w1"));
  ASSERT_TRUE(py->Command({{"op", "closechannel"}, {"label", "ctrl"}}));
  EXPECT_EQ(ended.get_future().wait_for(20s), std::future_status::ready) << "the session outlived its client";
  serving.join();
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
