// Fake desktop components that offer every optional capability and record what the backend
// asked of them. Tests set their answers through the public fields, under mu.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/desktop/components.hpp"

namespace zvt::desktop::test {

// A capturer whose sink is live only between a successful Start and the next Stop or end(). Start
// stores the sink, Emit pushes a test's frame through it, and the other methods return a preset
// answer, record the request, or both.
class FakeCapturer : public Capturer,
                     public CodecProber,
                     public ScreenLister,
                     public AudioSinkSetter,
                     public ScreenPrompter,
                     public ScreenPermissionChecker,
                     public Resolutioner,
                     public ScreenRecter,
                     public BitrateSetter,
                     public Keyframer,
                     public Sizer,
                     public CursorProvider,
                     public DisplayIDer,
                     public EndNotifier {
 public:
  base::Status Start(const CaptureConfig& cfg, FrameSink sink) override {
    std::lock_guard lk(mu);
    // Recorded before the failure check, so starts also holds the attempts that failed.
    starts.push_back(cfg);
    // With failStarts at 2, the first two calls fail with startError and the third succeeds. A
    // failed call leaves sink and running as they were.
    if (failStarts > 0) {
      --failStarts;
      return base::Fail(startError);
    }
    this->sink = std::move(sink);
    running = true;
    return base::Ok();
  }
  void Stop() override {
    std::lock_guard lk(mu);
    ++stops;
    running = false;
    // Dropping the sink makes later Emit calls return false. A frame that Emit is already handing
    // over on another thread may still arrive, because Emit works on its own copy.
    sink = nullptr;
  }
  std::vector<std::string> Codecs() override {
    std::lock_guard lk(mu);
    return codecs;
  }
  std::vector<ScreenInfo> Screens() override {
    std::lock_guard lk(mu);
    return screens;
  }
  void SetAudioSink(rtc::Sink s) override {
    std::lock_guard lk(mu);
    // Keeps only whether a sink was given: setting one and then clearing it records true, false.
    audioSinks.push_back(static_cast<bool>(s));
  }
  bool PromptScreen() override {
    std::lock_guard lk(mu);
    ++screenPrompts;
    // The answer is false even while screenPermitted is true; the two are independent.
    return false;
  }
  bool ScreenPermitted() override {
    std::lock_guard lk(mu);
    return screenPermitted;
  }
  std::optional<std::pair<int, int>> MatchAspect(int64_t display, double aspect) override {
    std::lock_guard lk(mu);
    // The request is only noted. size and screens do not change to matchResult; a test that needs
    // that sets them itself.
    matched.emplace_back(display, aspect);
    return matchResult;
  }
  void RestoreResolution() override {
    std::lock_guard lk(mu);
    ++restores;
  }
  std::optional<Rect> ScreenRect(int64_t) override {
    std::lock_guard lk(mu);
    return rect;
  }
  void SetBitrate(int64_t bps) override {
    std::lock_guard lk(mu);
    bitrates.push_back(bps);
  }
  void ForceKeyframe() override {
    std::lock_guard lk(mu);
    ++keyframes;
  }
  std::pair<int, int> Size() override {
    std::lock_guard lk(mu);
    // 0 x 0 until a start succeeds, and again after Stop or end().
    return running ? size : std::pair<int, int>{0, 0};
  }
  std::optional<std::pair<double, double>> CursorPos() override {
    std::lock_guard lk(mu);
    return cursorPos;
  }
  std::optional<desktop::CursorShape> CursorShape() override {
    std::lock_guard lk(mu);
    ++shapeReads;
    return shape;
  }
  // Display 0 gives 1, so the two numberings cannot be mixed up unnoticed. It reads no field and
  // needs no lock.
  uint32_t DisplayID(int64_t display) override { return static_cast<uint32_t>(display) + 1; }
  void OnEnded(std::function<void()> fn) override {
    std::lock_guard lk(mu);
    // One callback is kept; a later call replaces it, and Stop leaves it in place.
    onEnded = std::move(fn);
  }
  // The capture stops by itself, as when its display goes away.
  void end() {
    // The callback is copied under mu and called after mu is released. It may call Stop or Start,
    // which lock mu again, and std::mutex is not recursive. stops is not raised here, so a test
    // can tell this ending from a requested one.
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      running = false;
      sink = nullptr;
      fn = onEnded;
    }
    if (fn) fn();
  }

  // Hands one frame to the running capture's sink, as the encoder's thread would.
  bool Emit(std::string_view data) {
    // Copied out for the same reason as in end(): the sink may call back into this object. The
    // result is false when there was no sink to take the frame.
    FrameSink s;
    {
      std::lock_guard lk(mu);
      s = sink;
    }
    if (!s) return false;
    s(Frame{data, std::chrono::milliseconds(33), false});
    return true;
  }

  // Guards the fields below. The methods take it themselves, so a test must release it before
  // calling one from the same thread.
  std::mutex mu;
  // Answers.
  std::function<void()> onEnded;
  std::vector<std::string> codecs{"h264", "h265"};
  std::vector<ScreenInfo> screens{{0, 1920, 1080, true}};
  bool screenPermitted = true;
  int failStarts = 0;
  base::Error startError = StartError{"capture", 7}.error();
  std::optional<std::pair<int, int>> matchResult = std::pair<int, int>{1600, 1000};
  std::optional<Rect> rect = Rect{0, 0, 1920, 1080};
  std::pair<int, int> size{1920, 1080};
  std::optional<std::pair<double, double>> cursorPos;
  std::optional<desktop::CursorShape> shape;
  // What was asked.
  std::vector<CaptureConfig> starts;
  std::vector<int64_t> bitrates;
  std::vector<bool> audioSinks;
  std::vector<std::pair<int64_t, double>> matched;
  int stops = 0, restores = 0, keyframes = 0, screenPrompts = 0, shapeReads = 0;
  bool running = false;
  FrameSink sink;
};

// Turns each call into a line of text in events, so a test can compare the whole input sequence in
// order. Buttons and keys are also tracked in held until they are released or Close is called.
class FakeInjector : public Injector,
                     public InputChecker,
                     public InputPrompter,
                     public DisplayTargeter,
                     public RelMover,
                     public TextFocusChecker {
 public:
  void MouseMove(double x, double y) override { note(fmt::format("move {} {}", x, y)); }
  void MouseButton(int64_t b, bool down) override {
    // MouseButton(0, true) logs "button 0 down" and adds "button 0" to held. note and hold each
    // take mu, so it must not be held here.
    note(fmt::format("button {} {}", b, down ? "down" : "up"));
    hold(fmt::format("button {}", b), down);
  }
  void Scroll(int64_t dx, int64_t dy) override { note(fmt::format("scroll {} {}", dx, dy)); }
  void Key(const std::string& name, bool down) override {
    // A name that KeyCode does not know leaves no trace in events or held.
    if (!KeyCode(name)) return;
    note(fmt::format("key {} {}", name, down ? "down" : "up"));
    hold("key " + name, down);
  }
  void Text(const std::string& t) override { note("text " + t); }
  // As the real injectors: what is still down is let go, one event each.
  void Close() override {
    std::lock_guard lk(mu);
    // held is a sorted set, so the releases come in text order, not in the order of pressing: "let
    // go button 0" comes before "let go key KeyA". A second Close adds nothing.
    for (const auto& h : held) events.push_back("let go " + h);
    held.clear();
  }
  void MouseMoveRel(double dx, double dy) override { note(fmt::format("rel {} {}", dx, dy)); }
  bool InputTrusted() override {
    std::lock_guard lk(mu);
    return trusted;
  }
  bool PromptInput() override {
    std::lock_guard lk(mu);
    ++prompts;
    // Prompting does not grant anything; the answer stays whatever the test put in trusted.
    return trusted;
  }
  void SetTargetRect(const Rect& r) override {
    std::lock_guard lk(mu);
    targets.push_back(r);
  }
  bool TextInputFocused() override {
    std::lock_guard lk(mu);
    return focused;
  }

  // Returns a copy made under mu, so a test can look at it while the backend goes on adding
  // events.
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }

  std::mutex mu;
  bool trusted = true, focused = false;
  std::vector<std::string> events;
  std::set<std::string> held;  // "key KeyA", "button 0"
  std::vector<Rect> targets;
  int prompts = 0;

 private:
  void note(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  // A repeated press is held once, and a release without a press is ignored here, though note has
  // logged both.
  void hold(const std::string& what, bool down) {
    std::lock_guard lk(mu);
    if (down) held.insert(what);
    else held.erase(what);
  }
};

// The change number rises on every write, from the backend or from Copy, even if the text is the
// same. Only WriteText adds to writes, which is how a test tells the two apart.
class FakeClipboard : public Clipboard {
 public:
  int64_t ChangeID() override {
    std::lock_guard lk(mu);
    return change;
  }
  std::optional<std::string> ReadText() override {
    std::lock_guard lk(mu);
    return text;
  }
  base::Status WriteText(const std::string& t) override {
    std::lock_guard lk(mu);
    writes.push_back(t);
    text = t;
    ++change;
    return base::Ok();
  }
  // Someone at the computer copies t.
  void Copy(const std::string& t) {
    std::lock_guard lk(mu);
    text = t;
    ++change;
  }

  std::mutex mu;
  int64_t change = 1;
  // Nothing means the clipboard has no text, which is distinct from an empty string.
  std::optional<std::string> text;
  std::vector<std::string> writes;
};

// Each attempt is counted and then fails, so locks shows that the request came through although no
// call succeeds.
class FakeLocker : public Locker {
 public:
  base::Status Lock() override {
    std::lock_guard lk(mu);
    ++locks;
    return base::Failf("lock: refused");  // its error is never shown to the client
  }
  std::mutex mu;
  int locks = 0;
};

// Records each kind of call in its own list or counter, so the order between, say, a stroke and a
// clear is not kept. Clear raises clears but leaves strokes filled.
class FakeAnnotator : public Annotator, public PrivacyScreener {
 public:
  base::Status Stroke(int64_t display, const desktop::Stroke& s) override {
    std::lock_guard lk(mu);
    strokes.emplace_back(display, s);
    return base::Ok();
  }
  base::Status Clear() override {
    std::lock_guard lk(mu);
    ++clears;
    return base::Ok();
  }
  void Close() override {
    std::lock_guard lk(mu);
    ++closes;
  }
  base::Status Privacy(int64_t display, bool on, const PrivacyOptions& opt) override {
    std::lock_guard lk(mu);
    privacy.push_back({display, on, opt});
    return base::Ok();
  }

  struct privacyCall {
    int64_t display;
    bool on;
    PrivacyOptions opt;
  };
  std::mutex mu;
  std::vector<std::pair<int64_t, desktop::Stroke>> strokes;
  std::vector<privacyCall> privacy;
  int clears = 0, closes = 0;
};

}  // namespace zvt::desktop::test
