// The peer against an independent WebRTC client (aiortc), inside a network namespace of the
// test's own, so that ICE only ever sees loopback.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "server/rtc/peer.hpp"
#include "testing/rtcpeer/rtc_peer.hpp"

namespace zvt::rtc {

using namespace std::chrono_literals;
using testing::PyPeer;

inline const std::string kKey = "q8H3vR2mX7cN1pL5tK9wZ4yB6dF0gJ2s";

inline std::string skipReason() {
  static std::string why = [] {
    if (auto w = testing::clientUnavailable(); !w.empty()) return w;
    if (auto st = testing::isolateNetwork(); !st) return st.error().message();
    peerTuning().settings = [] { return iceSettings{true, {"127.0.0.1"}, false}; };
    return std::string();
  }();
  return why;
}

// Relays the peer's signals to the client.
inline SignalSender toClient(PyPeer* py) {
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

inline protocol::RTCSignal offerOf(const boost::json::object& ev) {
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
  // Connects with a `ctrl` channel and returns the server's end of it once it is open.
  std::shared_ptr<transport::DataChannel> connectCtrl() {
    auto got = std::make_shared<std::promise<std::shared_ptr<transport::DataChannel>>>();
    auto once = std::make_shared<std::once_flag>();
    Resolvers res;
    res.Control = [got, once](std::shared_ptr<transport::DataChannel> dc) {
      std::call_once(*once, [&] { got->set_value(std::move(dc)); });
    };
    connect(res, {{"channels", boost::json::array{"ctrl"}}});
    waitConnected();
    if (!py->Next(ctx, "open")) return nullptr;
    auto f = got->get_future();
    if (f.wait_for(20s) != std::future_status::ready) return nullptr;
    return f.get();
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

}  // namespace zvt::rtc
