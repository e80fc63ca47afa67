// The input channel: the peer's thread only queues; each channel's messages are handled in
// order on a task of the backend, where a handler may take as long as a capture restart.
#include <thread>

#include "base/log.hpp"
#include "server/desktop/backend.hpp"
#include "server/i18n/translate.hpp"
#include "server/rtc/sdputil.hpp"

namespace zvt::desktop {

namespace {
// A pointer move is tiny; larger messages are never "mm" and are not parsed on the peer's thread.
constexpr size_t kMoveMessageMax = 256;
// The largest message a browser's data channel takes (its max-message-size).
constexpr size_t kMaxClipFrame = 256 * 1024;
}  // namespace

// Open, messages and close travel through the same queue, so a channel's open is handled before
// its messages and its close after those still waiting.
void Backend::OnInputOpen(std::shared_ptr<rtc::InputChannel> ch) {
  if (!ch) return;
  enqueue(ch, queued{ch, "", true, false});
}

void Backend::OnInputClose(std::shared_ptr<rtc::InputChannel> ch) {
  if (!ch) return;
  queued item{ch, "", false, false};
  item.close = true;
  enqueue(ch, std::move(item));
}

void Backend::HandleInput(const std::shared_ptr<rtc::InputChannel>& ch, std::string_view msg) {
  if (!ch) return;
  // The size is tested first, so a large message is copied into the queue without being parsed
  // here.
  bool move = msg.size() <= kMoveMessageMax && MessageType(msg) == "mm";
  enqueue(ch, queued{ch, std::string(msg), false, move});
}

// The decision is made under qmu_ and carried out after it is released: close the channel, start a
// drain task, or do nothing because one is already running.
void Backend::enqueue(const std::shared_ptr<rtc::InputChannel>& ch, queued item) {
  std::shared_ptr<channelQueue> q;
  std::function<void()> close;
  {
    std::lock_guard lk(qmu_);
    if (closing_) return;
    auto& slot = queues_[ch->id];
    // Indexing has just inserted a null entry for a new id. The sweep's null test spares that
    // entry, which keeps the slot reference valid.
    if (!slot) {
      // Channels that are gone leave their entries behind; a new channel sweeps them.
      std::erase_if(queues_, [](const auto& kv) { return kv.second && kv.second->ch.expired() && !kv.second->running; });
      slot = std::make_shared<channelQueue>();
      slot->ch = ch;
    }
    q = slot;
    // A channel closed for its backlog still lets go of what it holds.
    if (q->closed && !item.close) return;
    // On a closed queue drain goes on only if the close is at the front, so anything before it has
    // to go.
    if (item.close && q->closed) q->items.clear();
    // Only the newest of pointer moves in a row matters.
    if (item.move && !q->items.empty() && q->items.back().move) {
      // Moves A and B, a button press, then move C leave B, the press and C in the queue, so the
      // press still happens at B.
      q->items.back() = std::move(item);
    } else {
      q->items.push_back(std::move(item));
    }
    // The limit counts waiting items, without the one being handled. A close is exempt, because
    // refusing it would leave keys and buttons pressed.
    if (!item.close && q->items.size() > t_.inputQueueMax) {
      q->closed = true;
      q->items.clear();
      close = ch->close;
    } else if (!q->running) {
      // Set under the lock before the task starts, so a second enqueue cannot start another drain
      // and break the channel's order.
      q->running = true;
    } else {
      return;
    }
  }
  if (close) {
    base::logf("rtc: desktop input session={}: more than {} messages waiting, channel closed", rtc::logSafe(ch->peer),
               t_.inputQueueMax);
    // Called without qmu_, since closing the channel could lead back into OnInputClose, which
    // needs that mutex.
    close();
    return;
  }
  spawn([this, q] { drain(q); });
}

// Takes one item at a time and handles it outside qmu_, so a slow handler does not hold up the
// peer's thread in enqueue.
void Backend::drain(std::shared_ptr<channelQueue> q) {
  for (;;) {
    queued item;
    {
      std::lock_guard lk(qmu_);
      // running is cleared under the same lock that found nothing to do. An item queued after that
      // sees it false and starts a new drain, so none is left stranded.
      if (q->items.empty() || closing_ || (q->closed && !q->items.front().close)) {
        q->running = false;
        return;
      }
      item = std::move(q->items.front());
      q->items.pop_front();
    }
    if (item.open) handleOpen(item.ch);
    else if (item.close) handleClose(item.ch);
    else handleMessage(item.ch, *q, item.msg);
  }
}

bool Backend::InputIdle() {
  std::lock_guard lk(qmu_);
  // running stays true until drain finds nothing more to do, so a handler still at work counts as
  // busy even when its queue is empty.
  for (const auto& [id, q] : queues_)
    if (q->running) return false;
  return true;
}

// An injector that cannot be asked counts as trusted.
bool Backend::inputTrusted() {
  auto* c = dynamic_cast<InputChecker*>(c_.inj.get());
  return !c || c->InputTrusted();
}

// Capabilities are worked out afresh from which interfaces the components implement, so a new
// hello also reports changed screens or permission. It takes mu_ itself; callers must not hold it.
std::string Backend::encodeHello() {
  std::vector<ScreenInfo> screens;
  auto* lister = dynamic_cast<ScreenLister*>(c_.cap.get());
  if (lister) screens = lister->Screens();
  HelloCaps caps;
  caps.Keyframe = dynamic_cast<Keyframer*>(c_.cap.get()) != nullptr;
  caps.Bitrate = dynamic_cast<BitrateSetter*>(c_.cap.get()) != nullptr;
  caps.Cursor = lister != nullptr;
  caps.MultiScreen = screens.size() > 1;
  caps.Input = inputTrusted();
  caps.Audio = dynamic_cast<AudioSinkSetter*>(c_.cap.get()) != nullptr;
  caps.Clipboard = c_.clip != nullptr;
  caps.Lock = c_.lock != nullptr;
  caps.Annotate = c_.annot != nullptr;
  caps.RelMove = dynamic_cast<RelMover*>(c_.inj.get()) != nullptr;
  caps.PhoneCursor = dynamic_cast<CursorProvider*>(c_.cap.get()) != nullptr && lister != nullptr;
  caps.AutoKeyboard = dynamic_cast<TextFocusChecker*>(c_.inj.get()) != nullptr;
  caps.Privacy = dynamic_cast<PrivacyScreener*>(c_.annot.get()) != nullptr;
  caps.Resolution = dynamic_cast<Resolutioner*>(c_.cap.get()) != nullptr;
  std::string err;
  {
    base::MutexLock lk(mu_);
    err = lastErr_;
  }
  return EncodeHelloWith(kHelloOS, screens, err, "", Codecs(), caps);
}

void Backend::handleOpen(const std::shared_ptr<rtc::InputChannel>& ch) {
  std::shared_ptr<StopSignal> stop;
  bool busy;
  {
    // The check and the takeover form one step under mu_, so two channels opening together cannot
    // both be accepted on the same state.
    base::MutexLock lk(mu_);
    // While a capture runs only its owner is served, and only on one channel at a time.
    busy = write_ && (ch->peer != ownerID_ || (pushStop_ && acceptedPeer_ == ownerID_));
    if (!busy) {
      // The channel served before can no longer let go of what it pressed.
      if (acceptedChannel_ != 0 && acceptedChannel_ != ch->id) c_.inj->Close();
      send_ = ch->send;
      acceptedChannel_ = ch->id;
      acceptedPeer_ = ch->peer;
      // Closing the old signal ends the loops of the channel served before. The new loops get a
      // signal of their own, so the two sets cannot stop each other.
      if (pushStop_) pushStop_->close();
      pushStop_ = std::make_shared<StopSignal>();
      stop = pushStop_;
    }
  }
  if (busy) {
    (void)ch->send(EncodeHelloWith(kHelloOS, {}, "busy", "", {}, {}));
    return;
  }
  // Read before the hello and handed to watchPermissions as its starting value, so a change in
  // between is noticed at the first check.
  bool trusted = inputTrusted();
  if (!trusted) {
    if (auto* p = dynamic_cast<InputPrompter*>(c_.inj.get())) {
      bool prompt = false;
      {
        base::MutexLock lk(mu_);
        // Tested and set under mu_, so repeated opens prompt once. A client can still ask again
        // with "perm".
        prompt = !promptedInput_;
        promptedInput_ = true;
      }
      // p points into the injector, so the task holds a shared pointer to keep it alive.
      auto inj = c_.inj;
      if (prompt) spawn([inj, p] { (void)p->PromptInput(); });
    }
  }
  // The hello goes out before the loops start, so their messages cannot overtake it. If it cannot
  // be sent, no loop is started.
  if (!ch->send(encodeHello())) return;
  startLoops(stop, ch->send, trusted);
}

// Only the channel being served can have pressed anything.
void Backend::handleClose(const std::shared_ptr<rtc::InputChannel>& ch) {
  base::MutexLock lk(mu_);
  // A late close from a replaced channel is ignored; otherwise it would release keys the current
  // channel is holding.
  if (ch->id != acceptedChannel_) return;
  c_.inj->Close();
}

void Backend::sendReply(const std::string& text) {
  rtc::SendFn send;
  {
    base::MutexLock lk(mu_);
    // The function is copied so that mu_ is not held during the send. The reply goes to whichever
    // channel is served at this moment.
    send = send_;
  }
  if (send) (void)send(text);
}

void Backend::handleMessage(const std::shared_ptr<rtc::InputChannel>& ch, channelQueue& q, std::string_view msg) {
  {
    base::MutexLock lk(mu_);
    // Only the accepted channel acts, and while a capture runs only if it is the owner's.
    bool accepted = ch->id == acceptedChannel_ && (!write_ || ch->peer == ownerID_);
    if (!accepted) {
      bool first = false;
      {
        // qmu_ is taken here while mu_ is held. Code holding qmu_ must therefore not take mu_, or
        // the two orders could deadlock.
        std::lock_guard qlk(qmu_);
        first = !q.warned;
        q.warned = true;
      }
      if (first)
        base::logf("rtc: desktop input session={}: dropped, not the channel being served", rtc::logSafe(ch->peer));
      return;
    }
  }
  std::string t = MessageType(msg);
  if (t == "cfg") {
    if (auto v = ParseCaptureConfig(msg)) reconfigure(*v);
  } else if (t == "res") {
    auto* r = dynamic_cast<Resolutioner*>(c_.cap.get());
    if (!r) return;
    auto a = ParseResolution(msg);
    if (!a) return;
    int64_t display;
    {
      base::MutexLock lk(mu_);
      display = cfg_.Display;
    }
    // Zero or less asks for the original mode back. Even when no mode matches, the capture is
    // reconfigured and a fresh hello sent, so the client sees the current screens.
    if (*a <= 0) {
      r->RestoreResolution();
    } else if (!r->MatchAspect(display, *a)) {
      sendReply(EncodeErr("unsupported", "no matching display mode"));
    }
    reconfigure({});
    sendReply(encodeHello());
  } else if (t == "clip") {
    auto s = ParseClip(msg);
    if (!s || !c_.clip) return;
    {
      // Recorded before the write, because clipLoop may notice the change at once and would send
      // the client its own text if this were still the old value.
      base::MutexLock lk(mu_);
      lastSetClip_ = *s;
    }
    (void)c_.clip->WriteText(*s);
  } else if (t == "draw") {
    if (!c_.annot) return;
    auto d = ParseDraw(msg);
    if (!d) return;
    int64_t display;
    {
      base::MutexLock lk(mu_);
      display = cfg_.Display;
    }
    if (d->op == "clear") (void)c_.annot->Clear();
    else (void)c_.annot->Stroke(display, d->stroke);
  } else if (t == "lock") {
    // A lock that did not happen is never reported as done.
    if (c_.lock)
      if (auto st = c_.lock->Lock(); !st) base::logf("{}", st.error().message());
  } else if (t == "perm") {
    if (auto* p = dynamic_cast<InputPrompter*>(c_.inj.get()); p && !inputTrusted()) {
      auto inj = c_.inj;
      spawn([inj, p] { (void)p->PromptInput(); });
    }
    auto* checker = dynamic_cast<ScreenPermissionChecker*>(c_.cap.get());
    auto* prompter = dynamic_cast<ScreenPrompter*>(c_.cap.get());
    if (checker && prompter && !checker->ScreenPermitted()) {
      auto cap = c_.cap;
      spawn([cap, prompter] { (void)prompter->PromptScreen(); });
    }
  } else if (t == "ping") {
    if (auto ts = ParsePing(msg)) sendReply(EncodePong(*ts));
  } else if (t == "priv") {
    auto* p = dynamic_cast<PrivacyScreener*>(c_.annot.get());
    auto v = ParsePrivacy(msg);
    if (!v) return;
    // No cover exists for this display: the client hears so instead of trusting a blank screen.
    if (!p) {
      // Only a request to switch the cover on is answered; switching off one that cannot exist
      // needs no error.
      if (v->on) sendReply(EncodeErr("unsupported", i18n::T(ch->locale, "这台电脑上还不能用隐私遮挡")));
      return;
    }
    int64_t display;
    {
      base::MutexLock lk(mu_);
      privacyOn_ = v->on;
      privacyOpt_ = v->opt;
      display = cfg_.Display;
    }
    (void)p->Privacy(display, v->on, v->opt);
  } else {
    // Types not matched above, pointer moves among them, go to the injector.
    DispatchInput(*c_.inj, msg);
  }
}

// Each loop is a task with its own copy of the stop signal and send function, so it stays tied to
// the channel it was started for and ends when the signal closes or a send fails.
void Backend::startLoops(const std::shared_ptr<StopSignal>& stop, const rtc::SendFn& send, bool trusted) {
  spawn([this, stop, send] { statsLoop(stop, send); });
  if (c_.clip) spawn([this, stop, send] { clipLoop(stop, send); });
  if (dynamic_cast<CursorProvider*>(c_.cap.get())) spawn([this, stop, send] { cursorLoop(stop, send); });
  if (dynamic_cast<InputChecker*>(c_.inj.get()))
    spawn([this, stop, send, trusted] { watchPermissions(stop, send, trusted); });
  if (dynamic_cast<TextFocusChecker*>(c_.inj.get())) spawn([this, stop, send] { watchTextFocus(stop, send); });
}

void Backend::statsLoop(std::shared_ptr<StopSignal> stop, rtc::SendFn send) {
  auto* sizer = dynamic_cast<Sizer*>(c_.cap.get());
  for (int tick = 1; !stop->wait(t_.statsEvery); ++tick) {
    Stats s;
    // Reading and resetting in one atomic step loses no frame counted meanwhile. The totals are
    // per tick and read as per-second rates only if statsEvery is one second: 250000 bytes then
    // give 2000 kbps.
    s.FPS = frames_.exchange(0);
    int64_t bytes = bytes_.exchange(0);
    s.Kbps = bytes * 8 / 1000;
    int64_t cur;
    {
      base::MutexLock lk(mu_);
      s.Loss = loss_;
      s.Path = path_;
      s.Codec = cfg_.Codec;
      s.Audio = cfg_.Audio;
      // The size is asked for only while a capture runs; otherwise width and height keep their
      // defaults.
      if (sizer && write_) {
        auto [w, h] = sizer->Size();
        s.W = w, s.H = h;
      }
      cur = cur_;
    }
    if (t_.statsLogEvery > 0 && tick % t_.statsLogEvery == 0)
      base::logf("rtc: desktop stats fps={} kbps={} loss={:.1f}% path={} codec={} {}x{} target={}kbps", s.FPS, s.Kbps,
                 s.Loss * 100, s.Path, s.Codec, s.W, s.H, cur / 1000);
    if (!send(EncodeStats(s))) return;
  }
}

void Backend::clipLoop(std::shared_ptr<StopSignal> stop, rtc::SendFn send) {
  // What is on the clipboard already is never sent.
  int64_t last = c_.clip->ChangeID();
  while (!stop->wait(t_.clipEvery)) {
    int64_t id = c_.clip->ChangeID();
    if (id == last) continue;
    // Noted before the read, so a text that is empty, unreadable or too large is not tried again
    // until the clipboard next changes.
    last = id;
    auto text = c_.clip->ReadText();
    if (!text || text->empty()) continue;
    {
      base::MutexLock lk(mu_);
      if (*text == lastSetClip_) continue;  // the client's own text, not echoed
    }
    // A text the channel cannot carry is skipped; the texts after it still go.
    const std::string frame = EncodeClip(*text);
    // The encoded frame is measured, not the text, because encoding adds to its length.
    if (frame.size() > kMaxClipFrame) {
      base::logf("desktop: a clipboard text of {} bytes is too large for the input channel; not sent", text->size());
      continue;
    }
    if (!send(frame)) return;
  }
}

void Backend::cursorLoop(std::shared_ptr<StopSignal> stop, rtc::SendFn send) {
  auto* cp = dynamic_cast<CursorProvider*>(c_.cap.get());
  uint64_t lastSeq = 0;
  // No real position is -2, and -1 stands for a pointer off the captured screen, so the first pass
  // always sends one of them.
  std::pair<double, double> lastPos{-2, -2};
  uint64_t n = 0;
  while (!stop->wait(t_.cursorEvery)) {
    bool active;
    Rect rect;
    bool hasRect;
    {
      base::MutexLock lk(mu_);
      active = cfg_.PhoneCursor && write_;
      rect = screenRect_;
      hasRect = hasScreenRect_;
    }
    if (!active) {
      // Both are sent afresh once the client draws its pointer again.
      lastSeq = 0;
      lastPos = {-2, -2};
      continue;
    }
    // The shape is looked at on active passes 1, 7, 13 and so on, the position on each of them.
    if (++n % 6 == 1) {
      if (auto shape = cp->CursorShape()) {
        if (uint64_t seq = Seq(*shape); seq != lastSeq) {
          if (!send(EncodeCursorShape(*shape))) return;
          lastSeq = seq;
        }
      }
    }
    std::pair<double, double> pos{-1, -1};
    if (auto p = cp->CursorPos(); p && hasRect && rect.W > 0 && rect.H > 0) {
      // Turns desktop pixels into fractions of the captured screen: with X 2560 and W 1920, a
      // pointer at 3520 gives 0.5. Outside 0 to 1 the position stays at -1, which hides nothing
      // else from the client.
      double fx = (p->first - static_cast<double>(rect.X)) / static_cast<double>(rect.W);
      double fy = (p->second - static_cast<double>(rect.Y)) / static_cast<double>(rect.H);
      if (fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1) pos = {fx, fy};
    }
    if (pos != lastPos) {
      if (!send(EncodePointer(pos.first, pos.second))) return;
      lastPos = pos;
    }
  }
}

void Backend::watchPermissions(std::shared_ptr<StopSignal> stop, rtc::SendFn send, bool trusted) {
  auto* c = dynamic_cast<InputChecker*>(c_.inj.get());
  bool prev = trusted;
  while (!stop->wait(t_.permissionsEvery)) {
    bool now = c->InputTrusted();
    // The hello carries the input capability, so sending it again is how the client learns of the
    // change.
    if (now != prev && !send(encodeHello())) return;
    prev = now;
  }
}

void Backend::watchTextFocus(std::shared_ptr<StopSignal> stop, rtc::SendFn send) {
  auto* f = dynamic_cast<TextFocusChecker*>(c_.inj.get());
  bool first = true, prev = false;
  while (!stop->wait(t_.focusEvery)) {
    // Skipping leaves first and prev alone, so once input is trusted the first state is still
    // sent, whatever it is.
    if (!inputTrusted()) continue;
    bool focused = f->TextInputFocused();
    if (first || focused != prev) {
      if (!send(EncodeKeyboard(focused))) return;
    }
    first = false;
    prev = focused;
  }
}

}  // namespace zvt::desktop
