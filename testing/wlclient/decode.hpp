// What a capture hands over, collected, and decoded back with libavcodec as the phone would.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "server/desktop/components.hpp"

namespace zvt::testing {

struct rgb {
  int r, g, b;
};

// The tolerance is per channel and inclusive, since lossy coding shifts colours a little: with d =
// 10, a got.r of 200 passes against 210 and fails against 211.
inline bool within(rgb got, rgb want, int d) {
  return std::abs(got.r - want.r) <= d && std::abs(got.g - want.g) <= d && std::abs(got.b - want.b) <= d;
}

// Decodes the access units it is given; the latest picture as RGB.
class decoder {
 public:
  explicit decoder(bool hevc = false) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    avcodec_open2(ctx_, codec, nullptr);
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~decoder() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
    if (sws_) sws_freeContext(sws_);
  }
  decoder(const decoder&) = delete;
  decoder& operator=(const decoder&) = delete;
  bool feed(const std::string& au) {
    // av_new_packet allocates the packet's own buffer, including the zeroed padding libavcodec may
    // read past the end, so the access unit is copied and not lent.
    av_new_packet(pkt_, static_cast<int>(au.size()));
    std::memcpy(pkt_->data, au.data(), au.size());
    const int sent = avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    if (sent < 0) return false;
    bool got = false;
    // One access unit may release no picture or several. The loop drains them all, each replacing
    // the last, and feed() returns true only when at least one came out.
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      w_ = frame_->width;
      h_ = frame_->height;
      rgb_.assign(static_cast<size_t>(w_) * h_ * 3, 0);
      // The scaler is reused while size and pixel format stay the same and rebuilt when the stream
      // changes either. Source and target sizes match, so only the pixel format is converted.
      sws_ = sws_getCachedContext(sws_, w_, h_, static_cast<AVPixelFormat>(frame_->format), w_, h_, AV_PIX_FMT_RGB24,
                                  SWS_POINT, nullptr, nullptr, nullptr);
      uint8_t* dst[1] = {rgb_.data()};
      // Rows are packed without padding, as the index in at() expects: a width of 1280 gives a
      // stride of 3840 bytes.
      int stride[1] = {w_ * 3};
      sws_scale(sws_, frame_->data, frame_->linesize, 0, h_, dst, stride);
      got = true;
    }
    return got;
  }
  int width() const { return w_; }
  int height() const { return h_; }
  rgb at(double fx, double fy) const {
    // Before the first picture the answer is black, and the clamp below is not reached with an
    // upper bound of -1.
    if (rgb_.empty()) return {0, 0, 0};
    // fx and fy are fractions of the picture. At width 1280, 0.25 is column 320, while 1.0 gives
    // 1280 and is clamped to 1279.
    const int x = std::clamp(static_cast<int>(fx * w_), 0, w_ - 1), y = std::clamp(static_cast<int>(fy * h_), 0, h_ - 1);
    const uint8_t* p = &rgb_[(static_cast<size_t>(y) * w_ + x) * 3];
    return {p[0], p[1], p[2]};
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* sws_ = nullptr;
  std::vector<uint8_t> rgb_;
  int w_ = 0, h_ = 0;
};

struct sunk {
  std::string data;
  bool key = false;
  std::chrono::steady_clock::time_point at;
};

// Collects the frames a capture hands over.
class collector {
 public:
  desktop::FrameSink sink() {
    // The sink holds a pointer to this collector, which must therefore outlive the capture using
    // it. The bytes are copied and the time is taken on arrival, so later decoding doesn't count
    // towards it.
    return [this](const desktop::Frame& f) {
      std::lock_guard lk(mu_);
      got_.push_back({std::string(f.Data), f.Keyframe, std::chrono::steady_clock::now()});
      cv_.notify_all();
    };
  }
  bool waitMore(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    // n is a total already seen, not a number still to come: with n = 3 this holds once four
    // frames are stored, even if the fourth arrived before the call.
    return cv_.wait_for(lk, limit, [&] { return got_.size() > n; });
  }
  std::vector<sunk> since(size_t n) {
    std::lock_guard lk(mu_);
    // An n past the end gives an empty list. The result is a copy, so the caller can decode
    // without holding up the sink.
    return {got_.begin() + static_cast<std::ptrdiff_t>(std::min(n, got_.size())), got_.end()};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sunk> got_;
};

// Feeds frames from `from` on until pred holds for the decoded picture (bounded); the
// arrival of the frame that made it hold, or nothing.
template <typename Pred>
std::optional<std::chrono::steady_clock::time_point> decodeUntil(collector& col, decoder& dec, size_t& from, Pred pred,
                                                                 std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& f : col.since(from)) {
      // `from` belongs to the caller and moves on before the frame is decoded, so a following call
      // resumes after the matching frame. The decoder needs every frame once and in order, because
      // later ones build on earlier ones.
      from++;
      if (dec.feed(f.data) && pred(dec)) return f.at;
    }
    // The short wait brings the loop back to its deadline even when no frame arrives.
    col.waitMore(from, std::chrono::milliseconds(200));
  }
  return std::nullopt;
}

}  // namespace zvt::testing
