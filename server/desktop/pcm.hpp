// Captured sound to what the Opus encoder takes: interleaved signed 16-bit stereo, left then
// right. Shared by the desktop module, which converts, and the tests; no libraries.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace zvt::desktop {

enum class SampleFormat { F32, S16, Other };

// One captured buffer as the sound server hands it over.
struct PCMSource {
  SampleFormat format = SampleFormat::F32;
  int channels = 2;  // of the source
  bool interleaved = true;
  // One buffer when interleaved, else one a channel; a buffer may be missing (empty).
  std::vector<std::span<const uint8_t>> buffers;
  size_t frames = 0;
};

inline size_t SampleBytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return 4;
    case SampleFormat::S16: return 2;
    case SampleFormat::Other: break;
  }
  return 0;
}

namespace pcmdetail {

// Reads sample i of a buffer already checked to hold it; missing buffers give silence.
inline double sampleAt(std::span<const uint8_t> b, SampleFormat f, size_t i) {
  if (b.empty()) return 0;
  if (f == SampleFormat::F32) {
    float v;
    std::memcpy(&v, b.data() + i * 4, 4);
    return v;
  }
  int16_t v;
  std::memcpy(&v, b.data() + i * 2, 2);
  return v / 32768.0;
}

inline int16_t toS16(double v) {
  if (std::isnan(v)) return 0;  // a NaN has no sample value; converting it is undefined
  if (v > 1) v = 1;
  if (v < -1) v = -1;
  return static_cast<int16_t>(v * 32767);  // cut toward zero: -1.0 is -32767
}

}  // namespace pcmdetail

// frames × 2 samples, or nothing when the format is unknown or a buffer present holds less
// than the frames claim (reading it would run past its end).
inline std::vector<int16_t> ToStereoS16(const PCMSource& s) {
  const size_t sz = SampleBytes(s.format);
  if (sz == 0 || s.channels < 1 || s.frames == 0) return {};
  const size_t ch = static_cast<size_t>(s.channels);
  const size_t perBuffer = s.interleaved ? s.frames * ch * sz : s.frames * sz;
  for (const auto& b : s.buffers)
    if (!b.empty() && b.size() < perBuffer) return {};
  const std::span<const uint8_t> none;
  const auto buf = [&](size_t k) { return k < s.buffers.size() ? s.buffers[k] : none; };
  std::vector<int16_t> out(s.frames * 2);
  for (size_t i = 0; i < s.frames; i++) {
    double l = 0, r = 0;
    if (s.interleaved) {
      l = pcmdetail::sampleAt(buf(0), s.format, i * ch);
      r = ch >= 2 ? pcmdetail::sampleAt(buf(0), s.format, i * ch + 1) : l;
    } else {
      l = pcmdetail::sampleAt(buf(0), s.format, i);
      if (ch >= 2 && s.buffers.size() >= 2)
        r = pcmdetail::sampleAt(buf(1), s.format, i);
      else if (ch == 1)
        r = l;
    }
    out[2 * i] = pcmdetail::toS16(l);
    out[2 * i + 1] = pcmdetail::toS16(r);
  }
  return out;
}

}  // namespace zvt::desktop
