// The server's one remote-desktop object. It lends the screen capture to one WebRTC peer at a
// time, keeps frame rate and bit rate within what the link carries, and serves the client's
// "input" channel: hello, statistics, clipboard, pointer and the client's requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.hpp"
#include "server/desktop/components.hpp"
#include "server/desktop/messages.hpp"
#include "server/rtc/desktop.hpp"

namespace zvt::desktop {

// Periods and limits; tests shorten them and bring their own clock.
struct Tuning {
  std::chrono::milliseconds statsEvery{1000};
  std::chrono::milliseconds clipEvery{500};
  std::chrono::milliseconds cursorEvery{16};
  std::chrono::milliseconds permissionsEvery{1000};
  std::chrono::milliseconds focusEvery{300};
  // A bandwidth estimate this recent overrules loss reports.
  std::chrono::milliseconds estimateHold{5000};
  int statsLogEvery = 5;  // ticks between stats log lines
  // Messages an input channel may have waiting; past this it is closed.
  size_t inputQueueMax = 1024;
  // Empty: the steady clock; the network advisory of the start-up summary.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<std::string()> advisory;
};

inline constexpr int64_t kStartBitrateCap = 2'500'000;
inline constexpr int64_t kMinBitrate = 1'500'000;
inline constexpr int64_t kRelayBitrateCeiling = 3'000'000;
inline constexpr int64_t kLinkBitrateCeiling = 8'000'000;
inline constexpr int64_t kMaxLinkFPS = 30;
inline constexpr char kUpdateBlockerText[] = "remote desktop is streaming";
inline constexpr char kHelloOS[] = "linux";

// Ends a set of loops; closing it wakes every waiter.
class StopSignal {
 public:
  void close();
  bool closed();
  // Waits up to d; true when the signal closed.
  bool wait(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class Backend : public rtc::Desktop {
 public:
  explicit Backend(Components c, Tuning t = {});
  ~Backend() override;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  std::vector<std::string> Codecs() override;
  void ForceKeyframe() override;
  void HandleInput(const std::shared_ptr<rtc::InputChannel>& ch, std::string_view msg) override;
  void OnBandwidth(int64_t bps) override;
  void OnInputOpen(std::shared_ptr<rtc::InputChannel> ch) override;
  void OnInputClose(std::shared_ptr<rtc::InputChannel> ch) override;
  void OnLoss(double fraction) override;
  void OnPath(const std::string& path) override;
  void Prepare(const std::string& codec, bool audio) override;
  bool ReleaseIfOwner(const std::string& peer) override;
  void StartAudio(rtc::Sink sink) override;
  base::Result<rtc::StopFn> StartCapture(const std::string& peer, rtc::Sink video) override;

  bool Streaming();
  // The start-up line: codecs and permissions; empty without capture on this platform.
  std::string PermissionSummary();
  // The two permissions as the status record reports them: "granted", "missing", or "n/a"
  // where the component has nothing to check; nothing without capture on this platform.
  struct PermissionReading {
    std::string screenRecording, accessibility;
  };
  std::optional<PermissionReading> ReadPermissions();

  // What tests read back.
  CaptureConfig Config();
  int64_t CurrentBitrate();
  std::string Owner();
  // No input channel has messages waiting or being handled.
  bool InputIdle();

 private:
  struct queued {
    std::shared_ptr<rtc::InputChannel> ch;
    std::string msg;
    bool open = false, move = false, close = false;
  };
  struct channelQueue {
    std::weak_ptr<rtc::InputChannel> ch;
    std::deque<queued> items;
    bool running = false, closed = false, warned = false;
  };

  // Capture ownership and stream control.
  void stopIfOwner(const std::string& peer);
  base::Status startLocked(rtc::Sink sink) REQUIRES(mu_);
  void stopLocked() REQUIRES(mu_);
  bool clampForPathLocked() REQUIRES(mu_);
  // Restarts a running capture with the current settings; the error frame to send on failure.
  std::string restartLocked() REQUIRES(mu_);
  void targetInputLocked() REQUIRES(mu_);
  void reconfigure(const ConfigValues& v);
  void captureEnded();
  int64_t ceilingLocked() REQUIRES(mu_);
  std::chrono::steady_clock::time_point now();

  // The input channel.
  void enqueue(const std::shared_ptr<rtc::InputChannel>& ch, queued item);
  void drain(std::shared_ptr<channelQueue> q);
  void handleOpen(const std::shared_ptr<rtc::InputChannel>& ch);
  void handleClose(const std::shared_ptr<rtc::InputChannel>& ch);
  void handleMessage(const std::shared_ptr<rtc::InputChannel>& ch, channelQueue& q, std::string_view msg);
  std::string encodeHello();
  bool inputTrusted();
  void sendReply(const std::string& text);
  // false when a loop could not get a thread
  bool startLoops(const std::shared_ptr<StopSignal>& stop, const rtc::SendFn& send, bool trusted);
  void statsLoop(std::shared_ptr<StopSignal> stop, rtc::SendFn send);
  void clipLoop(std::shared_ptr<StopSignal> stop, rtc::SendFn send);
  void cursorLoop(std::shared_ptr<StopSignal> stop, rtc::SendFn send);
  void watchPermissions(std::shared_ptr<StopSignal> stop, rtc::SendFn send, bool trusted);
  void watchTextFocus(std::shared_ptr<StopSignal> stop, rtc::SendFn send);

  // Runs fn on a thread of its own; the destructor waits for every such task.
  // false (fn dropped) when no thread can be started for it
  bool spawn(std::function<void()> fn);

  const Components c_;
  const Tuning t_;

  base::Mutex mu_;
  rtc::Sink write_ GUARDED_BY(mu_);
  rtc::SendFn send_ GUARDED_BY(mu_);
  uint64_t acceptedChannel_ GUARDED_BY(mu_) = 0;
  std::string acceptedPeer_ GUARDED_BY(mu_);
  CaptureConfig cfg_ GUARDED_BY(mu_) = kDefaultCaptureConfig;
  int64_t cur_ GUARDED_BY(mu_) = 0;
  int clean_ GUARDED_BY(mu_) = 0;
  double loss_ GUARDED_BY(mu_) = 0;
  std::string path_ GUARDED_BY(mu_);
  std::string ownerID_ GUARDED_BY(mu_);
  std::shared_ptr<StopSignal> pushStop_ GUARDED_BY(mu_);
  std::string lastSetClip_ GUARDED_BY(mu_);
  std::string lastErr_ GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> bweAt_ GUARDED_BY(mu_);
  Rect screenRect_ GUARDED_BY(mu_);
  bool hasScreenRect_ GUARDED_BY(mu_) = false;
  bool promptedInput_ GUARDED_BY(mu_) = false;
  bool promptedScreen_ GUARDED_BY(mu_) = false;
  bool privacyOn_ GUARDED_BY(mu_) = false;
  PrivacyOptions privacyOpt_ GUARDED_BY(mu_);

  std::atomic<int64_t> frames_{0}, bytes_{0};

  // Input channels' queues, under a lock of their own: the peer's thread only queues.
  std::mutex qmu_;
  std::unordered_map<uint64_t, std::shared_ptr<channelQueue>> queues_;
  bool closing_ = false;  // guarded by qmu_

  std::mutex tmu_;
  std::condition_variable tcv_;
  int tasks_ = 0;  // guarded by tmu_
};

// The backend with this platform's components.
std::shared_ptr<Backend> NewDesktopBackend();
// This platform's components: on an X11 session the desktop module's capturer, else one that
// cannot start; an injector without the right to post events.
Components PlatformComponents();

}  // namespace zvt::desktop
