/*
 * Turns captured 16-bit stereo into 20 ms Opus packets for a sink. The recorder's callback passes
 * samples to OnPCM, which takes the lock and lets push gather them, cut whole frames and encode
 * each. The encoder lives only while a sink is set: push makes it on the first samples, and an
 * empty sink frees it. One mutex guards the sink, the encoder and the pending samples.
 */
#include "server/desktop/audio.hpp"

#include <opus.h>

#include <chrono>
#include <string_view>

#include "base/log.hpp"

namespace zvt::desktop {

namespace {

OpusEncoder* newEncoder() {
  int err = OPUS_OK;
  OpusEncoder* e = opus_encoder_create(kOpusRate, 2, OPUS_APPLICATION_AUDIO, &err);
  if (e == nullptr || err != OPUS_OK) {
    if (e != nullptr) opus_encoder_destroy(e);
    return nullptr;
  }
  opus_encoder_ctl(e, OPUS_SET_BITRATE(kOpusBitrate));
  opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(kOpusComplexity));
  // In-band FEC is used only when the expected loss is above zero, so this and the next setting go
  // together.
  opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(kOpusLossPercent));
  return e;
}

}  // namespace

OpusAudio::~OpusAudio() {
  base::MutexLock lk(mu_);
  if (enc_ != nullptr) opus_encoder_destroy(enc_);
  enc_ = nullptr;
}

void OpusAudio::SetSink(rtc::Sink sink) {
  base::MutexLock lk(mu_);
  sink_ = std::move(sink);
  // Samples gathered for the old sink must not open the new one's stream.
  pending_.clear();
  if (!sink_ && enc_ != nullptr) {
    opus_encoder_destroy(enc_);
    enc_ = nullptr;
  }
}

void OpusAudio::OnPCM(const int16_t* samples, size_t frames, int channels) {
  if (samples == nullptr || frames == 0 || channels != 2) return;
  base::MutexLock lk(mu_);
  // The span counts values, not frames: 1000 frames are 2000 values.
  push({samples, frames * 2});
}

void OpusAudio::push(std::span<const int16_t> samples) {
  // Sound from before the sink (the stream starts ahead of the peer's track) is dropped.
  if (!sink_ || samples.empty()) return;
  if (enc_ == nullptr) enc_ = newEncoder();
  if (enc_ == nullptr) return;  // the next push tries again
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  constexpr size_t kPacketSamples = static_cast<size_t>(kOpusFrame) * 2;
  size_t used = 0;
  while (pending_.size() - used >= kPacketSamples) {
    const opus_int32 n = opus_encode(enc_, pending_.data() + used, kOpusFrame, packet_.data(),
                                     static_cast<opus_int32>(packet_.size()));
    // Advanced before the result is looked at, so a frame that fails cannot be tried forever.
    used += kPacketSamples;
    // A failed frame is dropped alone; the sink copies what it keeps.
    if (n >= 1)
      sink_(std::string_view(reinterpret_cast<const char*>(packet_.data()), static_cast<size_t>(n)),
            std::chrono::milliseconds(20));
  }
  // Erased once after the loop; 1000 frames leave 40 waiting.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

size_t OpusAudio::PendingFrames() {
  base::MutexLock lk(mu_);
  return pending_.size() / 2;
}

bool OpusAudio::HasEncoder() {
  base::MutexLock lk(mu_);
  return enc_ != nullptr;
}

CaptureAudio::CaptureAudio(const NativeAudio* rec) : rec_(rec) {
  if (rec_ != nullptr) rec_->setCallbacks(&CaptureAudio::onPCM, &CaptureAudio::onNote, this);
}

CaptureAudio::~CaptureAudio() {
  if (rec_ == nullptr) return;
  // Recording stops before the callbacks are cleared, and enc_ is destroyed only after this body.
  rec_->stopAudio();
  rec_->setCallbacks(nullptr, nullptr, nullptr);
}

void CaptureAudio::Start() {
  if (rec_ != nullptr) rec_->startAudio();
}

void CaptureAudio::Stop() {
  if (rec_ != nullptr) rec_->stopAudio();
}

void CaptureAudio::onPCM(void* ctx, const int16_t* samples, size_t frames, int channels) {
  static_cast<CaptureAudio*>(ctx)->enc_.OnPCM(samples, frames, channels);
}

void CaptureAudio::onNote(void*, const char* why) {
  base::logf("desktop: no audio, the video goes on: {}", why);
}

}  // namespace zvt::desktop
