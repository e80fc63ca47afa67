// The computer's sound through the desktop module against a real sound server (PulseAudio,
// private to the test, with a null output whose monitor is recorded) and a real X server,
// the packets decoded back with libopus.
#include <opus.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "server/desktop/backend.hpp"
#include "server/desktop/platform.hpp"
#include "testing/desktopfakes/fakes.hpp"
#include "testing/run/log_capture.hpp"
#include "testing/run/sound_server.hpp"
#include "testing/xrecorder/xprocs.hpp"

namespace zvt::desktop {
namespace {

using namespace std::chrono_literals;
using zvt::testing::soundServer;
using zvt::testing::Xvfb;

// The peer's track: the packets, decoded as they come.
class listener {
 public:
  listener() {
    int err = 0;
    dec_ = opus_decoder_create(48000, 2, &err);
  }
  ~listener() { opus_decoder_destroy(dec_); }
  // The sink holds a bare pointer to this listener, so the listener has to outlive every delivery:
  // the tests call their stop function while it is still in scope.
  rtc::Sink sink() {
    return [this](std::string_view p, std::chrono::nanoseconds d) {
      // 5760 frames are 120 ms at 48 kHz, the longest an Opus packet can hold, times two channels.
      std::vector<int16_t> buf(5760 * 2);
      // The decoder carries state from packet to packet and is used outside the lock, so packets
      // must come one at a time and in order.
      const int n = opus_decode(dec_, reinterpret_cast<const unsigned char*>(p.data()),
                                static_cast<opus_int32>(p.size()), buf.data(), 5760, 0);
      std::lock_guard lk(mu_);
      packets_++;
      // 20 ms at 48 kHz is 960 frames. A failed decode returns a negative n, so it counts as bad
      // too.
      if (d != 20ms || n != 960) bad_++;
      // n counts frames per channel, hence 2 * n interleaved samples.
      if (n > 0) pcm_.insert(pcm_.end(), buf.begin(), buf.begin() + 2 * n);
      cv_.notify_all();
    };
  }
  // Waits (bounded) until more than n packets came.
  bool waitPackets(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    // Strictly more than n: waitPackets(0) waits for the first packet, waitPackets(60) for the
    // 61st, 1.22 s of sound.
    return cv_.wait_for(lk, limit, [&] { return packets_ > n; });
  }
  size_t packets() {
    std::lock_guard lk(mu_);
    return packets_;
  }
  size_t bad() {
    std::lock_guard lk(mu_);
    return bad_;
  }
  // The last `frames` decoded stereo frames.
  std::vector<int16_t> last(size_t frames) {
    std::lock_guard lk(mu_);
    // Gives fewer frames when less has been decoded, and an empty vector before the first packet.
    const size_t n = std::min(pcm_.size(), frames * 2);
    return {pcm_.end() - static_cast<std::ptrdiff_t>(n), pcm_.end()};
  }

 private:
  OpusDecoder* dec_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t packets_ = 0, bad_ = 0;
  std::vector<int16_t> pcm_;
};

// Taken over both channels together, in 16-bit sample units; no samples count as 0.
double rms(const std::vector<int16_t>& s) {
  double sum = 0;
  for (int16_t v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// The strongest frequency of the left channel between 100 and 2,000 Hz, to 1 Hz.
double strongest(const std::vector<int16_t>& s) {
  double best = 0, bestHz = 0;
  for (double hz = 100; hz <= 2000; hz += 1) {
    // The Goertzel recurrence: one pass per candidate frequency, with k = 2 cos(w) as its only
    // coefficient. For 440 Hz, w is about 0.0576 and k about 1.9967.
    const double w = 2 * std::numbers::pi * hz / 48000, k = 2 * std::cos(w);
    double a = 0, b = 0;
    // Samples are interleaved, so a step of two stays on the left channel.
    for (size_t i = 0; i < s.size(); i += 2) {
      const double c = s[i] + k * a - b;
      b = a;
      a = c;
    }
    // The squared magnitude at hz, whatever the tone's phase. Empty or all-zero input never beats
    // best, and the result is then 0.
    const double p = a * a + b * b - k * a * b;
    if (p > best) best = p, bestHz = hz;
  }
  return bestHz;
}

// One X server serves the whole suite, while the sound server, capturer and backend are new for
// each test. DISPLAY and PULSE_SERVER are set in this process because the capture's client
// libraries read them from the environment.
class X11Audio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_ = new Xvfb({}, "640x480x24");
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    // A skip here also skips the test body, but TearDown still runs, with both pointers possibly
    // null.
    for (const char* tool : {"pulseaudio", "pactl", "paplay", "sox"})
      if (!base::look_path(tool)) GTEST_SKIP() << tool << " is not installed";
    if (x_->display().empty()) GTEST_SKIP() << "Xvfb did not start";
    auto e = LoadNativeIn(ZVT_DESKTOP_MODULE_DIR);
    ASSERT_TRUE(e) << e.error().message();
    cap_ = NewNativeCapturer(*e);
    backend_ = std::make_shared<Backend>(Components{cap_, std::make_shared<test::FakeInjector>(), {}, {}, {}});
    ::setenv("PULSE_SERVER", sound_.address().c_str(), 1);
  }
  void TearDown() override {
    // The backend shares the capturer, so it lets go first; sound_ is a member and outlives both.
    backend_.reset();
    cap_.reset();
  }

  // A peer's offer: video, with audio when asked; the stop function.
  rtc::StopFn offer(bool audio, listener* l, std::atomic<int>* frames = nullptr) {
    // Whether sound is wanted is told before the capture starts; the sink for it is attached only
    // once the capture runs.
    backend_->Prepare("h264", audio);
    auto stop = backend_->StartCapture("p1", [frames](std::string_view, std::chrono::nanoseconds) {
      if (frames) (*frames)++;
    });
    EXPECT_TRUE(stop) << (stop ? "" : stop.error().message());
    // An empty function, which the callers' ASSERT_TRUE(stop) catches.
    if (!stop) return {};
    if (audio && l != nullptr) backend_->StartAudio(l->sink());
    return *stop;
  }

  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return pred();
  }

  static Xvfb* x_;
  soundServer sound_;
  std::shared_ptr<Capturer> cap_;
  std::shared_ptr<Backend> backend_;
};

Xvfb* X11Audio::x_ = nullptr;

TEST_F(X11Audio, TheToneReachesThePeerAndSilenceAfterIt) {
  ASSERT_TRUE(sound_.start());
  EXPECT_NE(dynamic_cast<AudioSinkSetter*>(cap_.get()), nullptr) << "the hello says audio";
  ASSERT_TRUE(sound_.playTone(440));
  listener l;
  auto stop = offer(true, &l);
  ASSERT_TRUE(stop);
  ASSERT_TRUE(l.waitPackets(60)) << "over a second of sound";
  // 9600 frames are the last 200 ms, ten packets. Polled, since the earliest packets may hold
  // little or none of the tone.
  EXPECT_TRUE(eventually([&] { return rms(l.last(9600)) > 3000; }, 5s)) << rms(l.last(9600));
  const double hz = strongest(l.last(9600));
  EXPECT_NEAR(hz, 440, 10);
  EXPECT_EQ(sound_.recordings(), 1u);

  sound_.stopTone();
  EXPECT_TRUE(eventually([&] { return rms(l.last(9600)) < 100; }, 5s)) << "near silence: " << rms(l.last(9600));
  // Counted once the output is silent, so the ten further packets can only carry silence.
  const size_t n = l.packets();
  EXPECT_TRUE(l.waitPackets(n + 10)) << "the track goes on in silence";
  EXPECT_EQ(l.bad(), 0u) << "every packet 20 ms of 960 frames";
  stop();
}

TEST_F(X11Audio, AVideoOnlyOfferRecordsNothing) {
  ASSERT_TRUE(sound_.start());
  std::atomic<int> frames{0};
  auto stop = offer(false, nullptr, &frames);
  ASSERT_TRUE(stop);
  EXPECT_TRUE(eventually([&] { return frames > 0; }, 10s));
  // Time for a recording stream opened by mistake to show up; right after the first frame, a count
  // of 0 would prove little.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sound_.recordings(), 0u);
  stop();
}

TEST_F(X11Audio, WithoutASoundServerTheVideoGoesOnAndTheSoundComesLater) {
  zvt::testing::LogCapture log;
  listener l;
  std::atomic<int> frames{0};
  auto stop = offer(true, &l, &frames);
  ASSERT_TRUE(stop);
  EXPECT_TRUE(eventually([&] { return frames > 0; }, 10s)) << "the video streams";
  // The first try fails at the start and the next comes 2 s later, so by now a second failure
  // could have logged a second line.
  std::this_thread::sleep_for(2500ms);  // past one retry
  EXPECT_EQ(l.packets(), 0u);
  const auto said = log.text();
  EXPECT_NE(said.find("desktop: no audio, the video goes on: no sound server"), std::string::npos) << said;
  // First and last match at the same place means the text occurs once.
  EXPECT_EQ(said.find("no audio"), said.rfind("no audio")) << "one line: " << said;

  ASSERT_TRUE(sound_.start());
  // Longer than the 2 s between tries, leaving room to connect and encode the first packet.
  EXPECT_TRUE(l.waitPackets(0, 3500ms)) << "the next try finds the server";
  EXPECT_EQ(sound_.recordings(), 1u);
  stop();
}

TEST_F(X11Audio, ASoundServerWithoutAMonitorGivesNoSoundAndSaysSo) {
  ASSERT_TRUE(sound_.start(false));
  zvt::testing::LogCapture log;
  listener l;
  std::atomic<int> frames{0};
  auto stop = offer(true, &l, &frames);
  ASSERT_TRUE(stop);
  EXPECT_TRUE(eventually([&] { return frames > 0; }, 10s)) << "the video streams";
  EXPECT_TRUE(eventually([&] { return log.text().find("desktop: no audio") != std::string::npos; }, 5s));
  // This reason comes from the recording stream and not from the connection, so the server itself
  // was reached.
  EXPECT_NE(log.text().find("desktop: no audio, the video goes on: no monitor of the default output"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(l.packets(), 0u);
  stop();
}

TEST_F(X11Audio, AfterTheEndNothingIsRecordedAndTheNextCaptureStartsAfresh) {
  ASSERT_TRUE(sound_.start());
  ASSERT_TRUE(sound_.playTone(440));
  listener first;
  auto stop = offer(true, &first);
  ASSERT_TRUE(stop);
  ASSERT_TRUE(first.waitPackets(10));
  stop();
  // Polled because the count is the sound server's own view of its clients.
  EXPECT_TRUE(eventually([&] { return sound_.recordings() == 0; }, 2s)) << "the recording stream is closed";
  const size_t after = first.packets();
  // A stream still running would deliver about 15 packets in this time.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(first.packets(), after) << "nothing reaches the old sink";

  sound_.stopTone();
  // A new listener brings a new decoder, with no state left from the first capture.
  listener second;
  auto again = offer(true, &second);
  ASSERT_TRUE(again);
  ASSERT_TRUE(second.waitPackets(5));
  // A fresh encoder decodes from its first packet on; the tone is long gone from the output.
  EXPECT_EQ(second.bad(), 0u);
  again();
}

}  // namespace
}  // namespace zvt::desktop
