// The sound's way to the phone on the program's side: the conversion of what the sound
// server records, and the Opus packets made of it, decoded back with the real library.
#include <opus.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/desktop/audio.hpp"
#include "server/desktop/pcm.hpp"

namespace zvt::desktop {
namespace {

// The samples' memory as it lies, in the machine's byte order, which is how the conversion takes
// its buffers.
template <typename T>
std::vector<uint8_t> bytes(const std::vector<T>& v) {
  std::vector<uint8_t> out(v.size() * sizeof(T));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

TEST(AudioConversion, FormatsLayoutsAndLimits) {
  const auto f = [](std::vector<float> v) { return bytes(v); };
  const auto s = [](std::vector<int16_t> v) { return bytes(v); };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The expected samples are interleaved, left then right. An empty list means the whole block is
  // dropped.
  struct {
    const char* what;
    SampleFormat format;
    int channels;
    bool interleaved;
    std::vector<std::vector<uint8_t>> buffers;
    size_t frames;
    std::vector<int16_t> want;
  } cases[] = {
      {"stereo float, clamped and cut toward zero", SampleFormat::F32, 2, true,
       {f({1.5f, -1.0f, 0.5f, -0.5f, -2.0f, 0.0f})}, 3, {32767, -32767, 16383, -16383, -32767, 0}},
      {"mono float to both sides", SampleFormat::F32, 1, true, {f({0.25f, -0.75f})}, 2, {8191, 8191, -24575, -24575}},
      {"three channels: the first two", SampleFormat::F32, 3, true, {f({0.5f, -0.5f, 1.0f, 1.0f, 1.0f, -1.0f})}, 2,
       {16383, -16383, 32767, 32767}},
      {"a buffer a channel: left and right", SampleFormat::F32, 2, false, {f({0.5f, 1.0f}), f({-0.5f, -1.0f})}, 2,
       {16383, -16383, 32767, -32767}},
      {"one buffer for mono to both sides", SampleFormat::F32, 1, false, {f({0.5f, -1.0f})}, 2,
       {16383, 16383, -32767, -32767}},
      {"stereo with one buffer: right is silent", SampleFormat::F32, 2, false, {f({0.5f, 1.0f})}, 2,
       {16383, 0, 32767, 0}},
      {"a missing buffer is silence", SampleFormat::F32, 2, false, {f({0.5f}), {}}, 1, {16383, 0}},
      {"16-bit over 32,768", SampleFormat::S16, 2, true, {s({16384, -32768, 32767, 0})}, 2, {16383, -32767, 32766, 0}},
      {"16-bit, a buffer a channel", SampleFormat::S16, 2, false, {s({-16384}), s({8192})}, 1, {-16383, 8191}},
      {"a NaN is silence", SampleFormat::F32, 2, true, {f({nan, 0.5f})}, 1, {0, 16383}},
      // Reading past the end is what these would do; they are dropped.
      {"interleaved buffer shorter than the frames", SampleFormat::F32, 2, true, {f({0.5f, 0.5f, 0.5f})}, 2, {}},
      {"16-bit bytes taken for float", SampleFormat::F32, 2, true, {s({1, 2, 3, 4})}, 2, {}},
      {"one channel buffer short", SampleFormat::F32, 2, false, {f({0.5f, 0.5f}), f({0.5f})}, 2, {}},
      {"an unknown format", SampleFormat::Other, 2, true, {f({0.5f, 0.5f})}, 1, {}},
      {"no frames", SampleFormat::F32, 2, true, {f({0.5f, 0.5f})}, 0, {}},
      {"no channels", SampleFormat::F32, 0, true, {f({0.5f, 0.5f})}, 1, {}},
  };
  for (const auto& c : cases) {
    PCMSource src;
    src.format = c.format;
    src.channels = c.channels;
    src.interleaved = c.interleaved;
    src.frames = c.frames;
    for (const auto& b : c.buffers) src.buffers.emplace_back(b.data(), b.size());
    EXPECT_EQ(ToStereoS16(src), c.want) << c.what;
  }
}

struct packet {
  std::string data;
  std::chrono::nanoseconds dur;
};

// The peer's side: keeps every packet.
struct recording {
  std::mutex mu;
  std::vector<packet> got;
  rtc::Sink sink() {
    return [this](std::string_view d, std::chrono::nanoseconds n) {
      std::lock_guard lk(mu);
      // The bytes are copied because the view points into the encoder's own packet buffer, which
      // the next frame overwrites.
      got.push_back({std::string(d), n});
    };
  }
  size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

// Interleaved stereo: a tone of hz on both sides, from frame `from` on.
std::vector<int16_t> tone(double hz, size_t frames, double amp = 0.5, size_t from = 0) {
  std::vector<int16_t> out(frames * 2);
  for (size_t i = 0; i < frames; i++) {
    const double t = static_cast<double>(from + i) / kOpusRate;
    // The time counts from frame `from`, so pieces made one after another join without a jump in
    // phase. With amp 0.5 the peak is 16383.
    out[2 * i] = out[2 * i + 1] = static_cast<int16_t>(amp * 32767 * std::sin(2 * std::numbers::pi * hz * t));
  }
  return out;
}

// Decodes packets in order into one interleaved stereo signal.
class decoder {
 public:
  decoder() {
    int err = 0;
    d_ = opus_decoder_create(kOpusRate, 2, &err);
  }
  ~decoder() { opus_decoder_destroy(d_); }
  // The frames the packet held, appended; negative on a broken packet.
  int feed(const std::string& p, std::vector<int16_t>& out) {
    // 5760 frames are 120 ms at 48 kHz, the longest an Opus packet can be, so no valid packet is
    // too large for the buffer.
    std::vector<int16_t> buf(5760 * 2);
    const int n = opus_decode(d_, reinterpret_cast<const unsigned char*>(p.data()), static_cast<opus_int32>(p.size()),
                              buf.data(), 5760, 0);
    // The decoder returns frames a channel, and each frame is two values here.
    if (n > 0) out.insert(out.end(), buf.begin(), buf.begin() + 2 * n);
    return n;
  }

 private:
  OpusDecoder* d_ = nullptr;
};

// Here `from` is an index into the values, not a frame number. A start at or past the end gives 0
// and avoids dividing by zero.
double rms(const std::vector<int16_t>& s, size_t from = 0) {
  double sum = 0;
  for (size_t i = from; i < s.size(); i++) sum += static_cast<double>(s[i]) * s[i];
  return s.size() > from ? std::sqrt(sum / static_cast<double>(s.size() - from)) : 0;
}

// The strength of one frequency in the left channel (Goertzel).
double power(const std::vector<int16_t>& s, double hz) {
  // Each left sample drives a resonator tuned to hz, with a and b its last two states; the return
  // value is the squared magnitude. It grows with the signal's length, so only results over the
  // same samples can be compared.
  const double w = 2 * std::numbers::pi * hz / kOpusRate;
  double a = 0, b = 0;
  for (size_t i = 0; i < s.size(); i += 2) {
    const double c = s[i] + 2 * std::cos(w) * a - b;
    b = a;
    a = c;
  }
  return a * a + b * b - 2 * std::cos(w) * a * b;
}

TEST(OpusAudio, PacketsOfTwentyMillisecondsFromWhatIsPending) {
  OpusAudio a;
  recording rec;
  a.SetSink(rec.sink());
  const auto t = tone(440, 1920);
  // 1000 frames make one packet of 960 and leave 40.
  a.OnPCM(t.data(), 1000, 2);
  EXPECT_EQ(rec.count(), 1u);
  EXPECT_EQ(a.PendingFrames(), 40u);
  // Value 2000 is frame 1000, where the first call ended. The 920 new frames and the 40 waiting
  // make exactly one more packet.
  a.OnPCM(t.data() + 2000, 920, 2);
  EXPECT_EQ(rec.count(), 2u);
  EXPECT_EQ(a.PendingFrames(), 0u);

  decoder dec;
  std::vector<int16_t> pcm;
  // Read without the lock: the sink is called inside OnPCM on this same thread, so no packet can
  // still be on its way.
  for (const auto& p : rec.got) {
    EXPECT_EQ(p.dur, std::chrono::milliseconds(20));
    EXPECT_GT(p.data.size(), 0u);
    EXPECT_LE(p.data.size(), kOpusMaxPacket);
    EXPECT_EQ(dec.feed(p.data, pcm), kOpusFrame) << "a packet is 960 frames";
    EXPECT_EQ(opus_packet_get_nb_channels(reinterpret_cast<const unsigned char*>(p.data.data())), 2);
  }
}

TEST(OpusAudio, ATonePassesAsThatTone) {
  OpusAudio a;
  recording rec;
  a.SetSink(rec.sink());
  // One second in uneven pieces, as a sound server's fragments come.
  const auto t = tone(440, kOpusRate);
  // The pieces of 441 frames never line up with 960, and the last is cut to the 372 that remain.
  // Together they are 48000 frames, exactly 50 packets.
  for (size_t at = 0, step = 441; at < static_cast<size_t>(kOpusRate); at += step)
    a.OnPCM(t.data() + 2 * at, std::min(step, kOpusRate - at), 2);
  ASSERT_EQ(rec.count(), 50u);
  decoder dec;
  std::vector<int16_t> pcm;
  for (const auto& p : rec.got) ASSERT_EQ(dec.feed(p.data, pcm), kOpusFrame);
  // An index into the values: 4800 frames, or 100 ms.
  const size_t settle = 2 * 4800;  // past the codec's start
  // A sine with peak 16383 has an RMS of about 11585, so the limit of about 4915 leaves room for
  // coding loss but not for a nearly silent result.
  EXPECT_GT(rms(pcm, settle), 0.3 * 0.5 * 32767);
  const double at440 = power(pcm, 440);
  for (double hz : {220.0, 330.0, 550.0, 880.0}) EXPECT_GT(at440, 50 * power(pcm, hz)) << hz;
  for (size_t i = settle; i < pcm.size(); i += 2) ASSERT_EQ(pcm[i], pcm[i + 1]) << "both sides alike at " << i / 2;
}

TEST(OpusAudio, NoiseIsCodedNearTheBitRate) {
  OpusAudio a;
  recording rec;
  a.SetSink(rec.sink());
  // A fixed seed gives the same noise on each run. Noise hardly compresses, so the encoder has to
  // spend the rate it was given.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> d(-12000, 12000);
  std::vector<int16_t> noise(static_cast<size_t>(kOpusRate) * 2 * 2);
  for (auto& s : noise) s = static_cast<int16_t>(d(rng));
  a.OnPCM(noise.data(), noise.size() / 2, 2);
  ASSERT_EQ(rec.count(), 100u);
  size_t total = 0;
  // The first ten packets are left out while the rate settles. The other 90 last 1.8 s, which at
  // 128 kbit/s is 28800 bytes, or 320 a packet.
  for (size_t i = 10; i < rec.got.size(); i++) total += rec.got[i].data.size();
  const double kbps = static_cast<double>(total) * 8 / ((rec.got.size() - 10) * 0.02) / 1000;
  EXPECT_GT(kbps, 110);
  EXPECT_LT(kbps, 150);
}

TEST(OpusAudio, NothingBeforeTheSinkOrFromTheSinkBefore) {
  OpusAudio a;
  const auto loud = tone(440, 500, 0.9);
  a.OnPCM(loud.data(), 500, 2);
  EXPECT_FALSE(a.HasEncoder()) << "no encoder without a sink";
  EXPECT_EQ(a.PendingFrames(), 0u);

  recording first;
  a.SetSink(first.sink());
  // 500 frames are too few for a packet, but they are enough to make the encoder and to wait in
  // the buffer.
  a.OnPCM(loud.data(), 500, 2);
  EXPECT_TRUE(a.HasEncoder());
  EXPECT_EQ(a.PendingFrames(), 500u);
  a.SetSink(nullptr);
  EXPECT_FALSE(a.HasEncoder()) << "the sink's end frees its encoder";
  EXPECT_EQ(a.PendingFrames(), 0u);

  recording second;
  a.SetSink(second.sink());
  const std::vector<int16_t> quiet(2 * 960, 0);
  // Exactly one packet's worth. Had the 500 loud frames stayed, the packet would begin with them
  // and 500 frames would be left over.
  a.OnPCM(quiet.data(), 960, 2);
  ASSERT_EQ(second.count(), 1u);
  EXPECT_EQ(a.PendingFrames(), 0u) << "the 500 loud frames were not kept";
  EXPECT_EQ(first.count(), 0u);
  decoder dec;
  std::vector<int16_t> pcm;
  ASSERT_EQ(dec.feed(second.got[0].data, pcm), kOpusFrame);
  EXPECT_LT(rms(pcm), 50) << "a fresh encoder on silence: nothing of the tone";
}

TEST(OpusAudio, OnlyStereoSamplesAreTaken) {
  OpusAudio a;
  recording rec;
  a.SetSink(rec.sink());
  const auto t = tone(440, 960);
  a.OnPCM(nullptr, 960, 2);
  a.OnPCM(t.data(), 0, 2);
  a.OnPCM(t.data(), 960, 1);
  // 480 frames of four channels are 1920 values, as many as a stereo packet holds, so only the
  // channel check can refuse them.
  a.OnPCM(t.data(), 480, 4);
  EXPECT_EQ(a.PendingFrames(), 0u);
  EXPECT_EQ(rec.count(), 0u);
  // The refused calls left nothing behind: one good block gives exactly one packet.
  a.OnPCM(t.data(), 960, 2);
  EXPECT_EQ(rec.count(), 1u);
}

}  // namespace
}  // namespace zvt::desktop
