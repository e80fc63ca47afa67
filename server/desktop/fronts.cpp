// The program's fronts over the desktop module's plain functions: the X11 capturer with its
// sound, and the Wayland forms, which offer only what a compositor's session gives.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "server/desktop/audio.hpp"
#include "server/desktop/backend.hpp"
#include "server/desktop/injector.hpp"
#include "server/desktop/platform.hpp"

namespace zvt::desktop {

namespace {

class nativeCapturer : public Capturer,
                       public SessionNoter,
                       public CodecProber,
                       public ScreenLister,
                       public ScreenPermissionChecker,
                       public Resolutioner,
                       public ScreenRecter,
                       public BitrateSetter,
                       public Keyframer,
                       public Sizer,
                       public CursorProvider,
                       public DisplayIDer,
                       public EndNotifier,
                       public AudioSinkSetter {
 public:
  explicit nativeCapturer(const NativeEntry* e, std::string session = "")
      : e_(e),
        session_(std::move(session)),
        note_(reinterpret_cast<NativeNoteFn>(NativeSymbol(kNativeStartNote))),
        cursorBuf_(kCursorBufBytes),
        audio_(e->audio != nullptr ? e->audio() : nullptr) {
    e_->setCallbacks(&nativeCapturer::onFrame, &nativeCapturer::onEnded, this);
  }
  ~nativeCapturer() override {
    e_->stopCapture();
    e_->setCallbacks(nullptr, nullptr, nullptr);
  }

  base::Status Start(const CaptureConfig& cfg, FrameSink sink) override {
    {
      std::lock_guard lk(mu_);
      sink_ = std::move(sink);
    }
    NativeStart s;
    s.fps = static_cast<int>(cfg.FPS);
    s.bitrate = cfg.Bitrate;
    s.maxWidth = static_cast<int>(cfg.MaxWidth);
    s.maxHeight = static_cast<int>(cfg.MaxHeight);
    s.display = static_cast<int>(cfg.Display);
    s.showCursor = !cfg.HideCursor;
    s.hevc = cfg.Codec == "h265";
    const int rc = e_->startCapture(&s);
    const std::string note = startNote();
    if (rc == kStartOK && cfg.Audio) audio_.Start();
    if (rc == kStartOK) {
      // What this capture does without (an X server's missing extension), said once.
      if (!note.empty() && note != lastNote_) base::logf("desktop: {}", note);
      lastNote_ = note;
      return base::Ok();
    }
    {
      std::lock_guard lk(mu_);
      sink_ = nullptr;
    }
    const bool perm = rc == kStartNoContent || rc == kStartNoDisplay;
    return base::Fail(StartError{perm ? "permission" : "capture", rc, note}.error());
  }
  void Stop() override {
    e_->stopCapture();
    audio_.Stop();
    std::lock_guard lk(mu_);
    sink_ = nullptr;
  }

  std::string SessionNote() override { return session_; }
  std::vector<std::string> Codecs() override {
    std::vector<std::string> out{"h264"};
    if (e_->codecSupported(1)) out.push_back("h265");
    return out;
  }
  std::vector<ScreenInfo> Screens() override {
    NativeScreen s[16];
    const int n = e_->listScreens(s, 16);
    std::vector<ScreenInfo> out;
    for (int i = 0; i < n; i++) out.push_back({i, s[i].w, s[i].h, s[i].primary});
    return out;
  }
  // X11 asks no one: the display opening and a pixel read is the permission.
  bool ScreenPermitted() override { return e_->screenPermission(); }
  std::optional<std::pair<int, int>> MatchAspect(int64_t display, double aspect) override {
    int w = 0, h = 0;
    if (!e_->matchResolution(static_cast<int>(display), aspect, &w, &h)) return std::nullopt;
    return std::pair{w, h};
  }
  void RestoreResolution() override { e_->restoreResolution(); }
  std::optional<Rect> ScreenRect(int64_t display) override {
    NativeScreen s;
    if (!e_->screenRect(static_cast<int>(display), &s)) return std::nullopt;
    return Rect{s.x, s.y, s.w, s.h};
  }
  void SetBitrate(int64_t bps) override {
    if (bps > 0) e_->setBitrate(bps);
  }
  void ForceKeyframe() override { e_->forceKeyframe(); }
  std::pair<int, int> Size() override {
    int w = 0, h = 0;
    e_->captureSize(&w, &h);
    return {w, h};
  }
  std::optional<std::pair<double, double>> CursorPos() override {
    double x = 0, y = 0;
    if (!e_->cursorPos(&x, &y)) return std::nullopt;
    return std::pair{x, y};
  }
  std::optional<desktop::CursorShape> CursorShape() override {
    std::lock_guard lk(mu_);
    int w = 0, h = 0, hx = 0, hy = 0;
    if (!e_->cursorImage(cursorBuf_.data(), &w, &h, &hx, &hy) || !CursorFits(w, h)) return std::nullopt;
    desktop::CursorShape c;
    c.W = w;
    c.H = h;
    c.HotX = hx;
    c.HotY = hy;
    c.Scale = 1;  // points are pixels on X11
    c.BGRA.assign(reinterpret_cast<const char*>(cursorBuf_.data()), static_cast<size_t>(w) * h * 4);
    return c;
  }
  uint32_t DisplayID(int64_t display) override { return e_->displayIDAt(static_cast<int>(display)); }
  void OnEnded(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    onEnd_ = std::move(fn);
  }
  // Called with the audio lock held: the peer's sink only queues to its track.
  void SetAudioSink(rtc::Sink sink) override { audio_.SetSink(std::move(sink)); }

 private:
  static void onFrame(void* ctx, const uint8_t* data, size_t len, int64_t durNs, bool key) {
    auto* self = static_cast<nativeCapturer*>(ctx);
    FrameSink sink;
    {
      std::lock_guard lk(self->mu_);
      sink = self->sink_;
    }
    if (!sink || len == 0) return;
    const std::string copy(reinterpret_cast<const char*>(data), len);
    sink(Frame{copy, std::chrono::nanoseconds(durNs), key});
  }
  static void onEnded(void* ctx) {
    auto* self = static_cast<nativeCapturer*>(ctx);
    std::function<void()> fn;
    {
      std::lock_guard lk(self->mu_);
      fn = self->onEnd_;
    }
    if (fn) fn();
  }

  // The module's note on the start just made; "" from a module without one.
  std::string startNote() {
    if (note_ == nullptr) return "";
    char buf[1024];
    note_(buf, sizeof buf);
    return buf;
  }

  const NativeEntry* e_;
  const std::string session_;  // the summary's session field; "" on X11
  const NativeNoteFn note_;
  std::string lastNote_;  // the last successful start's, under the backend's start lock
  std::mutex mu_;  // the sink, the pointer buffer, the end handler
  FrameSink sink_;
  std::vector<uint8_t> cursorBuf_;
  std::function<void()> onEnd_;
  CaptureAudio audio_;
};

// The Wayland form offers what the compositor's session gives: no sound, no change of the
// display mode, no pointer shape of its own and no text focus, so the hello claims none.
class waylandCapturer : public Capturer,
                        public SessionNoter,
                        public DenialExplainer,
                        public CodecProber,
                        public ScreenLister,
                        public ScreenPermissionChecker,
                        public ScreenRecter,
                        public BitrateSetter,
                        public Keyframer,
                        public Sizer,
                        public DisplayIDer,
                        public EndNotifier {
 public:
  waylandCapturer(const NativeEntry* e, const std::string& session)
      : n_(e, session), offerNote_(reinterpret_cast<NativeNoteFn>(NativeSymbol("zvt_desktop_offer_note"))) {}
  // A Wayland session has no DISPLAY to fix: what did not answer is the advice.
  std::string DenialHint() override {
    char buf[1024] = "";
    if (offerNote_ != nullptr) offerNote_(buf, sizeof buf);
    return buf[0] != '\0' ? std::string(buf)
                           : std::string("the desktop's compositor or portal did not grant the screen or input");
  }
  base::Status Start(const CaptureConfig& cfg, FrameSink sink) override {
    CaptureConfig c = cfg;
    c.Audio = false;
    return n_.Start(c, std::move(sink));
  }
  void Stop() override { n_.Stop(); }
  std::string SessionNote() override { return n_.SessionNote(); }
  std::vector<std::string> Codecs() override { return n_.Codecs(); }
  std::vector<ScreenInfo> Screens() override { return n_.Screens(); }
  bool ScreenPermitted() override { return n_.ScreenPermitted(); }
  std::optional<Rect> ScreenRect(int64_t display) override { return n_.ScreenRect(display); }
  void SetBitrate(int64_t bps) override { n_.SetBitrate(bps); }
  void ForceKeyframe() override { n_.ForceKeyframe(); }
  std::pair<int, int> Size() override { return n_.Size(); }
  uint32_t DisplayID(int64_t display) override { return n_.DisplayID(display); }
  void OnEnded(std::function<void()> fn) override { n_.OnEnded(std::move(fn)); }

 private:
  nativeCapturer n_;
  const NativeNoteFn offerNote_;
};

class waylandInjector : public Injector, public RelMover, public DisplayTargeter, public InputChecker {
 public:
  explicit waylandInjector(std::shared_ptr<Injector> n) : n_(std::move(n)) {}
  void MouseMove(double x, double y) override { n_->MouseMove(x, y); }
  void MouseButton(int64_t b, bool down) override { n_->MouseButton(b, down); }
  void Scroll(int64_t dx, int64_t dy) override { n_->Scroll(dx, dy); }
  void Key(const std::string& name, bool down) override { n_->Key(name, down); }
  void Text(const std::string& text) override { n_->Text(text); }
  void Close() override { n_->Close(); }
  void MouseMoveRel(double dx, double dy) override { dynamic_cast<RelMover&>(*n_).MouseMoveRel(dx, dy); }
  void SetTargetRect(const Rect& r) override { dynamic_cast<DisplayTargeter&>(*n_).SetTargetRect(r); }
  bool InputTrusted() override { return dynamic_cast<InputChecker&>(*n_).InputTrusted(); }

 private:
  std::shared_ptr<Injector> n_;
};

}  // namespace

std::shared_ptr<Capturer> NewNativeCapturer(const NativeEntry* e, const std::string& session) {
  return std::make_shared<nativeCapturer>(e, session);
}

std::shared_ptr<Capturer> NewWaylandCapturer(const NativeEntry* e, const std::string& session) {
  return std::make_shared<waylandCapturer>(e, session);
}

std::shared_ptr<Injector> NewWaylandInjector(const NativeEntry* e, const NativeInput* in) {
  return std::make_shared<waylandInjector>(NewNativeInjector(e, in));
}

}  // namespace zvt::desktop
