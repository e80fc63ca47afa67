// The components the backend acts through: the capturer, the injector, the clipboard, the
// screen locker and the annotator. Each has a small required interface; everything else is an
// optional capability, a separate interface the backend tests for (dynamic_cast) at the moment
// of use, so a platform with simpler components loses a feature, not the whole backend.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "server/desktop/messages.hpp"
#include "server/rtc/desktop.hpp"

namespace zvt::desktop {

using FrameSink = std::function<void(const Frame&)>;

class Capturer {
 public:
  virtual ~Capturer() = default;
  // Starts the one capture; frames go to sink from the encoder's own thread until Stop.
  virtual base::Status Start(const CaptureConfig& cfg, FrameSink sink) = 0;
  virtual void Stop() = 0;
};

// Optional capabilities of a capturer.
class CodecProber {
 public:
  virtual ~CodecProber() = default;
  virtual std::vector<std::string> Codecs() = 0;
};
class ScreenLister {
 public:
  virtual ~ScreenLister() = default;
  virtual std::vector<ScreenInfo> Screens() = 0;
};
class AudioSinkSetter {
 public:
  virtual ~AudioSinkSetter() = default;
  // An empty sink stops the audio and frees its encoder.
  virtual void SetAudioSink(rtc::Sink sink) = 0;
};
class ScreenPrompter {
 public:
  virtual ~ScreenPrompter() = default;
  // May wait for a system dialog; true when the permission is granted.
  virtual bool PromptScreen() = 0;
};
class ScreenPermissionChecker {
 public:
  virtual ~ScreenPermissionChecker() = default;
  virtual bool ScreenPermitted() = 0;
};
// What the start-up line tells a user whose screen or input is denied, where the X11 advice
// (start inside the graphical session) would not fit.
class DenialExplainer {
 public:
  virtual ~DenialExplainer() = default;
  virtual std::string DenialHint() = 0;
};
class Resolutioner {
 public:
  virtual ~Resolutioner() = default;
  // The new size in pixels, or nothing when no display mode matches the aspect.
  virtual std::optional<std::pair<int, int>> MatchAspect(int64_t display, double aspect) = 0;
  // Puts back the mode in use before the first match.
  virtual void RestoreResolution() = 0;
};
class ScreenRecter {
 public:
  virtual ~ScreenRecter() = default;
  // The display's bounds in global points.
  virtual std::optional<Rect> ScreenRect(int64_t display) = 0;
};
class BitrateSetter {
 public:
  virtual ~BitrateSetter() = default;
  virtual void SetBitrate(int64_t bps) = 0;
};
class Keyframer {
 public:
  virtual ~Keyframer() = default;
  virtual void ForceKeyframe() = 0;
};
class Sizer {
 public:
  virtual ~Sizer() = default;
  // The configured capture size in pixels; 0, 0 when no capture runs.
  virtual std::pair<int, int> Size() = 0;
};
class CursorProvider {
 public:
  virtual ~CursorProvider() = default;
  // The pointer in global points.
  virtual std::optional<std::pair<double, double>> CursorPos() = 0;
  virtual std::optional<desktop::CursorShape> CursorShape() = 0;
};
// A capture that can end by itself (its display went away) tells the backend once.
class EndNotifier {
 public:
  virtual ~EndNotifier() = default;
  // fn runs on the capture's own thread, so it must not wait for the backend.
  virtual void OnEnded(std::function<void()> fn) = 0;
};
// The session at start-up: a capturer that cannot start says why (the session's kind and what
// it lacks), one that can names a session other than X11 ahead of its codecs; empty when
// there is nothing to say.
class SessionNoter {
 public:
  virtual ~SessionNoter() = default;
  virtual std::string SessionNote() = 0;
};
class DisplayIDer {
 public:
  virtual ~DisplayIDer() = default;
  virtual uint32_t DisplayID(int64_t display) = 0;
};

class Injector {
 public:
  virtual ~Injector() = default;
  // x, y are fractions of the target screen (not clamped).
  virtual void MouseMove(double x, double y) = 0;
  // 0 left, 1 right, 2 middle; any other value acts as left.
  virtual void MouseButton(int64_t button, bool down) = 0;
  virtual void Scroll(int64_t dx, int64_t dy) = 0;
  // A KeyboardEvent.code name; names outside the key table do nothing.
  virtual void Key(const std::string& name, bool down) = 0;
  virtual void Text(const std::string& text) = 0;
  virtual void Close() = 0;
};

// Optional capabilities of an injector.
class InputChecker {
 public:
  virtual ~InputChecker() = default;
  // Whether injected events take effect.
  virtual bool InputTrusted() = 0;
};
class InputPrompter {
 public:
  virtual ~InputPrompter() = default;
  virtual bool PromptInput() = 0;
};
class DisplayTargeter {
 public:
  virtual ~DisplayTargeter() = default;
  // The rectangle pointer fractions refer to.
  virtual void SetTargetRect(const Rect& r) = 0;
};
class RelMover {
 public:
  virtual ~RelMover() = default;
  virtual void MouseMoveRel(double dx, double dy) = 0;
};
class TextFocusChecker {
 public:
  virtual ~TextFocusChecker() = default;
  virtual bool TextInputFocused() = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Changes whenever the clipboard's content does.
  virtual int64_t ChangeID() = 0;
  // Nothing when the clipboard holds no text.
  virtual std::optional<std::string> ReadText() = 0;
  virtual base::Status WriteText(const std::string& text) = 0;
};

class Locker {
 public:
  virtual ~Locker() = default;
  virtual base::Status Lock() = 0;
};

class Annotator {
 public:
  virtual ~Annotator() = default;
  virtual base::Status Stroke(int64_t display, const desktop::Stroke& s) = 0;
  virtual base::Status Clear() = 0;
  // Ends the overlay.
  virtual void Close() = 0;
};

// Optional capability of an annotator.
class PrivacyScreener {
 public:
  virtual ~PrivacyScreener() = default;
  virtual base::Status Privacy(int64_t display, bool on, const PrivacyOptions& opt) = 0;
};

// The components a backend is built with; any but the capturer and injector may be absent.
struct Components {
  std::shared_ptr<Capturer> cap;
  std::shared_ptr<Injector> inj;
  std::shared_ptr<Clipboard> clip;
  std::shared_ptr<Locker> lock;
  std::shared_ptr<Annotator> annot;
};

}  // namespace zvt::desktop
