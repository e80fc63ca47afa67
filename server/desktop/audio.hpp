// The capture's sound as Opus packets: the sink the peer gave, the encoder made for it, and
// the 16-bit stereo samples not yet cut into 20 ms frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/mutex.hpp"
#include "server/desktop/native_audio.hpp"
#include "server/rtc/desktop.hpp"

struct OpusEncoder;

namespace zvt::desktop {

inline constexpr int kOpusRate = 48'000;
inline constexpr int kOpusFrame = 960;  // samples a channel: 20 ms
inline constexpr int kOpusBitrate = 128'000;
inline constexpr int kOpusComplexity = 5;
inline constexpr int kOpusLossPercent = 5;
inline constexpr size_t kOpusMaxPacket = 4'000;

class OpusAudio {
 public:
  OpusAudio() = default;
  ~OpusAudio();
  OpusAudio(const OpusAudio&) = delete;
  OpusAudio& operator=(const OpusAudio&) = delete;

  // Empties what is pending; an empty sink also frees the encoder. The sink is called with
  // the audio lock held, so it must only queue and never call back here.
  void SetSink(rtc::Sink sink);
  // What the capture hands over: frames × channels interleaved samples; only stereo is taken.
  void OnPCM(const int16_t* samples, size_t frames, int channels);
  // Stereo frames waiting for a whole packet.
  size_t PendingFrames();
  bool HasEncoder();

 private:
  void push(std::span<const int16_t> samples) REQUIRES(mu_);

  base::Mutex mu_;
  rtc::Sink sink_ GUARDED_BY(mu_);
  OpusEncoder* enc_ GUARDED_BY(mu_) = nullptr;
  std::vector<int16_t> pending_ GUARDED_BY(mu_);
  std::array<unsigned char, kOpusMaxPacket> packet_ GUARDED_BY(mu_){};
};

// The capturer's sound: the module's recording feeding the encoder. One per capturer; the
// module's recorder is process-wide, as its capture is.
class CaptureAudio {
 public:
  // rec may be null (a module without sound): then nothing is ever recorded.
  explicit CaptureAudio(const NativeAudio* rec);
  ~CaptureAudio();
  CaptureAudio(const CaptureAudio&) = delete;
  CaptureAudio& operator=(const CaptureAudio&) = delete;

  // Starts the recording beside a capture that asked for audio; Stop ends it.
  void Start();
  void Stop();
  void SetSink(rtc::Sink sink) { enc_.SetSink(std::move(sink)); }

 private:
  static void onPCM(void* ctx, const int16_t* samples, size_t frames, int channels);
  static void onNote(void* ctx, const char* why);

  const NativeAudio* rec_;
  OpusAudio enc_;
};

}  // namespace zvt::desktop
