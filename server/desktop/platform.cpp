// This platform's components. On an X11 session the capturer is the desktop module's; on a
// headless or Wayland session, or when the module does not load, a capturer that cannot
// start and offers nothing else. The injector still reports it may not post events.
#include "server/desktop/platform.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "server/desktop/backend.hpp"
#include "server/desktop/injector.hpp"
#include "server/desktop/locker.hpp"
#include "server/desktop/overlay.hpp"

namespace zvt::desktop {

namespace {

// Chooses the desktop components for the session found in the environment. PlatformComponents()
// begins with placeholders that cannot capture or post input, then swaps in real ones as the
// native module loads and reports an input entry. NativeSymbol() and LoadedNativeInput() answer
// for the module loaded last, so they are asked only after LoadNative() succeeds. The state folder
// is handed to the module during that same pass, so it has to be set beforehand.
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

// An unset variable and an empty one both come back as "", so callers need only one test.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

std::string SessionKind() {
  // An X server beside a Wayland compositor (Xwayland) shows only its own clients.
  if (!env("WAYLAND_DISPLAY").empty() || env("XDG_SESSION_TYPE") == "wayland") return "wayland";
  // Reached only when nothing points to Wayland: with WAYLAND_DISPLAY=wayland-0 and DISPLAY=:0
  // both set, the answer is already "wayland".
  if (!env("DISPLAY").empty()) return "x11";
  return "";
}

namespace {

bool x11Session() { return SessionKind() == "x11"; }

// Allocated on first use and never destroyed, so it does not depend on the order of static
// construction or destruction.
std::string& stateDir() {
  static auto* d = new std::string();
  return *d;
}
}  // namespace

void SetDesktopStateDir(const std::string& dir) { stateDir() = dir; }

Components PlatformComponents() {
  const std::string kind = SessionKind();
  std::optional<std::string> names;
  if (kind == "wayland") names = busNames();
  std::shared_ptr<Capturer> cap = std::make_shared<noCapture>(kind == "wayland" ? WaylandNote(names) : "");
  std::shared_ptr<Injector> inj = std::make_shared<noInput>();
  std::shared_ptr<Clipboard> clip;
  std::shared_ptr<Locker> lock;
  const bool compositor = kind == "wayland" && WaylandCompositorOffered(names);
  // The portal is second choice: at most one of the two flags is true, and neither is outside a
  // Wayland session.
  const bool portal = kind == "wayland" && !compositor && WaylandPortalOffered(names);
  if (compositor || portal) {
    if (auto e = LoadNative(kNativeWaylandFile)) {
      using StateDirFn = void (*)(const char*);
      // An optional entry point: a module without it is used all the same.
      if (auto* f = reinterpret_cast<StateDirFn>(NativeSymbol("zvt_desktop_state_dir"))) f(stateDir().c_str());
      if (portal) {
        // The first call starts the portal where the bus can.
        const PortalAnswer sc = portalVersion("org.freedesktop.portal.ScreenCast");
        base::log_line(PortalVersionNote(sc, sc.version ? portalVersion("org.freedesktop.portal.RemoteDesktop")
                                                        : PortalAnswer{}));
      }
      cap = NewWaylandCapturer(*e, portal ? "session=wayland via=portal" : "session=wayland");
      // Without an input entry the capturer is still used, while inj stays the placeholder and
      // clip stays null.
      if (const NativeInput* in = LoadedNativeInput()) {
        inj = NewWaylandInjector(*e, in);
        clip = NewNativeClipboard(in);
      }
    } else {
      base::logf("desktop: the Wayland desktop module did not load: {}", e.error().message());
    }
    // Set whether or not the module loaded, since locking does not go through it.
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
  // The annotator is built last, so it gets the capturer finally chosen and not the placeholder it
  // may have replaced.
  return {cap, inj, clip, lock, PlatformAnnotator(cap)};
}

std::shared_ptr<Backend> NewDesktopBackend() { return std::make_shared<Backend>(PlatformComponents()); }

}  // namespace zvt::desktop
