// Capture ownership, restarts and the bit-rate control. The input channel is input.cpp.
#include "server/desktop/backend.hpp"

#include <cmath>
#include <thread>

#include "base/log.hpp"
#include "base/workers.hpp"
#include "server/rtc/netprobe.hpp"
#include "server/rtc/sdputil.hpp"

namespace zvt::desktop {

// closed_ changes under mu_, so a waiter that has just tested it cannot miss the wake-up. Nothing
// sets it back, so closing twice is harmless.
void StopSignal::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool StopSignal::closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

// The predicate tells a close from a timeout or a spurious wake-up; an already closed signal
// returns true without waiting.
bool StopSignal::wait(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [this] { return closed_; });
}

// Optional abilities are separate interfaces found by dynamic_cast. The end callback only spawns a
// task, so the notifying thread neither takes mu_ nor calls Stop on the capturer itself.
Backend::Backend(Components c, Tuning t) : c_(std::move(c)), t_(std::move(t)) {
  if (auto* n = dynamic_cast<EndNotifier*>(c_.cap.get())) n->OnEnded([this] { spawn([this] { captureEnded(); }); });
}

Backend::~Backend() {
  if (auto* n = dynamic_cast<EndNotifier*>(c_.cap.get())) n->OnEnded(nullptr);
  {
    std::lock_guard lk(qmu_);
    closing_ = true;
  }
  // A channel being opened right now may start its loops after a first close: close again
  // until every task has ended.
  for (;;) {
    {
      base::MutexLock lk(mu_);
      if (pushStop_) pushStop_->close();
    }
    // mu_ is released by now, so tasks that need it can finish. The 50 ms limit brings the loop
    // round to close pushStop_ again.
    std::unique_lock lk(tmu_);
    if (tcv_.wait_for(lk, std::chrono::milliseconds(50), [this] { return tasks_ == 0; })) return;
  }
}

bool Backend::spawn(std::function<void()> fn) {
  {
    // Counted before the thread exists; otherwise the destructor could read zero and return while
    // the task is about to use this object.
    std::lock_guard lk(tmu_);
    ++tasks_;
  }
  if (base::try_go([this, fn = std::move(fn)] {
        fn();
        // Notifying under tmu_ holds the destructor back until notify_all has returned, so tcv_
        // still exists during the call.
        std::lock_guard lk(tmu_);
        if (--tasks_ == 0) tcv_.notify_all();
      }))
    return true;
  base::logf("desktop: no thread could be started: a piece of work was dropped");
  std::lock_guard lk(tmu_);
  if (--tasks_ == 0) tcv_.notify_all();
  return false;
}

std::chrono::steady_clock::time_point Backend::now() { return t_.now ? t_.now() : std::chrono::steady_clock::now(); }

// An empty list stands for no capture, and ReadPermissions and PermissionSummary rely on that. A
// capturer that lists screens but not codecs counts as h264.
std::vector<std::string> Backend::Codecs() {
  if (auto* p = dynamic_cast<CodecProber*>(c_.cap.get())) return p->Codecs();
  if (dynamic_cast<ScreenLister*>(c_.cap.get())) return {"h264"};
  return {};
}

void Backend::Prepare(const std::string& codec, bool audio) {
  base::MutexLock lk(mu_);
  if (write_) return;  // another client's capture is not changed
  if (!codec.empty()) cfg_.Codec = codec;
  cfg_.Audio = audio;
}

// Refusal goes by write_ alone, so even the owner is refused while its capture runs.
base::Result<rtc::StopFn> Backend::StartCapture(const std::string& peer, rtc::Sink video) {
  base::MutexLock lk(mu_);
  if (write_) {
    base::logf("rtc: desktop capture busy — held by session={}, refused session={}", rtc::logSafe(ownerID_),
               rtc::logSafe(peer));
    static const StartError busy{"busy", 0};
    return base::Fail(busy.error());
  }
  if (auto st = startLocked(std::move(video)); !st) return base::Fail(st.error());
  // Another peer's channel stops acting now: what it pressed is let go.
  if (!acceptedPeer_.empty() && acceptedPeer_ != peer) c_.inj->Close();
  // Set only once the capture runs, so a failed start names no new owner.
  ownerID_ = peer;
  // The id is compared when the function is called, so a stale one does nothing once another peer
  // owns the capture. It holds this and must not be called after the backend is gone.
  return rtc::StopFn([this, peer] { stopIfOwner(peer); });
}

// Does not ask for write_: after a capture that ended by itself, the owner's stop still has to
// clear the owner, the overlay and the loops.
void Backend::stopIfOwner(const std::string& peer) {
  base::MutexLock lk(mu_);
  if (peer.empty() || peer != ownerID_) return;
  stopLocked();
}

// True only when this call ended a running capture. stopLocked empties ownerID_, so the peer's own
// stop function finds no match afterwards.
bool Backend::ReleaseIfOwner(const std::string& peer) {
  base::MutexLock lk(mu_);
  if (peer.empty() || peer != ownerID_ || !write_) return false;
  base::logf("rtc: desktop capture released by late bye from session={}", rtc::logSafe(peer));
  stopLocked();
  return true;
}

void Backend::StartAudio(rtc::Sink sink) {
  if (auto* a = dynamic_cast<AudioSinkSetter*>(c_.cap.get())) a->SetAudioSink(std::move(sink));
}

void Backend::ForceKeyframe() {
  if (auto* k = dynamic_cast<Keyframer*>(c_.cap.get())) k->ForceKeyframe();
}

base::Status Backend::startLocked(rtc::Sink sink) {
  // The link clamp comes before the copy, so that the first capture keeps to it too.
  clampForPathLocked();
  CaptureConfig run = cfg_;
  if (run.PhoneCursor) run.HideCursor = true;  // the client draws the pointer itself
  // Only the copy is lowered: with cfg_ at 8,000,000 the encoder starts at 2,500,000, and
  // OnBandwidth and OnLoss may raise it up to cfg_ later. A restart begins at this value again.
  run.Bitrate = std::min(run.Bitrate, kStartBitrateCap);
  // The encoder's thread: two atomic additions and the owner's sink, no lock.
  auto frame = [this, sink](const Frame& f) {
    frames_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(static_cast<int64_t>(f.Data.size()), std::memory_order_relaxed);
    sink(f.Data, f.Duration);
  };
  if (auto st = c_.cap->Start(run, std::move(frame)); !st) {
    std::string k = ErrorKind(&st.error());
    if (k != "busy") lastErr_ = k;
    if (k == "permission" && !promptedScreen_) {
      if (auto* p = dynamic_cast<ScreenPrompter*>(c_.cap.get())) {
        // Set before the task starts, so repeated failures ask for one prompt per backend. The
        // task's copy of cap keeps the object behind p alive.
        promptedScreen_ = true;
        auto cap = c_.cap;
        spawn([cap, p] { (void)p->PromptScreen(); });
      }
    }
    return st;
  }
  lastErr_.clear();
  write_ = std::move(sink);
  // The rate control continues from what the encoder was really given, and clean reports from
  // before a restart do not count.
  cur_ = run.Bitrate;
  clean_ = 0;
  targetInputLocked();
  return base::Ok();
}

void Backend::stopLocked() {
  if (write_) {
    c_.cap->Stop();
    write_ = nullptr;
  }
  // The owner's session is over: no key or button of its stays down.
  if (!ownerID_.empty() && ownerID_ == acceptedPeer_) c_.inj->Close();
  // Cleared only after the comparison with acceptedPeer_ above, which needs the old owner.
  ownerID_.clear();
  if (auto* a = dynamic_cast<AudioSinkSetter*>(c_.cap.get())) a->SetAudioSink(nullptr);
  if (c_.annot) {
    if (privacyOn_) {
      if (auto* p = dynamic_cast<PrivacyScreener*>(c_.annot.get())) (void)p->Privacy(cfg_.Display, false, {});
      privacyOn_ = false;
    }
    c_.annot->Close();
  }
  if (auto* r = dynamic_cast<Resolutioner*>(c_.cap.get())) r->RestoreResolution();
  if (pushStop_) {
    pushStop_->close();
    pushStop_.reset();
  }
}

// Lowers settings and never raises them: after "relay" has cut 8,000,000 to 3,000,000, a change to
// another path leaves 3,000,000. Any path but "relay", the empty one included, gets the link
// ceiling. OnPath restarts only when this returns true.
bool Backend::clampForPathLocked() {
  int64_t ceiling = path_ == "relay" ? kRelayBitrateCeiling : kLinkBitrateCeiling;
  bool changed = false;
  if (cfg_.FPS > kMaxLinkFPS) {
    cfg_.FPS = kMaxLinkFPS;
    changed = true;
  }
  if (cfg_.Bitrate > ceiling) {
    cfg_.Bitrate = ceiling;
    changed = true;
  }
  if (changed)
    base::logf("rtc: desktop clamped to the link limits (path={}): fps→{} bitrate→{}kbps", path_, cfg_.FPS,
               cfg_.Bitrate / 1000);
  return changed;
}

// Unlike stopLocked, this leaves owner, loops, privacy cover and resolution alone. The result is
// empty on success, and also on failure when there is no send_ to report to.
std::string Backend::restartLocked() {
  c_.cap->Stop();
  auto sink = write_;
  if (auto st = startLocked(sink); !st) {
    // The capture is over; the owner stays until its stop function or a late bye.
    write_ = nullptr;
    if (send_) return EncodeErr(ErrorKind(&st.error()), st.error().message());
  }
  return "";
}

// A capture that stopped by itself is over as a failed restart is: no more frames, the
// owner stays until its stop function or a late bye, and the client hears why.
void Backend::captureEnded() {
  std::string errFrame;
  rtc::SendFn send;
  {
    base::MutexLock lk(mu_);
    // A stop or an earlier end may have taken mu_ before this task ran; then there is nothing left
    // to end.
    if (!write_) return;
    base::logf("rtc: desktop capture ended by itself (session={})", rtc::logSafe(ownerID_));
    c_.cap->Stop();
    write_ = nullptr;
    lastErr_ = "capture";
    errFrame = EncodeErr("capture", "desktop: the capture ended: the display or its monitor went away");
    // Copied under mu_ and called after its release, so sending never holds up the other methods;
    // reconfigure and OnPath do the same.
    send = send_;
  }
  if (send) (void)send(errFrame);
}

void Backend::reconfigure(const ConfigValues& v) {
  std::string errFrame;
  rtc::SendFn send;
  {
    base::MutexLock lk(mu_);
    CaptureConfig old = cfg_;
    Apply(cfg_, v);
    clampForPathLocked();
    // Compared after clamping, so a request that the limits bring back to the old settings does
    // not interrupt the stream.
    if (!write_ || cfg_ == old) return;
    errFrame = restartLocked();
    send = send_;
  }
  if (!errFrame.empty() && send) (void)send(errFrame);
}

void Backend::OnPath(const std::string& path) {
  std::string errFrame;
  rtc::SendFn send;
  {
    base::MutexLock lk(mu_);
    if (path == path_) return;
    path_ = path;
    // The clamp stands first in the condition so that it also runs while idle, and the next start
    // finds the lowered settings.
    if (!clampForPathLocked() || !write_) return;
    errFrame = restartLocked();
    send = send_;
  }
  if (!errFrame.empty() && send) (void)send(errFrame);
}

void Backend::targetInputLocked() {
  auto* r = dynamic_cast<ScreenRecter*>(c_.cap.get());
  if (!r) return;
  auto rect = r->ScreenRect(cfg_.Display);
  if (!rect) return;
  screenRect_ = *rect;
  hasScreenRect_ = true;
  if (auto* t = dynamic_cast<DisplayTargeter*>(c_.inj.get())) t->SetTargetRect(*rect);
}

int64_t Backend::ceilingLocked() { return cfg_.Bitrate > 0 ? cfg_.Bitrate : kDefaultCaptureConfig.Bitrate; }

void Backend::OnBandwidth(int64_t bps) {
  if (bps <= 0) return;
  base::MutexLock lk(mu_);
  // Noted even when no rate can be set, so OnLoss holds back from the moment an estimate arrives.
  bweAt_ = now();
  auto* b = dynamic_cast<BitrateSetter*>(c_.cap.get());
  if (!b || !write_) return;
  // The floor is applied last and wins over the ceiling: 1,000,000 becomes 1,500,000, and
  // 20,000,000 becomes the ceiling.
  int64_t target = std::max(std::min(bps, ceilingLocked()), kMinBitrate);
  // Changes under 5 % are skipped: at 4,000,000 the band is 200,000, so 4,150,000 is ignored and
  // 4,300,000 is set.
  if (cur_ > 0 && std::abs(static_cast<double>(target - cur_)) < 0.05 * static_cast<double>(cur_)) return;
  cur_ = target;
  b->SetBitrate(target);
}

void Backend::OnLoss(double fraction) {
  base::MutexLock lk(mu_);
  // Stored before the early returns, so the latest loss is known even when it does not steer the
  // rate.
  loss_ = fraction;
  auto* b = dynamic_cast<BitrateSetter*>(c_.cap.get());
  if (!b || !write_) return;
  if (bweAt_ && now() - *bweAt_ < t_.estimateHold) return;  // a recent estimate takes precedence
  int64_t ceiling = ceilingLocked();
  if (cur_ <= 0) cur_ = ceiling;
  int64_t next = cur_;
  if (fraction > 0.05) {
    clean_ = 0;
    next = std::max(static_cast<int64_t>(std::trunc(static_cast<double>(cur_) * 0.75)), kMinBitrate);
  } else if (++clean_ >= 3) {
    // Each step up needs three clean reports in a row: 2,000,000 goes to 2,200,000 on the third,
    // and counting starts afresh.
    clean_ = 0;
    next = std::min(static_cast<int64_t>(std::trunc(static_cast<double>(cur_) * 1.1)), ceiling);
  }
  // At the floor or the ceiling next equals cur_, and the encoder is not called.
  if (next != cur_) {
    cur_ = next;
    b->SetBitrate(next);
  }
}

bool Backend::Streaming() {
  base::MutexLock lk(mu_);
  return static_cast<bool>(write_);
}

CaptureConfig Backend::Config() {
  base::MutexLock lk(mu_);
  return cfg_;
}

int64_t Backend::CurrentBitrate() {
  base::MutexLock lk(mu_);
  return cur_;
}

std::string Backend::Owner() {
  base::MutexLock lk(mu_);
  return ownerID_;
}

std::optional<Backend::PermissionReading> Backend::ReadPermissions() {
  // No value means no capture at all, while "n/a" means capture without a check for that
  // permission.
  if (Codecs().empty()) return std::nullopt;
  PermissionReading r{"n/a", "n/a"};
  if (auto* p = dynamic_cast<ScreenPermissionChecker*>(c_.cap.get()))
    r.screenRecording = p->ScreenPermitted() ? "granted" : "missing";
  if (auto* i = dynamic_cast<InputChecker*>(c_.inj.get())) r.accessibility = i->InputTrusted() ? "granted" : "missing";
  return r;
}

std::string Backend::PermissionSummary() {
  auto codecs = Codecs();
  if (codecs.empty()) {
    auto* n = dynamic_cast<SessionNoter*>(c_.cap.get());
    std::string note = n ? n->SessionNote() : "";
    return note.empty() ? "" : "remote desktop: " + note;
  }
  const auto reading = ReadPermissions().value_or(PermissionReading{"n/a", "n/a"});
  // The log line keeps its own word for a missing permission.
  auto said = [](const std::string& v) { return v == "missing" ? std::string("denied") : v; };
  const std::string screen = said(reading.screenRecording), access = said(reading.accessibility);
  std::string list;
  for (const auto& c : codecs) list += (list.empty() ? "" : " ") + c;
  auto* n = dynamic_cast<SessionNoter*>(c_.cap.get());
  const std::string session = n ? n->SessionNote() : "";
  std::string text = fmt::format("remote desktop: {}{}codecs=[{}] screen-recording={} accessibility={}", session,
                                 session.empty() ? "" : " ", list, screen, access);
  std::string adv = t_.advisory ? t_.advisory() : rtc::NetAdvisory();
  if (!adv.empty()) text += "\n\u26A0\uFE0F " + adv;
  // "n/a" is not a denial and brings no hint.
  if (screen == "denied" || access == "denied") {
    auto* e = dynamic_cast<DenialExplainer*>(c_.cap.get());
    text += " — " + (e ? e->DenialHint()
                       : std::string("start zvt inside the graphical session (DISPLAY and XAUTHORITY of an X11 "
                                     "session)")) +
            ", then run zvt restart";
  }
  return text;
}

}  // namespace zvt::desktop
