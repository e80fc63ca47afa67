// Remote-desktop media on the peer against an independent client: tracks, the codec the offer
// and the backend agree on, key-frame requests, loss reports and the bandwidth target.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/strings.hpp"
#include "server/rtc/fake_desktop.hpp"
#include "server/rtc/peer_fixture.hpp"
#include "server/rtc/sdputil.hpp"

namespace zvt::rtc {
namespace {

// The screen's frames, one access unit each, cut at the slices that begin a picture.
std::vector<std::string> screenFrames() {
  // Binary mode keeps the bytes as they are, and the whole stream is read at once so that the cuts
  // below are plain offsets into one string.
  std::ifstream in(ZVT_SCREEN_H264, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  auto next = [&](size_t from) {
    // The length 4 is needed: the literal begins with a NUL, so a string built without it would be
    // empty and would match at every offset.
    size_t p = data.find(std::string("\0\0\0\1", 4), from);
    return p == std::string::npos ? data.size() : p;
  };
  std::vector<std::string> out;
  std::string cur;
  // Each turn takes one NAL unit, from its start code up to the next one or the end of the data.
  // The search begins at p + 4, past the current start code, as it would otherwise find the same
  // one again and never move on.
  for (size_t p = next(0); p < data.size();) {
    size_t n = next(p + 4);
    // The low five bits of the byte after the start code are the H.264 unit type: 0x67 gives 7 (a
    // parameter set) and 0x65 gives 5 (a key-frame slice).
    int type = data[p + 4] & 0x1f;
    cur += data.substr(p, n - p);
    // Types 1 and 5 are picture slices and end the access unit. Parameter sets only gather in
    // `cur`, so they go out in front of the picture that needs them. This counts on one slice per
    // picture; a second slice would become a frame of its own. The clear puts the moved-from
    // string back into a known state.
    if (type == 1 || type == 5) out.push_back(std::move(cur)), cur.clear();
    p = n;
  }
  // Units after the last slice stay in `cur` and are dropped, as no picture follows them.
  return out;
}

// The m= section of `kind` in an SDP, up to the next one.
std::string section(const std::string& sdp, const std::string& kind) {
  // The trailing space makes the kind match as a whole word, and a missing section comes back as
  // an empty string, in which later finds fail.
  size_t b = sdp.find("m=" + kind + " ");
  if (b == std::string::npos) return "";
  // The search starts at this section's own "m=", which cannot match because its newline lies
  // before `b`. The newline in front of the next section is left out of the result.
  size_t e = sdp.find("\nm=", b);
  return sdp.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// Polls `f` every 20 ms for state that other threads change. `f` runs on the calling thread and
// takes its own locks, so the caller must not hold desk->mu around this call.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, so that a change made during the final sleep still counts.
  return f();
}

// Fixture for a peer with a fake backend. A test sets up `desk`, calls answerOffer once per peer,
// and may then feed frames; whatever the peer told the backend is read from `desk` under its
// mutex.
class DesktopTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    // The tuning is shared by the whole process, so the old period is kept for TearDown to put
    // back. The 200 ms let a test see several bandwidth reports within a second or so.
    every_ = peerTuning().bandwidthEvery;
    peerTuning().bandwidthEvery = 200ms;
  }
  void TearDown() override {
    // The feeder is joined first, because it uses `desk` and members of this object, and a
    // std::thread destroyed while still joinable ends the process.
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
    // Shared, because the peer keeps the callback, and with it this string, after the method has
    // returned.
    auto answer = std::make_shared<std::string>();
    auto p = NewPeer("s1", {},
                     [answer, forward, fwd = toClient(py.get())](const protocol::RTCSignal& s) {
                       // Only the answer is kept; other signals, such as candidates, matter to the
                       // client alone and go no further when `forward` is false.
                       if (s.kind == "answer") *answer = s.sdp;
                       if (forward) fwd(s);
                     },
                     res);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return "";
    // Handed to the fixture's `peer`, so that the test can go on using it after the answer.
    peer = *p;
    cmd["op"] = "offer";
    EXPECT_TRUE(py->Command(cmd));
    auto ev = py->Next(ctx, "offer");
    EXPECT_TRUE(ev) << ev.error().message();
    if (!ev) return "";
    auto sig = offerOf(*ev);
    // Only the peer sees the changed offer; the client still holds the one it made. That is why
    // the test that rewrites an offer does not forward the answer.
    if (rewrite) sig.sdp = rewrite(sig.sdp);
    auto st = peer->HandleSignal(sig);
    EXPECT_TRUE(st) << st.error().message();
    // A client that was not given the answer would never report "answered", so the wait is made
    // only when forwarding.
    if (forward) {
      EXPECT_TRUE(py->Next(ctx, "answered")) << py->stderrText();
    }
    return *answer;
  }
  // Feeds the screen to whatever sink the backend was given, as a capturer at 30 frames/s.
  void startFrames() {
    // The file is read before the thread starts, in the capture's initialiser, so the loop does no
    // file work between frames.
    feeding_ = std::thread([this, frames = screenFrames()] {
      for (size_t i = 0; !stopFeed_; ++i) {
        // The sink is copied under the lock and called outside it. The backend's methods take the
        // same non-recursive mutex, so a sink that came back into the backend on this thread would
        // otherwise deadlock. An empty sink, before the capture or after its stop, just skips the
        // turn.
        Sink s;
        {
          std::lock_guard lk(desk->mu);
          s = desk->videoSink;
        }
        // The frames repeat from the start: with 10 of them, turn 12 sends frame 2. The emptiness
        // check also keeps the modulo from dividing by zero.
        if (s && !frames.empty()) s(frames[i % frames.size()], 33ms);
        std::this_thread::sleep_for(33ms);
      }
    });
  }
  void stopFrames() {
    // The flag is never lowered again, so one test can run the feeder once. The joinable check
    // lets this be called without a feeder, as TearDown does in tests that never start one.
    stopFeed_ = true;
    if (feeding_.joinable()) feeding_.join();
  }
  // Reads the counter under the lock, because the peer's threads raise it. Do not call it with
  // desk->mu held.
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

// Runs one whole session: the answer's tracks, a decoded frame, key-frame requests, loss and
// bandwidth reports, and the close. The order matters, since the feedback needs a connection with
// media flowing and the last check needs the reports to have begun.
TEST_F(DesktopTest, StreamsTheScreenAndHearsTheClient) {
  // The fake refuses captures unless told otherwise, so this comes before the offer.
  desk->acceptCapture = true;
  auto answer = answerOffer({{"video", true}, {"audio", true}});
  auto video = section(answer, "video");
  // The server only sends on these tracks, so both sections of the answer must say sendonly.
  EXPECT_NE(video.find("a=sendonly"), std::string::npos) << answer;
  EXPECT_NE(video.find("H264/90000"), std::string::npos) << answer;
  EXPECT_NE(section(answer, "audio").find("a=sendonly"), std::string::npos) << answer;
  {
    std::lock_guard lk(desk->mu);
    // Comparing the whole list also proves that Prepare came exactly once, with audio asked for.
    EXPECT_EQ(desk->prepared, (std::vector<std::pair<std::string, bool>>{{"h264", true}}));
    EXPECT_EQ(desk->owners, std::vector<std::string>{"s1"});
    EXPECT_TRUE(desk->audioSink) << "the audio track is handed to the capturer";
  }
  waitConnected();
  startFrames();
  auto frame = py->Next(ctx, "frame");
  ASSERT_TRUE(frame) << frame.error().message() << py->stderrText();
  // Getting a width means that the client decoded a picture, not merely that packets arrived.
  EXPECT_EQ(frame->at("width").as_int64(), 64);

  // Each request is one key frame, whether a picture loss or a full intra request.
  int before = keyframes();
  // Format 1 is a picture loss indication and format 4, further down, a full intra request. The
  // checks use at least, not exactly, since other key-frame requests may fall in the same time.
  ASSERT_TRUE(py->Command({{"op", "feedback"}, {"fmt", 1}, {"count", 3}}));
  ASSERT_TRUE(py->Next(ctx, "fed"));
  EXPECT_TRUE(eventually([&] { return keyframes() >= before + 3; })) << keyframes() - before;
  // A new base line, so that requests counted in the first round cannot satisfy the second.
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
    // A loss byte of 0 gives 0 / 256.0, which is exact, so comparing doubles for equality holds
    // here.
    for (double l : desk->losses) EXPECT_EQ(l, 0.0);
    for (auto b : desk->bandwidths) EXPECT_EQ(b, 12'000'000);
    // The path report may not have come yet, so an empty list passes; if there is one, the latest
    // must be direct.
    EXPECT_TRUE(desk->paths.empty() || desk->paths.back() == "direct");
  }

  // Close gives the capture back once, and the bandwidth reports end with it.
  ASSERT_TRUE(peer->Close());
  // The second Close must succeed as well and must not stop the capture again, which the count of
  // 1 below shows.
  ASSERT_TRUE(peer->Close());
  size_t reports;
  {
    std::lock_guard lk(desk->mu);
    EXPECT_EQ(desk->stops, 1);
    reports = desk->bandwidths.size();
  }
  // Three periods of 200 ms: a watcher still running would have added reports by then.
  std::this_thread::sleep_for(600ms);
  std::lock_guard lk(desk->mu);
  EXPECT_EQ(desk->bandwidths.size(), reports);
}

// Follows one input channel both ways: a message from the client reaches the backend, the backend
// answers through the InputChannel it was given, and then closes it from the server's side.
TEST_F(DesktopTest, TheInputChannelCarriesItsPeerAndOpensOnce) {
  (void)answerOffer({{"channels", boost::json::array{"input"}}});
  waitConnected();
  ASSERT_TRUE(py->Next(ctx, "open"));
  ASSERT_TRUE(py->SendOn("input", R"({"t":"ping","ts":1})", false));
  // The message crosses threads before the fake records it, so the test polls. The open was
  // recorded by the backend separately and is checked for an exact count just below.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(desk->mu);
    return !desk->inputs.empty();
  }));
  std::shared_ptr<InputChannel> ch;
  {
    std::lock_guard lk(desk->mu);
    ASSERT_EQ(desk->opened.size(), 1u);
    // The pointer is copied out so that send and close are called without desk->mu, which the
    // fake's own callbacks take.
    ch = desk->opened[0];
    EXPECT_EQ(desk->inputs, (std::vector<std::pair<std::string, std::string>>{{"s1", R"({"t":"ping","ts":1})"}}));
  }
  EXPECT_EQ(ch->peer, "s1");
  // Zero is the default of the field, so any other value shows that the peer gave the channel an
  // id.
  EXPECT_NE(ch->id, 0u);
  ASSERT_TRUE(ch->send(R"({"t":"pong","ts":1})"));
  auto m = py->NextMsg(ctx, "input");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->first, R"({"t":"pong","ts":1})");
  EXPECT_FALSE(m->second) << "a text message";
  ch->close();
  // Waiting for the client's close shows that the call went over the connection and not only
  // through the server's own state.
  ASSERT_TRUE(py->Next(ctx, "close"));
  std::lock_guard lk(desk->mu);
  EXPECT_EQ(desk->opened.size(), 1u) << "one open for one channel";
}

TEST_F(DesktopTest, TheCodecFollowsTheOfferAndTheBackend) {
  // The client lists H.265 first (in lower case); the backend decides whether it is used.
  auto h265First = [](std::string sdp) {
    // Rebuilds the offer line by line, adding payload type 120 in front of the others in the video
    // section.
    std::string out;
    std::istringstream in(sdp);
    for (std::string line; std::getline(in, line);) {
      // getline cuts at the newline and leaves the carriage return, which is removed here because
      // each line gets a fresh CRLF when written out.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("m=video ")) {
        auto f = base::split(line, ' ');
        // The first three words are rebuilt and " 120" is added before the rest. For "m=video 9
        // UDP/TLS/RTP/SAVPF 96 97" the offset is 7 + 1 + 17 + 2 = 27, the space before 96, so the
        // line ends in "SAVPF 120 96 97".
        line = std::string(f[0]) + " " + std::string(f[1]) + " " + std::string(f[2]) + " 120" +
               line.substr(std::string(f[0]).size() + std::string(f[1]).size() + std::string(f[2]).size() + 2);
        out += line + "\r\na=rtpmap:120 h265/90000\r\n";
        continue;
      }
      out += line + "\r\n";
    }
    return out;
  };
  // What the backend lists, the name Prepare must then get, and the codec line expected in the
  // answer.
  struct Case {
    std::vector<std::string> codecs;
    std::string codec, rtpmap;
  };
  // The first backend writes "H265" and the client "h265", so the match must ignore case, and
  // Prepare still gets the lower-case name. The second backend lists only H.264, which must win
  // although the client prefers 120.
  for (const auto& c : {Case{{"h264", "H265"}, "h265", "H265/90000"}, Case{{"h264"}, "h264", "H264/90000"}}) {
    // A new fake for each case, so that `prepared` holds the one entry of this round.
    desk = std::make_shared<test::FakeDesktop>();
    desk->codecs = c.codecs;
    desk->acceptCapture = true;
    // The answer is not forwarded: the client never offered payload 120 itself, so it could not
    // apply an answer that chose it.
    auto answer = answerOffer({{"video", true}}, false, h265First);
    auto video = section(answer, "video");
    EXPECT_NE(video.find(c.rtpmap), std::string::npos) << answer;
    EXPECT_EQ(answer.find("m=audio"), std::string::npos) << "no audio was offered";
    {
      std::lock_guard lk(desk->mu);
      EXPECT_EQ(desk->prepared, (std::vector<std::pair<std::string, bool>>{{c.codec, false}}));
    }
    (void)peer->Close();
    // The old peer goes before the next round makes another with the same session id.
    peer.reset();
  }
}

// The resolvers are left empty, so there is no backend. The session must still connect and the
// data channel must open, even though the client asked for video and audio.
TEST_F(DesktopTest, AVideoOfferWithoutABackendIsAnsweredWithoutTracks) {
  connect({}, {{"channels", boost::json::array{"files"}}, {"video", true}, {"audio", true}});
  waitConnected();
  ASSERT_TRUE(py->Next(ctx, "open"));
}

// The fake's default refusal plays the other session. Video is section 0 and the data channel
// section 1, so the bundle that remains is just "1".
TEST_F(DesktopTest, ABusyCaptureStillGetsAnAnswerWithTheVideoRefused) {
  // Another session holds the capture: the client still gets an answer, in which the video
  // section is stopped, sends nothing and has left the bundle.
  auto answer = answerOffer({{"channels", boost::json::array{"files"}}, {"video", true}});
  auto video = section(answer, "video");
  // Port 0 is how SDP marks a section as refused; the section itself has to stay, since an answer
  // keeps the offer's sections in number and order.
  EXPECT_TRUE(video.starts_with("m=video 0 ")) << answer;
  EXPECT_NE(video.find("a=inactive"), std::string::npos) << answer;
  EXPECT_EQ(video.find("a=ssrc"), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=group:BUNDLE 1\r\n"), std::string::npos) << answer;
}

TEST_F(DesktopTest, ABusyCaptureKeepsTheAudioTrackUnfed) {
  // The audio track was added before the capture was refused: it stays in the answer.
  auto answer = answerOffer({{"channels", boost::json::array{"files"}}, {"video", true}, {"audio", true}}, false);
  EXPECT_NE(answer.find("m=video 0 "), std::string::npos) << answer;
  // Port 9 is the usual WebRTC placeholder for a live section, so unlike the video this one is not
  // refused.
  EXPECT_NE(answer.find("m=audio 9 "), std::string::npos) << answer;
  // The refused video (the first section, mid 0) left the bundle; the audio and the data
  // channel stay in it, in the order of their sections.
  EXPECT_EQ(sdpMids(answer), (std::vector<std::string>{"0", "1", "2"})) << answer;
  EXPECT_NE(section(answer, "audio").find("a=mid:1\r\n"), std::string::npos) << answer;
  EXPECT_NE(section(answer, "application").find("a=mid:2\r\n"), std::string::npos) << answer;
  // Finds the group line, then looks for a second one past it: the old bundle must have been
  // replaced, not joined by another line.
  const size_t at = answer.find("a=group:");
  ASSERT_NE(at, std::string::npos) << answer;
  EXPECT_EQ(answer.find("a=group:", at + 1), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(at, answer.find("\r\n", at) - at), "a=group:BUNDLE 1 2") << answer;
  std::lock_guard lk(desk->mu);
  // The fake records an owner only for a capture it grants, and has an audio sink only after
  // StartAudio, so both stay empty after a refusal.
  EXPECT_TRUE(desk->owners.empty());
  EXPECT_FALSE(desk->audioSink);
}


// A GStreamer client in this process, which answers with transport-wide feedback (the other
// client does not): the estimator is fed by it and its target moves off the start.
TEST(DesktopTWCC, TheEstimatorIsFedByTheClientsFeedback) {
  if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  // Kept by hand, as this test has no fixture to restore the shared tuning; the last line puts it
  // back.
  auto every = peerTuning().bandwidthEvery;
  peerTuning().bandwidthEvery = 100ms;
  gst_init(nullptr, nullptr);
  GstElement* pipe = gst_pipeline_new(nullptr);
  GstElement* rx = gst_element_factory_make("webrtcbin", nullptr);
  ASSERT_TRUE(pipe && rx);
  gst_bin_add(GST_BIN(pipe), rx);
  // All media goes over one transport, so the client has a single ICE connection to set up.
  g_object_set(rx, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  {
    // This namespace has only loopback, which the stack leaves out unless told.
    GObject* ice = nullptr;
    NiceAgent* agent = nullptr;
    g_object_get(rx, "ice-agent", &ice, nullptr);
    ASSERT_TRUE(ice);
    g_object_get(ice, "agent", &agent, nullptr);
    ASSERT_TRUE(agent);
    NiceAddress lo;
    nice_address_init(&lo);
    nice_address_set_from_string(&lo, "127.0.0.1");
    // Once an address is added by hand, libnice gathers from the given ones instead of looking up
    // the host's own.
    nice_agent_add_local_address(agent, &lo);
    g_object_unref(agent);
    g_object_unref(ice);
  }
  // Each incoming stream ends in a fakesink, since data pushed into an unlinked pad is an error in
  // GStreamer. With sync off the sink does not wait for the clock, and with async off it does not
  // hold up the pipeline's state change.
  g_signal_connect(rx, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer bin) {
                     GstElement* sink = gst_element_factory_make("fakesink", nullptr);
                     g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
                     gst_bin_add(GST_BIN(bin), sink);
                     // The pipeline is already playing when a pad appears, while a new element
                     // starts in the NULL state and would not accept data.
                     gst_element_sync_state_with_parent(sink);
                     GstPad* in = gst_element_get_static_pad(sink, "sink");
                     gst_pad_link(pad, in);
                     gst_object_unref(in);
                   }),
                   pipe);
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  // The client has to offer both the transport-cc feedback and the header extension, here with id
  // 3, that numbers the packets; the feedback refers to those numbers.
  std::string caps = "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
                     "packetization-mode=(string)1,rtcp-fb-transport-cc=(boolean)true,extmap-3=(string)" +
                     std::string(kTWCCURI);
  GstCaps* c = gst_caps_from_string(caps.c_str());
  GstWebRTCRTPTransceiver* tr = nullptr;
  // Receive only: the client sends no media, so the offer has one video section for the server to
  // fill. The signal hands back a reference, which is dropped below.
  g_signal_emit_by_name(rx, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, c, &tr);
  gst_caps_unref(c);
  if (tr) gst_object_unref(tr);
  // Waits for a promise, takes out the session description named by `field` and frees the promise.
  // The description is a copy of the caller's own, to be freed by it; with a null field nothing is
  // taken and null comes back.
  auto wait = [](GstPromise* p, const char* field) {
    gst_promise_wait(p);
    GstWebRTCSessionDescription* d = nullptr;
    if (field && gst_promise_get_reply(p)) gst_structure_get(gst_promise_get_reply(p), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
    gst_promise_unref(p);
    return d;
  };
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(rx, "create-offer", nullptr, p);
  GstWebRTCSessionDescription* offer = wait(p, "offer");
  ASSERT_TRUE(offer);
  p = gst_promise_new();
  g_signal_emit_by_name(rx, "set-local-description", offer, p);
  wait(p, nullptr);
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  protocol::RTCSignal sig;
  sig.session = "t1";
  sig.kind = "offer";
  sig.sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(offer);

  auto desk = std::make_shared<test::FakeDesktop>();
  desk->acceptCapture = true;
  Resolvers res;
  res.Desktop = desk;
  auto peer = NewPeer("t1", {},
                      [rx](const protocol::RTCSignal& s) {
                        if (s.kind == "candidate") {
                          g_signal_emit_by_name(rx, "add-ice-candidate", guint(s.sdpMLineIndex.value_or(0)), s.candidate.c_str());
                        } else if (s.kind == "answer") {
                          GstSDPMessage* m = nullptr;
                          gst_sdp_message_new_from_text(s.sdp.c_str(), &m);
                          // The description takes over the parsed message `m`, so freeing `d` at
                          // the end frees both.
                          auto* d = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, m);
                          GstPromise* q = gst_promise_new();
                          g_signal_emit_by_name(rx, "set-remote-description", d, q);
                          // Blocks until webrtcbin has dealt with the answer, so that `d` and the
                          // promise can be dropped straight after.
                          gst_promise_wait(q);
                          gst_promise_unref(q);
                          gst_webrtc_session_description_free(d);
                        }
                      },
                      res);
  ASSERT_TRUE(peer) << peer.error().message();
  struct rxCand {
    std::shared_ptr<SignalPeer> peer;
  };
  // Holds a reference to the peer for the candidate callback. The destroy function passed to the
  // connect call deletes it when the handler goes, at the latest with `rx`.
  auto* box = new rxCand{*peer};
  g_signal_connect_data(rx, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* cand, gpointer ud) {
                          protocol::RTCSignal s;
                          s.session = "t1";
                          s.kind = "candidate";
                          s.candidate = cand;
                          s.sdpMLineIndex = mline;
                          (void)static_cast<rxCand*>(ud)->peer->HandleSignal(s);
                        }),
                        box, +[](gpointer ud, GClosure*) { delete static_cast<rxCand*>(ud); }, GConnectFlags(0));
  ASSERT_TRUE((*peer)->HandleSignal(sig));
  ASSERT_TRUE(eventually([&] { return (*peer)->EverConnected(); }));

  auto frames = screenFrames();
  bool moved = false;
  // At most 300 frames of 33 ms, about 10 seconds, and it ends as soon as one reported target
  // differs from the starting 12,000,000. Frames must keep flowing, because feedback is given only
  // on packets received.
  for (size_t i = 0; i < 300 && !moved; ++i) {
    Sink s;
    {
      std::lock_guard lk(desk->mu);
      s = desk->videoSink;
      for (auto b : desk->bandwidths) moved = moved || b != 12'000'000;
    }
    if (s) s(frames[i % frames.size()], 33ms);
    std::this_thread::sleep_for(33ms);
  }
  EXPECT_TRUE(moved) << "no feedback reached the estimator";
  (void)(*peer)->Close();
  // GStreamer wants an element back in the NULL state before its last reference is dropped.
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  peerTuning().bandwidthEvery = every;
}

}  // namespace
}  // namespace zvt::rtc
