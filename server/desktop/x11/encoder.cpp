// The software video encoders: x264 and x265 tuned for a live screen (no B-frames, no
// look-ahead, ABR held by VBV, parameter sets on every IDR, Annex-B).
#include "server/desktop/x11/encoder.hpp"

#include <thread>

extern "C" {
#include <x264.h>
#include <x265.h>
}

namespace zvt::desktop::x11 {

namespace {

int encoderThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n < 4 ? n : 4);
}

int kbps(int64_t bps) { return static_cast<int>(bps / 1000 < 1 ? 1 : bps / 1000); }

class h264 : public Encoder {
 public:
  ~h264() override {
    if (enc_ != nullptr) x264_encoder_close(enc_);
    if (alloc_) x264_picture_clean(&pic_);
  }
  bool open(int w, int h, int fps, int64_t bps) {
    if (x264_param_default_preset(&p_, "veryfast", "zerolatency") < 0) return false;
    p_.i_log_level = X264_LOG_NONE;
    p_.i_width = w;
    p_.i_height = h;
    p_.i_csp = X264_CSP_I420;
    p_.i_fps_num = static_cast<uint32_t>(fps);
    p_.i_fps_den = 1;
    p_.i_keyint_max = 2 * fps;
    p_.i_bframe = 0;
    p_.i_threads = encoderThreads();
    p_.rc.i_rc_method = X264_RC_ABR;
    p_.rc.i_bitrate = kbps(bps);
    p_.rc.i_vbv_max_bitrate = kbps(bps);
    p_.rc.i_vbv_buffer_size = kbps(bps);
    p_.b_repeat_headers = 1;
    p_.b_annexb = 1;
    if (x264_param_apply_profile(&p_, "high") < 0) return false;
    enc_ = x264_encoder_open(&p_);
    if (enc_ == nullptr) return false;
    if (x264_picture_alloc(&pic_, X264_CSP_I420, w, h) < 0) return false;
    alloc_ = true;
    return true;
  }
  Planes planes() override {
    return {{pic_.img.plane[0], pic_.img.plane[1], pic_.img.plane[2]},
            {pic_.img.i_stride[0], pic_.img.i_stride[1], pic_.img.i_stride[2]}};
  }
  bool encode(bool idr, std::string& out, bool& key) override {
    pic_.i_pts = pts_++;
    pic_.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int n = 0;
    x264_picture_t got;
    const int size = x264_encoder_encode(enc_, &nals, &n, &pic_, &got);
    if (size < 0) return false;
    out.clear();
    // The payloads of one call lie back to back.
    if (size > 0) out.assign(reinterpret_cast<const char*>(nals[0].p_payload), static_cast<size_t>(size));
    key = size > 0 && got.b_keyframe;
    return true;
  }
  void setBitrate(int64_t bps) override {
    p_.rc.i_bitrate = kbps(bps);
    p_.rc.i_vbv_max_bitrate = kbps(bps);
    p_.rc.i_vbv_buffer_size = kbps(bps);
    x264_encoder_reconfig(enc_, &p_);
  }

 private:
  x264_param_t p_{};
  x264_t* enc_ = nullptr;
  x264_picture_t pic_{};
  bool alloc_ = false;
  int64_t pts_ = 0;
};

class h265 : public Encoder {
 public:
  ~h265() override {
    if (enc_ != nullptr) x265_encoder_close(enc_);
    if (p_ != nullptr) x265_param_free(p_);
  }
  bool open(int w, int h, int fps, int64_t bps) {
    p_ = x265_param_alloc();
    if (p_ == nullptr || x265_param_default_preset(p_, "veryfast", "zerolatency") < 0) return false;
    p_->logLevel = X265_LOG_NONE;
    p_->sourceWidth = w;
    p_->sourceHeight = h;
    p_->internalCsp = X265_CSP_I420;
    p_->fpsNum = static_cast<uint32_t>(fps);
    p_->fpsDenom = 1;
    p_->keyframeMax = 2 * fps;
    p_->bframes = 0;
    p_->bRepeatHeaders = 1;
    p_->bAnnexB = 1;
    p_->bEmitInfoSEI = 0;
    p_->rc.rateControlMode = X265_RC_ABR;
    p_->rc.bitrate = kbps(bps);
    p_->rc.vbvMaxBitrate = kbps(bps);
    p_->rc.vbvBufferSize = kbps(bps);
    p_->frameNumThreads = 1;
    // x265 never frees this string: a constant, not a parsed copy.
    static const char* const kPools[] = {"1", "1", "2", "3", "4"};
    p_->numaPools = const_cast<char*>(kPools[encoderThreads()]);
    enc_ = x265_encoder_open(p_);
    if (enc_ == nullptr) return false;
    const size_t ysize = static_cast<size_t>(w) * h;
    buf_.assign(ysize + 2 * (ysize / 4), 0);
    x265_picture_init(p_, &pic_);
    pic_.colorSpace = X265_CSP_I420;
    pic_.bitDepth = 8;
    pic_.planes[0] = buf_.data();
    pic_.planes[1] = buf_.data() + ysize;
    pic_.planes[2] = buf_.data() + ysize + ysize / 4;
    pic_.stride[0] = w;
    pic_.stride[1] = w / 2;
    pic_.stride[2] = w / 2;
    return true;
  }
  Planes planes() override {
    return {{static_cast<uint8_t*>(pic_.planes[0]), static_cast<uint8_t*>(pic_.planes[1]),
             static_cast<uint8_t*>(pic_.planes[2])},
            {pic_.stride[0], pic_.stride[1], pic_.stride[2]}};
  }
  bool encode(bool idr, std::string& out, bool& key) override {
    pic_.pts = pts_++;
    pic_.sliceType = idr ? X265_TYPE_IDR : X265_TYPE_AUTO;
    x265_nal* nals = nullptr;
    uint32_t n = 0;
    x265_picture got;
    x265_picture_init(p_, &got);
    const int r = x265_encoder_encode(enc_, &nals, &n, &pic_, &got);
    if (r < 0) return false;
    out.clear();
    for (uint32_t i = 0; i < n; i++) out.append(reinterpret_cast<const char*>(nals[i].payload), nals[i].sizeBytes);
    key = r > 0 && !out.empty() && (got.sliceType == X265_TYPE_IDR || got.sliceType == X265_TYPE_I);
    return true;
  }
  void setBitrate(int64_t bps) override {
    p_->rc.bitrate = kbps(bps);
    p_->rc.vbvMaxBitrate = kbps(bps);
    p_->rc.vbvBufferSize = kbps(bps);
    x265_encoder_reconfig(enc_, p_);
  }

 private:
  x265_param* p_ = nullptr;
  x265_encoder* enc_ = nullptr;
  x265_picture pic_{};
  std::vector<uint8_t> buf_;
  int64_t pts_ = 0;
};

}  // namespace

std::unique_ptr<Encoder> OpenEncoder(bool hevc, int w, int h, int fps, int64_t bps) {
  if (hevc) {
    auto e = std::make_unique<h265>();
    if (!e->open(w, h, fps, bps)) return nullptr;
    return e;
  }
  auto e = std::make_unique<h264>();
  if (!e->open(w, h, fps, bps)) return nullptr;
  return e;
}

}  // namespace zvt::desktop::x11
