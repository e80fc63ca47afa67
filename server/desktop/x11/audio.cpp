// The sound the computer plays, for a capture with audio: a sound-server client recording
// the default output's monitor (PulseAudio, or PipeWire's server of the same protocol) at
// 48 kHz stereo float in 10 ms fragments, on a thread of its own. Without a server or a
// monitor it says why once and asks again every 2 s while the capture lasts.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "server/desktop/native_audio.hpp"
#include "server/desktop/pcm.hpp"

namespace zvt::desktop::x11 {

namespace {

constexpr int kChannels = 2;
constexpr uint32_t kFragmentBytes = kAudioRate / 100 * kChannels * sizeof(float);

struct callbacks {
  NativePCMFn pcm = nullptr;
  NativeAudioNoteFn note = nullptr;
  void* ctx = nullptr;
};

class recorder {
 public:
  ~recorder() { stop(); }
  void setCallbacks(callbacks cb) {
    std::lock_guard lk(mu_);
    cb_ = cb;
  }
  void start() {
    std::lock_guard run(runMu_);
    if (thread_.joinable()) return;
    stopping_ = false;
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      // No thread to record on: the stream goes without sound, the next start tries again.
    }
  }
  void stop() {
    std::lock_guard run(runMu_);
    if (!thread_.joinable()) return;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      if (ml_ != nullptr) pa_mainloop_wakeup(ml_);
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void loop() {
    bool told = false;
    while (!stopped()) {
      const std::string why = record();
      if (stopped()) break;
      if (!told) {
        told = true;
        callbacks cb;
        {
          std::lock_guard lk(mu_);
          cb = cb_;
        }
        if (cb.note != nullptr) cb.note(cb.ctx, why.c_str());
      }
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::milliseconds(kAudioRetryMs), [&] { return stopping_; });
    }
  }

  bool stopped() {
    std::lock_guard lk(mu_);
    return stopping_;
  }

  // One session with the sound server: connects, records until it fails or the capture
  // stops; the reason it ended.
  std::string record() {
    pa_mainloop* ml = pa_mainloop_new();
    if (ml == nullptr) return "the sound server's client did not start";
    {
      std::lock_guard lk(mu_);
      ml_ = ml;
    }
    std::string why = session(ml);
    {
      std::lock_guard lk(mu_);
      ml_ = nullptr;
    }
    pa_mainloop_free(ml);
    return why;
  }

  std::string session(pa_mainloop* ml) {
    pa_context* c = pa_context_new(pa_mainloop_get_api(ml), "zvt");
    if (c == nullptr) return "the sound server's client did not start";
    std::string why;
    pa_stream* s = nullptr;
    // Never starts a sound server of its own.
    if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      why = std::string("no sound server: ") + pa_strerror(pa_context_errno(c));
    } else if (!until(ml, [&] { return settled(pa_context_get_state(c)); }) ||
               pa_context_get_state(c) != PA_CONTEXT_READY) {
      if (!stopped()) why = std::string("no sound server: ") + pa_strerror(pa_context_errno(c));
    } else {
      why = stream(ml, c, s);
    }
    if (s != nullptr) {
      pa_stream_set_read_callback(s, nullptr, nullptr);
      pa_stream_disconnect(s);
      pa_stream_unref(s);
    }
    pa_context_disconnect(c);
    pa_context_unref(c);
    return why;
  }

  std::string stream(pa_mainloop* ml, pa_context* c, pa_stream*& s) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kAudioRate, kChannels};
    s = pa_stream_new(c, "zvt remote desktop", &spec, nullptr);
    if (s == nullptr) return std::string("the recording stream was refused: ") + pa_strerror(pa_context_errno(c));
    pa_stream_set_read_callback(s, &recorder::onRead, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = kFragmentBytes;
    if (pa_stream_connect_record(s, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return std::string("no monitor of the default output: ") + pa_strerror(pa_context_errno(c));
    const auto ended = [&] {
      const auto st = pa_stream_get_state(s);
      return st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED ||
             !PA_CONTEXT_IS_GOOD(pa_context_get_state(c));
    };
    if (!until(ml, [&] { return pa_stream_get_state(s) == PA_STREAM_READY || ended(); })) return "";
    if (ended()) return std::string("no monitor of the default output: ") + pa_strerror(pa_context_errno(c));
    if (!until(ml, ended)) return "";
    return std::string("the sound server went away: ") + pa_strerror(pa_context_errno(c));
  }

  static bool settled(pa_context_state_t st) { return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st); }

  // Runs the loop until done holds (true) or the capture stops or the loop fails (false).
  template <typename Done>
  bool until(pa_mainloop* ml, Done done) {
    while (!done()) {
      if (stopped()) return false;
      if (pa_mainloop_iterate(ml, 1, nullptr) < 0) return false;
    }
    return true;
  }

  static void onRead(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<recorder*>(ud);
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      if (data != nullptr) self->deliver(data, n);  // no data with a size is a hole: skipped
      pa_stream_drop(s);
    }
  }

  void deliver(const void* data, size_t n) {
    PCMSource src;
    src.format = SampleFormat::F32;
    src.channels = kChannels;
    src.interleaved = true;
    src.frames = n / (kChannels * sizeof(float));
    src.buffers.push_back({static_cast<const uint8_t*>(data), n});
    const auto pcm = ToStereoS16(src);
    if (pcm.empty()) return;
    callbacks cb;
    {
      std::lock_guard lk(mu_);
      cb = cb_;
    }
    if (cb.pcm != nullptr) cb.pcm(cb.ctx, pcm.data(), pcm.size() / 2, 2);
  }

  std::mutex runMu_;  // start and stop
  std::thread thread_;
  std::mutex mu_;  // the fields below
  std::condition_variable cv_;
  bool stopping_ = false;
  pa_mainloop* ml_ = nullptr;
  callbacks cb_;
};

recorder& theRecorder() {
  static recorder r;
  return r;
}

void setCallbacks(NativePCMFn pcm, NativeAudioNoteFn note, void* ctx) { theRecorder().setCallbacks({pcm, note, ctx}); }
void startAudio() { theRecorder().start(); }
void stopAudio() { theRecorder().stop(); }

const NativeAudio kAudio{setCallbacks, startAudio, stopAudio};

}  // namespace

const NativeAudio* Audio() { return &kAudio; }

}  // namespace zvt::desktop::x11
