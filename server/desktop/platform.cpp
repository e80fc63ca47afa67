// This platform's components. On an X11 session the capturer is the desktop module's; on a
// headless or Wayland session, or when the module does not load, a capturer that cannot
// start and offers nothing else. The injector still reports it may not post events.
#include "server/desktop/platform.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <optional>
#include <chrono>

#include "base/context.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/desktop/audio.hpp"
#include "server/desktop/backend.hpp"
#include "server/desktop/overlay.hpp"
#include "server/desktop/injector.hpp"
#include "server/desktop/locker.hpp"
#include "server/rtc/module.hpp"

namespace zvt::desktop {

namespace {

class noCapture : public Capturer, public SessionNoter {
 public:
  explicit noCapture(std::string note = "") : note_(std::move(note)) {}
  base::Status Start(const CaptureConfig&, FrameSink) override { return base::Fail(UnsupportedError()); }
  void Stop() override {}
  std::string SessionNote() override { return note_; }

 private:
  std::string note_;
};

class noInput : public Injector, public InputChecker {
 public:
  void MouseMove(double, double) override {}
  void MouseButton(int64_t, bool) override {}
  void Scroll(int64_t, int64_t) override {}
  void Key(const std::string&, bool) override {}
  void Text(const std::string&) override {}
  void Close() override {}
  bool InputTrusted() override { return false; }
};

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

base::Result<const NativeEntry*> checked(void* sym) {
  using EntryFn = const NativeEntry* (*)();
  const NativeEntry* e = reinterpret_cast<EntryFn>(sym)();
  if (!rtc::EntryMatches(e, kNativeAbi))
    return base::Failf("the desktop module was built from other sources than this program");
  return e;
}

// The module last loaded, for its further entry points.
void* g_module = nullptr;
// The input entry of the module last loaded.
void*& inputSym() {
  static void* sym = nullptr;
  return sym;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

std::string SessionKind() {
  // An X server beside a Wayland compositor (Xwayland) shows only its own clients.
  if (!env("WAYLAND_DISPLAY").empty() || env("XDG_SESSION_TYPE") == "wayland") return "wayland";
  if (!env("DISPLAY").empty()) return "x11";
  return "";
}

namespace {

bool x11Session() { return SessionKind() == "x11"; }

// The bus names the session bus has or can start, through gdbus; nothing when it cannot be asked.
std::optional<std::string> busNames() {
  std::string all;
  for (const char* method : {"org.freedesktop.DBus.ListNames", "org.freedesktop.DBus.ListActivatableNames"}) {
    base::ProcessSpec call;
    call.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                 "--method", method};
    call.in = base::Stdio::Null;
    auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(5));
    auto out = base::run_process(ctx, call);
    cancel();
    if (!out || !out->status.ok()) return std::nullopt;
    all += out->out;
  }
  return all;
}

// The portal's version of an interface as gdbus prints it, or what gdbus said instead.
PortalAnswer portalVersion(const char* iface) {
  base::ProcessSpec call;
  call.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
               "/org/freedesktop/portal/desktop", "--method", "org.freedesktop.DBus.Properties.Get", iface, "version"};
  call.in = base::Stdio::Null;
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(10));
  auto out = base::run_process(ctx, call);
  const bool late = ctx.done();
  cancel();
  if (out && out->status.ok()) return {out->out, ""};
  if (late) return {std::nullopt, "no answer within 10 s"};
  if (!out) return {std::nullopt, out.error().message()};
  std::string said(base::trim_space(out->err));
  return {std::nullopt, said.empty() ? "gdbus failed" : said.substr(0, said.find('\n'))};
}

}  // namespace

bool WaylandCompositorOffered(const std::optional<std::string>& names) {
  auto has = [&](std::string_view n) { return names && names->find("'" + std::string(n) + "'") != std::string::npos; };
  return has("org.gnome.Mutter.ScreenCast") && has("org.gnome.Mutter.RemoteDesktop");
}

std::string WaylandNote(const std::optional<std::string>& names) {
  std::string note = "session=wayland — ";
  if (!names) return note + "the session bus could not be asked which screen-cast interfaces it offers";
  auto has = [&](std::string_view n) { return names->find("'" + std::string(n) + "'") != std::string::npos; };
  if (has("org.gnome.Mutter.ScreenCast") && has("org.gnome.Mutter.RemoteDesktop"))
    return note + "the desktop offers org.gnome.Mutter.ScreenCast and org.gnome.Mutter.RemoteDesktop, "
                  "but the Wayland desktop module did not load";
  if (has("org.freedesktop.portal.Desktop"))
    return note + "the desktop offers org.freedesktop.portal.ScreenCast, but the Wayland desktop module did not load";
  return note + "the session bus has neither org.gnome.Mutter.ScreenCast with org.gnome.Mutter.RemoteDesktop "
                "nor org.freedesktop.portal.ScreenCast";
}

namespace {

}  // namespace

std::shared_ptr<Capturer> NewNativeCapturer(const NativeEntry* e, const std::string& session) {
  return std::make_shared<nativeCapturer>(e, session);
}

std::shared_ptr<Capturer> NewWaylandCapturer(const NativeEntry* e, const std::string& session) {
  return std::make_shared<waylandCapturer>(e, session);
}

bool WaylandPortalOffered(const std::optional<std::string>& names) {
  return names && names->find("'org.freedesktop.portal.Desktop'") != std::string::npos;
}

namespace {
// gdbus's words for a portal that answered that it lacks the interface.
bool lacksInterface(const std::string& said) {
  return said.find("org.freedesktop.DBus.Error.InvalidArgs") != std::string::npos ||
         said.find("org.freedesktop.DBus.Error.UnknownInterface") != std::string::npos ||
         said.find("org.freedesktop.DBus.Error.UnknownProperty") != std::string::npos;
}
}  // namespace

std::string PortalVersionNote(const PortalAnswer& screenCast, const PortalAnswer& remote) {
  if (!screenCast.version) {
    if (lacksInterface(screenCast.error))
      return "desktop: the desktop portal has no org.freedesktop.portal.ScreenCast (its desktop backend is missing "
             "or did not start, as without a compositor): the screen cannot be shown";
    return "desktop: the desktop portal did not answer (" + screenCast.error + "): the screen cannot be shown until it does";
  }
  return PortalVersionNote(remote);
}

std::string PortalVersionNote(const PortalAnswer& remote) {
  const auto& version = remote.version;
  if (!version && !remote.error.empty() && !lacksInterface(remote.error))
    return "desktop: the desktop portal did not say whether it has org.freedesktop.portal.RemoteDesktop (" +
           remote.error + "): the screen may be shown without input";
  if (!version)
    return "desktop: the desktop portal has no org.freedesktop.portal.RemoteDesktop: the screen is shown, "
           "no input is taken, and the user's answer to the share dialog is kept";
  unsigned v = 0;
  if (auto at = version->find("uint32 "); at != std::string::npos) v = std::strtoul(version->c_str() + at + 7, nullptr, 10);
  if (v >= 2) return "desktop: the desktop portal's org.freedesktop.portal.RemoteDesktop is version " + std::to_string(v) +
                     ": the user's answer to the share dialog is kept";
  return "desktop: the desktop portal's org.freedesktop.portal.RemoteDesktop is version " + std::to_string(v) +
         ", which cannot keep the user's answer: the share dialog is shown at every start of a capture";
}

namespace {
std::string& stateDir() {
  static auto* d = new std::string();
  return *d;
}
}  // namespace

void SetDesktopStateDir(const std::string& dir) { stateDir() = dir; }

std::shared_ptr<Injector> NewWaylandInjector(const NativeEntry* e, const NativeInput* in) {
  return std::make_shared<waylandInjector>(NewNativeInjector(e, in));
}

namespace {

base::Result<const NativeEntry*> loadFrom(int fd) {
  auto opened = rtc::OpenLibrary(fd);
  if (!opened) {
    ::close(fd);
    return base::Fail(opened.error());
  }
  void* h = *opened;
  void* sym = ::dlsym(h, kNativeEntry);
  if (sym == nullptr) return base::Failf("no {} in the desktop module", kNativeEntry);
  g_module = h;
  inputSym() = ::dlsym(h, kNativeInputEntry);
  return checked(sym);
}

}  // namespace

base::Result<const NativeEntry*> LoadNativeIn(const std::string& dir, const char* file) {
  auto fd = rtc::OpenModuleIn(dir, file);
  if (!fd) return base::Fail(fd.error());
  return loadFrom(*fd);
}

void* NativeSymbol(const char* name) { return g_module == nullptr ? nullptr : ::dlsym(g_module, name); }

const NativeInput* LoadedNativeInput() { return NativeInputOf(inputSym()); }

base::Result<const NativeEntry*> LoadNative(const char* file) {
  // As the WebRTC module: beside the program, else where the package puts it.
  auto fd = rtc::OpenProgramModule(file);
  if (!fd) return base::Fail(fd.error());
  return loadFrom(*fd);
}

Components PlatformComponents() {
  const std::string kind = SessionKind();
  std::optional<std::string> names;
  if (kind == "wayland") names = busNames();
  std::shared_ptr<Capturer> cap = std::make_shared<noCapture>(kind == "wayland" ? WaylandNote(names) : "");
  std::shared_ptr<Injector> inj = std::make_shared<noInput>();
  std::shared_ptr<Clipboard> clip;
  std::shared_ptr<Locker> lock;
  const bool compositor = kind == "wayland" && WaylandCompositorOffered(names);
  const bool portal = kind == "wayland" && !compositor && WaylandPortalOffered(names);
  if (compositor || portal) {
    if (auto e = LoadNative(kNativeWaylandFile)) {
      using StateDirFn = void (*)(const char*);
      if (auto* f = reinterpret_cast<StateDirFn>(NativeSymbol("zvt_desktop_state_dir"))) f(stateDir().c_str());
      if (portal) {
        // The first call starts the portal where the bus can.
        const PortalAnswer sc = portalVersion("org.freedesktop.portal.ScreenCast");
        base::log_line(PortalVersionNote(sc, sc.version ? portalVersion("org.freedesktop.portal.RemoteDesktop")
                                                        : PortalAnswer{}));
      }
      cap = NewWaylandCapturer(*e, portal ? "session=wayland via=portal" : "session=wayland");
      if (const NativeInput* in = LoadedNativeInput()) {
        inj = NewWaylandInjector(*e, in);
        clip = NewNativeClipboard(in);
      }
    } else {
      base::logf("desktop: the Wayland desktop module did not load: {}", e.error().message());
    }
    lock = NewSessionLocker();
  }
  if (x11Session()) {
    if (auto e = LoadNative()) {
      cap = NewNativeCapturer(*e);
      if (const NativeInput* in = LoadedNativeInput()) {
        inj = NewNativeInjector(*e, in);
        clip = NewNativeClipboard(in);
      }
    } else {
      base::logf("desktop: the desktop module did not load: {}", e.error().message());
    }
    lock = NewSessionLocker();
  }
  return {cap, inj, clip, lock, PlatformAnnotator(cap)};
}

std::shared_ptr<Backend> NewDesktopBackend() { return std::make_shared<Backend>(PlatformComponents()); }

}  // namespace zvt::desktop
