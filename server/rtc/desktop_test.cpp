// Remote-desktop media on the peer against an independent client: tracks, the codec the offer
// and the backend agree on, key-frame requests, loss reports and the bandwidth target.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/strings.hpp"
#include "server/rtc/fake_desktop.hpp"
#include "server/rtc/peer_fixture.hpp"

namespace zvt::rtc {
namespace {

// The screen's frames, one access unit each, cut at the slices that begin a picture.
std::vector<std::string> screenFrames() {
  std::ifstream in(ZVT_SCREEN_H264, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  auto next = [&](size_t from) {
    size_t p = data.find(std::string("\0\0\0\1", 4), from);
    return p == std::string::npos ? data.size() : p;
  };
  std::vector<std::string> out;
  std::string cur;
  for (size_t p = next(0); p < data.size();) {
    size_t n = next(p + 4);
    int type = data[p + 4] & 0x1f;
    cur += data.substr(p, n - p);
    if (type == 1 || type == 5) out.push_back(std::move(cur)), cur.clear();
    p = n;
  }
  return out;
}

// The m= section of `kind` in an SDP, up to the next one.
std::string section(const std::string& sdp, const std::string& kind) {
  size_t b = sdp.find("m=" + kind + " ");
  if (b == std::string::npos) return "";
  size_t e = sdp.find("\nm=", b);
  return sdp.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

class DesktopTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    every_ = peerTuning().bandwidthEvery;
    peerTuning().bandwidthEvery = 200ms;
  }
  void TearDown() override {
    stopFrames();
    PeerTest::TearDown();
    peerTuning().bandwidthEvery = every_;
  }
  // Makes the peer and answers one client offer; the answer goes on to the client only when
  // `forward`, and `rewrite` may change the offer first.
  std::string answerOffer(boost::json::object cmd, bool forward = true,
                          const std::function<std::string(std::string)>& rewrite = nullptr) {
    Resolvers res;
    res.Desktop = desk;
    auto answer = std::make_shared<std::string>();
    auto p = NewPeer("s1", {},
                     [answer, forward, fwd = toClient(py.get())](const protocol::RTCSignal& s) {
                       if (s.kind == "answer") *answer = s.sdp;
                       if (forward) fwd(s);
                     },
                     res);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return "";
    peer = *p;
    cmd["op"] = "offer";
    EXPECT_TRUE(py->Command(cmd));
    auto ev = py->Next(ctx, "offer");
    EXPECT_TRUE(ev) << ev.error().message();
    if (!ev) return "";
    auto sig = offerOf(*ev);
    if (rewrite) sig.sdp = rewrite(sig.sdp);
    auto st = peer->HandleSignal(sig);
    EXPECT_TRUE(st) << st.error().message();
    if (forward) EXPECT_TRUE(py->Next(ctx, "answered")) << py->stderrText();
    return *answer;
  }
  // Feeds the screen to whatever sink the backend was given, as a capturer at 30 frames/s.
  void startFrames() {
    feeding_ = std::thread([this, frames = screenFrames()] {
      for (size_t i = 0; !stopFeed_; ++i) {
        Sink s;
        {
          std::lock_guard lk(desk->mu);
          s = desk->videoSink;
        }
        if (s && !frames.empty()) s(frames[i % frames.size()], 33ms);
        std::this_thread::sleep_for(33ms);
      }
    });
  }
  void stopFrames() {
    stopFeed_ = true;
    if (feeding_.joinable()) feeding_.join();
  }
  int keyframes() {
    std::lock_guard lk(desk->mu);
    return desk->keyframes;
  }

  std::shared_ptr<test::FakeDesktop> desk = std::make_shared<test::FakeDesktop>();

 private:
  std::chrono::milliseconds every_{};
  std::thread feeding_;
  std::atomic<bool> stopFeed_{false};
};

TEST_F(DesktopTest, StreamsTheScreenAndHearsTheClient) {
  desk->acceptCapture = true;
  auto answer = answerOffer({{"video", true}, {"audio", true}});
  auto video = section(answer, "video");
  EXPECT_NE(video.find("a=sendonly"), std::string::npos) << answer;
  EXPECT_NE(video.find("H264/90000"), std::string::npos) << answer;
  EXPECT_NE(section(answer, "audio").find("a=sendonly"), std::string::npos) << answer;
  {
    std::lock_guard lk(desk->mu);
    EXPECT_EQ(desk->prepared, (std::vector<std::pair<std::string, bool>>{{"h264", true}}));
    EXPECT_EQ(desk->owners, std::vector<std::string>{"s1"});
    EXPECT_TRUE(desk->audioSink) << "the audio track is handed to the capturer";
  }
  waitConnected();
  startFrames();
  auto frame = py->Next(ctx, "frame");
  ASSERT_TRUE(frame) << frame.error().message() << py->stderrText();
  EXPECT_EQ(frame->at("width").as_int64(), 64);

  // Each request is one key frame, whether a picture loss or a full intra request.
  int before = keyframes();
  ASSERT_TRUE(py->Command({{"op", "feedback"}, {"fmt", 1}, {"count", 3}}));
  ASSERT_TRUE(py->Next(ctx, "fed"));
  EXPECT_TRUE(eventually([&] { return keyframes() >= before + 3; })) << keyframes() - before;
  before = keyframes();
  ASSERT_TRUE(py->Command({{"op", "feedback"}, {"fmt", 4}, {"count", 2}}));
  ASSERT_TRUE(py->Next(ctx, "fed"));
  EXPECT_TRUE(eventually([&] { return keyframes() >= before + 2; })) << keyframes() - before;

  // The client's receiver reports carry its loss; loopback loses nothing.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(desk->mu);
    return !desk->losses.empty();
  }));
  // Without transport-wide feedback from this client the estimator holds its start.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(desk->mu);
    return desk->bandwidths.size() >= 2;
  }));
  {
    std::lock_guard lk(desk->mu);
    for (double l : desk->losses) EXPECT_EQ(l, 0.0);
    for (auto b : desk->bandwidths) EXPECT_EQ(b, 12'000'000);
    EXPECT_TRUE(desk->paths.empty() || desk->paths.back() == "direct");
  }

  // Close gives the capture back once, and the bandwidth reports end with it.
  ASSERT_TRUE(peer->Close());
  ASSERT_TRUE(peer->Close());
  size_t reports;
  {
    std::lock_guard lk(desk->mu);
    EXPECT_EQ(desk->stops, 1);
    reports = desk->bandwidths.size();
  }
  std::this_thread::sleep_for(600ms);
  std::lock_guard lk(desk->mu);
  EXPECT_EQ(desk->bandwidths.size(), reports);
}

TEST_F(DesktopTest, TheCodecFollowsTheOfferAndTheBackend) {
  // The client lists H.265 first (in lower case); the backend decides whether it is used.
  auto h265First = [](std::string sdp) {
    std::string out;
    std::istringstream in(sdp);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("m=video ")) {
        auto f = base::split(line, ' ');
        line = std::string(f[0]) + " " + std::string(f[1]) + " " + std::string(f[2]) + " 120" +
               line.substr(std::string(f[0]).size() + std::string(f[1]).size() + std::string(f[2]).size() + 2);
        out += line + "\r\na=rtpmap:120 h265/90000\r\n";
        continue;
      }
      out += line + "\r\n";
    }
    return out;
  };
  struct Case {
    std::vector<std::string> codecs;
    std::string codec, rtpmap;
  };
  for (const auto& c : {Case{{"h264", "H265"}, "h265", "H265/90000"}, Case{{"h264"}, "h264", "H264/90000"}}) {
    desk = std::make_shared<test::FakeDesktop>();
    desk->codecs = c.codecs;
    desk->acceptCapture = true;
    auto answer = answerOffer({{"video", true}}, false, h265First);
    auto video = section(answer, "video");
    EXPECT_NE(video.find(c.rtpmap), std::string::npos) << answer;
    EXPECT_EQ(answer.find("m=audio"), std::string::npos) << "no audio was offered";
    {
      std::lock_guard lk(desk->mu);
      EXPECT_EQ(desk->prepared, (std::vector<std::pair<std::string, bool>>{{c.codec, false}}));
    }
    (void)peer->Close();
    peer.reset();
  }
}

TEST_F(DesktopTest, AVideoOfferWithoutABackendIsAnsweredWithoutTracks) {
  connect({}, {{"channels", boost::json::array{"files"}}, {"video", true}, {"audio", true}});
  waitConnected();
  ASSERT_TRUE(py->Next(ctx, "open"));
}

TEST_F(DesktopTest, ABusyCaptureStillGetsAnAnswerWithTheVideoRefused) {
  // Another session holds the capture: the client still gets an answer, in which the video
  // section is stopped, sends nothing and has left the bundle.
  auto answer = answerOffer({{"channels", boost::json::array{"files"}}, {"video", true}});
  auto video = section(answer, "video");
  EXPECT_TRUE(video.starts_with("m=video 0 ")) << answer;
  EXPECT_NE(video.find("a=inactive"), std::string::npos) << answer;
  EXPECT_EQ(video.find("a=ssrc"), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=group:BUNDLE 1\r\n"), std::string::npos) << answer;
}

TEST_F(DesktopTest, ABusyCaptureKeepsTheAudioTrackUnfed) {
  // The audio track was added before the capture was refused: it stays in the answer.
  auto answer = answerOffer({{"channels", boost::json::array{"files"}}, {"video", true}, {"audio", true}}, false);
  EXPECT_NE(answer.find("m=video 0 "), std::string::npos) << answer;
  EXPECT_NE(answer.find("m=audio 9 "), std::string::npos) << answer;
  auto group = answer.substr(answer.find("a=group:BUNDLE"));
  group = group.substr(0, group.find('\n'));
  EXPECT_EQ(group.find(" 0"), std::string::npos) << "the refused section left the bundle: " << group;
  std::lock_guard lk(desk->mu);
  EXPECT_TRUE(desk->owners.empty());
  EXPECT_FALSE(desk->audioSink);
}

}  // namespace
}  // namespace zvt::rtc
