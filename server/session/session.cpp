#include "server/session/session.hpp"

#include <algorithm>
#include <future>
#include <set>
#include <system_error>
#include <thread>

#include "base/timer.hpp"

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/workers.hpp"
#include "server/localterm/manager.hpp"
#include "server/protocol/frames.hpp"

namespace zvt::session {

using protocol::FramePtr;
using protocol::Outbound;
using Clock = std::chrono::steady_clock;

namespace {

bool termFrame(const std::string& type) { return type == "termData" || type == "ltData" || type == "ltSnapshot"; }

// A window list shows every window as it is now, so one still waiting for a slow client is
// stale once a newer one is due: the newer takes its place at the back of the queue. Answers
// to a request (with a request id) are kept.
bool replacesList(const Outbound& f) { return f.type == "windows" && f.reqId.empty(); }

}  // namespace

// Everything that tasks outliving a request or the session may still touch.
struct Session::Queues {
  // Frames are shared with the other sessions, never changed: each is translated and
  // encoded once per locale, when a writer first needs it.
  struct Item {
    FramePtr f;
    size_t bytes = 0;
  };

  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<FramePtr> prio;         // guarded by mu
  std::deque<Item> out;              // guarded by mu
  std::deque<Item> held;             // guarded by mu: must-deliver frames waiting for room in out
  size_t outUsed = 0, heldUsed = 0;  // guarded by mu: footprints of out and held
  std::deque<std::string> resync;    // guarded by mu
  std::shared_ptr<base::Timer> resyncTimer;  // mu: the gathering of the drops now noted
  size_t termTaken = 0;              // guarded by mu
  size_t tasks = 0;                  // guarded by mu
  bool done = false;                 // guarded by mu
  bool closing = false;              // the session is ending: no new frame is taken; mu
  bool writing = false;              // a frame is being written; mu
  bool tooSlow = false;              // the held frames overflowed; mu
  // While nothing waits here and no writer runs, frames go straight to the connection,
  // which queues them itself; a connection that cannot take a frame without waiting turns
  // this off for good, and a writer thread then serves every frame.
  bool direct = true;     // mu
  bool writerOn = false;  // a writer thread runs; mu
  bool failed = false;    // a frame handed straight over found the connection failed; mu
  size_t outCap, prioCap, heldCap, outBytes, heldBytes, resyncCap, termCap, taskCap;

  // While must-deliver frames wait, `out` counts as full, so that they go first.
  bool outRoom(size_t bytes) const {
    return held.empty() && out.size() < outCap && (out.empty() || outUsed + bytes <= outBytes);
  }
  void putOut(FramePtr f, size_t bytes) {
    if (replacesList(f->frame())) ++lists;
    out.push_back({std::move(f), bytes});
    outUsed += bytes;
  }
  // Moves waiting must-deliver frames into the room the writer just made; mu held.
  void refill() {
    while (!held.empty()) {
      const size_t b = held.front().bytes;
      if (out.size() >= outCap || (!out.empty() && outUsed + b > outBytes)) break;
      out.push_back(std::move(held.front()));
      held.pop_front();
      heldUsed -= b;
      outUsed += b;
    }
  }
  bool waiting() const { return !prio.empty() || !out.empty() || !held.empty(); }
  // A newer window list in place of the one still waiting: the stale one leaves its queue and
  // the newer goes to the back, behind every frame queued before it (in `held` while frames
  // wait there, so it cannot overtake them), even where it is larger: the newest list always
  // goes. False when no list waits. Nothing else leaves the queues.
  bool replaceList(const FramePtr& f, size_t bytes) {
    if (lists == 0) return false;
    auto drop = [&](std::deque<Item>& q, size_t& used) {
      for (auto it = q.begin(); it != q.end(); ++it) {
        if (!replacesList(it->f->frame())) continue;
        used -= it->bytes;
        q.erase(it);
        return true;
      }
      return false;
    };
    if (!drop(out, outUsed) && !drop(held, heldUsed)) return false;
    if (held.empty()) {
      out.push_back({f, bytes});
      outUsed += bytes;
    } else {
      held.push_back({f, bytes});
      heldUsed += bytes;
    }
    return true;
  }
  size_t lists = 0;  // window lists waiting in `out` and `held`; mu
};

// What serving the connection holds from begin to finish.
struct Session::Serving {
  base::CancelFunc cancel;
  Subscription subn;
  ReplyFn reply;
  Clock::time_point start;
  std::thread ka;
  std::function<void()> ended;
};

Session::Session(std::shared_ptr<transport::Conn> c, Host& m, SessionSettings s)
    : mgr(m),
      scopeWin(transport::shareScopeOf(*c)),
      localPage(transport::isLocalPage(*c)),
      conn(std::move(c)),
      settings_(s),
      q_(std::make_shared<Queues>()) {
  q_->outCap = std::max<size_t>(1, s.outCap);
  q_->prioCap = s.prioCap;
  q_->heldCap = s.heldCap;
  q_->outBytes = s.outBytes;
  q_->heldBytes = s.heldBytes;
  q_->resyncCap = s.resyncCap;
  q_->termCap = s.termSlots;
  q_->taskCap = std::max<size_t>(1, s.maxTasks);
}

Session::~Session() = default;

std::shared_ptr<Session> New(std::shared_ptr<transport::Conn> conn, Host& mgr, SessionSettings settings) {
  return std::make_shared<Session>(std::move(conn), mgr, settings);
}

std::string Session::localeOf() const {
  std::lock_guard lk(locMu);
  return locale;
}

void Session::setLocale(std::string l) {
  std::lock_guard lk(locMu);
  locale = std::move(l);
}

Outbound Session::deviceInfoFrame() {
  return scopeWin.empty() ? mgr.DeviceInfoFrame() : mgr.GuestDeviceInfoFrame(scopeWin);
}

bool Session::noteGuestEngine(const std::string& engine) {
  std::lock_guard lk(guestMu);
  bool changed = guestSeen && guestEngine != engine;
  guestEngine = engine;
  guestSeen = true;
  return changed;
}

void Session::noteDrop(const std::string& window) {
  std::lock_guard lk(dropMu);
  dropped.insert(window);
}

bool Session::takeDrop(const std::string& window) {
  std::lock_guard lk(dropMu);
  return dropped.erase(window) > 0;
}

void Session::startWatch(const base::Context& ctx, const std::string& windowId,
                         const std::function<void(const base::Context&)>& run) {
  stopWatch();
  auto [c, cancel] = ctx.with_cancel();
  watchCancel = cancel;
  watching = windowId;
  run(c);
}

void Session::stopWatch() {
  if (watchCancel) watchCancel();
  watchCancel = nullptr;
  watching.clear();
}

// ---- send path ----

void Session::send(const Outbound& frame) { sendShared(protocol::share(frame)); }

void Session::sendShared(const FramePtr& shared) {
  // Translation touches only the message texts; what decides the queueing is the same in
  // every locale.
  const Outbound& f = shared->frame();
  if (f.type == "history" && !f.windowId.empty() && !f.histSig.empty()) {
    std::lock_guard lk(histMu);
    auto it = histSent.find(f.windowId);
    bool hasUid = std::any_of(f.events.begin(), f.events.end(), [](const auto& e) { return !e.uid.empty(); });
    if (f.SkipIfSent && it != histSent.end() && it->second == f.histSig && hasUid) return;
    histSent[f.windowId] = f.histSig;
  }
  // List broadcasts reach only clients that use those features.
  if (f.type == "remotes" && f.reqId.empty() && !remotesSeen) return;
  if (f.type == "ltTerms" && f.reqId.empty() && !ltSeen) return;

  // A window list that finds the queue full waits as a must-deliver frame does; the next list
  // takes its place, so only the newest waits.
  switch (offer(shared, protocol::must_deliver(f.type) || replacesList(f), f.type == "pong")) {
    case Put::kOut:
    case Put::kEnded:
      return;
    case Put::kHeld:
      if (f.type == "turnDone" && !f.windowId.empty() && takeDrop(f.windowId)) queueResync(f.windowId);
      return;
    case Put::kDropped:
      if (f.type == "output" && !f.windowId.empty()) {
        noteDrop(f.windowId);
        queueResync(f.windowId);
      }
      return;
    case Put::kTooSlow:
      endTooSlow();
      return;
  }
}

void Session::endTooSlow() {
  // Ending this one session is the bound; the frames it could not take are lost with it.
  base::logf("session too slow: the client reads nothing while {} frames that must reach it wait, closing",
             settings_.heldCap);
  if (cancelSession_) cancelSession_();
}

bool Session::handOverLocked(const FramePtr& f, std::optional<WriteFailure>& failure) {
  if (!q_->direct || q_->writerOn || q_->failed || q_->closing || q_->waiting()) return false;
  auto text = f->text(localeOf());
  auto r = conn->TryWriteText(text.frame, text.json);
  if (!r) {
    q_->failed = true;
    failure = WriteFailure{text.frame.type, r.error()};
    return true;
  }
  switch (*r) {
    case transport::Handed::kTaken:
      noteWritten(text.frame, text.json.size());
      if (termFrame(text.frame.type) && q_->termTaken > 0) --q_->termTaken;
      return true;
    case transport::Handed::kFull:
      return false;
    case transport::Handed::kUnsupported:
      q_->direct = false;
      return false;
  }
  return false;
}

void Session::startWriterLocked() {
  if (q_->writerOn || q_->closing || q_->done || !q_->waiting() || !ctx_ || ctx_->done()) return;
  q_->writerOn = true;
  base::go([this, ctx = *ctx_] { writer(ctx); });
}

void Session::writeFailed(const WriteFailure& w) {
  base::logf("write failed on {} frame (session had written {} frames / ~{}), closing: {}", w.type,
             framesWritten_.load(), humanBytes(bytesWritten_.load()), w.err.message());
  if (cancelSession_) cancelSession_();
}

void Session::noteWritten(const Outbound& sent, size_t jsonSize) {
  framesWritten_ += 1;
  bytesWritten_ += estimateSize(sent);
  acct.note(sent, jsonSize);
}

// Never waits: straight to the connection when nothing waits before it, else into `prio`
// (a pong, while it has room), in place of a waiting window list that it makes stale, or into
// `out` when it has room, else a must-deliver frame is held and any other dropped. A client
// that lets the held frames overflow is too slow.
Session::Put Session::offer(const FramePtr& f, bool must, bool prio) {
  const size_t bytes = queuedFootprint(f->frame());
  std::optional<WriteFailure> failure;
  Put r = Put::kOut;
  bool quiet = false;  // nothing a waiter waits for changed
  {
    std::lock_guard lk(q_->mu);
    if (q_->done || q_->tooSlow || q_->failed) return Put::kEnded;
    const auto termBefore = q_->termTaken;
    if (handOverLocked(f, failure)) {
      if (failure) r = Put::kEnded;
      // A frame handed straight to the connection leaves the queues as they were; the
      // notify would take the condition's own lock, contended by the readers, each frame.
      quiet = !failure && q_->termTaken == termBefore;
    } else if (prio && q_->prio.size() < q_->prioCap) {
      q_->prio.push_back(f);
    } else if (replacesList(f->frame()) && q_->replaceList(f, bytes)) {
      // queued in the stale list's stead
    } else if (q_->outRoom(bytes)) {
      q_->putOut(f, bytes);
    } else if (!must) {
      return Put::kDropped;
    } else if (q_->held.size() < q_->heldCap && (q_->held.empty() || q_->heldUsed + bytes <= q_->heldBytes)) {
      if (replacesList(f->frame())) ++q_->lists;
      q_->held.push_back({f, bytes});
      q_->heldUsed += bytes;
      r = Put::kHeld;
    } else {
      q_->tooSlow = true;
      return Put::kTooSlow;
    }
    startWriterLocked();
  }
  if (failure) writeFailed(*failure);
  if (!quiet) q_->cv.notify_all();
  return r;
}

bool Session::pushOut(const FramePtr& f, std::stop_token st) {
  const size_t bytes = queuedFootprint(f->frame());
  std::optional<WriteFailure> failure;
  {
    std::unique_lock lk(q_->mu);
    auto ended = [&] { return q_->done || q_->tooSlow || q_->failed; };
    q_->cv.wait(lk, st, [&] { return ended() || q_->outRoom(bytes); });
    if (ended() || !q_->outRoom(bytes)) return false;
    if (!handOverLocked(f, failure)) {
      q_->putOut(f, bytes);
      startWriterLocked();
    }
  }
  if (failure) writeFailed(*failure);
  q_->cv.notify_all();
  return !failure;
}

void Session::queueResync(const std::string& id) {
  {
    std::lock_guard lk(q_->mu);
    if (q_->done || q_->closing || q_->resync.size() >= q_->resyncCap) return;
    q_->resync.push_back(id);
    if (q_->resyncTimer) return;
    // Drops within the delay are gathered into one re-send per window.
    std::weak_ptr<Session> weak = weak_from_this();
    q_->resyncTimer = base::after_func(settings_.resyncDelay, [weak] {
      if (auto s = weak.lock()) s->resendDropped();
    });
  }
}

// On the timer thread: the gathered windows' history, each once, as frames that must arrive.
void Session::resendDropped() {
  std::set<std::string> ids;
  {
    std::lock_guard lk(q_->mu);
    q_->resyncTimer.reset();
    if (q_->done || q_->closing) return;
    ids.insert(q_->resync.begin(), q_->resync.end());
    q_->resync.clear();
  }
  for (const auto& id : ids) {
    auto f = mgr.WindowHistoryFrame(id);
    if (!f) continue;
    if (offer(protocol::share(std::move(*f)), /*must=*/true, /*prio=*/false) == Put::kTooSlow) {
      endTooSlow();
      return;
    }
  }
}

void Session::sendTermData(FramePtr f) {
  std::stop_token st = ctx_ ? ctx_->stop_token() : std::stop_token();
  {
    std::unique_lock lk(q_->mu);
    q_->cv.wait(lk, st, [&] { return q_->done || q_->termTaken < q_->termCap; });
    if (q_->done || q_->termTaken >= q_->termCap) return;
    ++q_->termTaken;
  }
  if (!pushOut(f, st)) {
    std::lock_guard lk(q_->mu);
    if (q_->termTaken > 0) --q_->termTaken;
  }
}

void Session::handleLocalTerm(const ReplyFn& reply, const protocol::Inbound& in) {
  if (!scopeWin.empty()) return reply(protocol::ErrorK(in.reqId, in.windowId, "这个分享链接只能查看和操作被分享的那一个对话"));
  localterm::Manager* lm = mgr.LocalTerms();
  if (lm == nullptr) return reply(protocol::ErrorK(in.reqId, "", "这台电脑上用不了本机终端"));
  ltSeen = true;
  if (!lt_) {
    std::weak_ptr<Session> weak = weak_from_this();
    lt_ = lm->NewClient(
        [weak](const Outbound& f) {
          if (auto s = weak.lock()) s->send(f);
        },
        [weak](const Outbound& f) {
          if (auto s = weak.lock()) s->emitLocalTerm(f);
        });
  }
  lm->Handle(lt_, in);
}

void Session::emitLocalTerm(const Outbound& frame) {
  Outbound f = frame;
  if (!f.MsgKey.empty()) protocol::translate_frame(f, localeOf());
  if (termFrame(f.type)) return sendTermData(protocol::share(std::move(f)));
  std::stop_token st = ctx_ ? ctx_->stop_token() : std::stop_token();
  (void)pushOut(protocol::share(f), st);
}

void Session::guestFilter(const FramePtr& shared) {
  const Outbound& f = shared->frame();
  if (f.type == "windows") {
    Outbound g = f;
    std::erase_if(g.windows, [&](const auto& w) { return w.id != scopeWin; });
    bool one = g.windows.size() == 1;
    std::string engine = one ? g.windows[0].engine : "";
    send(g);
    if (one && noteGuestEngine(engine)) send(deviceInfoFrame());
    return;
  }
  if (f.type == "deviceInfo") {
    send(deviceInfoFrame());
    return;
  }
  if (f.windowId == scopeWin) sendShared(shared);
}

// ---- tasks ----

void Session::writer(const base::Context& ctx) {
  auto q = q_;  // the session may go as soon as writerOn is off
  if (!writeQueued(ctx)) {
    std::lock_guard lk(q->mu);
    q->writerOn = false;
    q->writing = false;
  }
  q->cv.notify_all();
}

bool Session::writeQueued(const base::Context& ctx) {
  // One write deadline for the connection instead of one per frame: it is renewed before a
  // write only when less than nine tenths of the bound is left, so a stuck write ends after
  // 90 to 100 % of writeTimeout and a busy connection makes a timer entry every tenth of it.
  std::optional<base::Context> wctx;
  base::CancelFunc wcancel;
  Clock::time_point wdeadline{};
  auto writeContext = [&]() -> const base::Context& {
    const auto now = Clock::now();
    if (!wctx || wdeadline - now < settings_.writeTimeout * 9 / 10) {
      if (wcancel) wcancel();
      wdeadline = now + settings_.writeTimeout;
      auto [c, cancel] = ctx.with_deadline(wdeadline);
      wctx = std::move(c);
      wcancel = std::move(cancel);
    }
    return *wctx;
  };
  struct Release {
    base::CancelFunc& fn;
    ~Release() {
      if (fn) fn();
    }
  } release{wcancel};
  for (;;) {
    FramePtr f;
    {
      std::unique_lock lk(q_->mu);
      q_->cv.wait(lk, ctx.stop_token(),
                  [&] { return q_->closing || !q_->prio.empty() || !q_->out.empty() || q_->direct; });
      if (q_->closing) {
        return false;
      } else if (!q_->prio.empty()) {
        f = std::move(q_->prio.front());
        q_->prio.pop_front();
      } else if (!q_->out.empty()) {
        f = std::move(q_->out.front().f);
        q_->outUsed -= q_->out.front().bytes;
        q_->out.pop_front();
        if (replacesList(f->frame())) --q_->lists;
        q_->refill();
      } else if (q_->direct && !ctx.done()) {
        // Nothing waits: frames go straight to the connection again.
        q_->writerOn = false;
        return true;
      } else {
        return false;  // the session context ended
      }
      q_->writing = true;
    }
    q_->cv.notify_all();  // room for senders waiting on a full queue

    auto text = f->text(localeOf());
    auto st = conn->WriteText(writeContext(), text.frame, text.json);
    {
      std::lock_guard lk(q_->mu);
      q_->writing = false;
    }
    q_->cv.notify_all();
    const Outbound& sent = text.frame;
    if (!st) {
      writeFailed({sent.type, st.error()});
      return false;
    }
    noteWritten(sent, text.json.size());
    if (termFrame(sent.type)) {
      std::lock_guard lk(q_->mu);
      if (q_->termTaken > 0) --q_->termTaken;
      q_->cv.notify_all();
    }
  }
}

void Session::runTask(const Row& row, const ReplyFn& reply, const protocol::Inbound& in) {
  {
    std::unique_lock lk(q_->mu);
    std::stop_token st = ctx_ ? ctx_->stop_token() : std::stop_token();
    q_->cv.wait(lk, st, [&] { return q_->tasks < q_->taskCap; });
    if (q_->tasks >= q_->taskCap) return;  // the session ended while waiting
    ++q_->tasks;
  }
  // Task-mode operations outlive the session if they must; they hold it alive.
  base::go([self = shared_from_this(), run = row.run, reply, in]() {
    run(*self, *self->parent_, reply, in);
    {
      std::lock_guard lk(self->q_->mu);
      --self->q_->tasks;
    }
    self->q_->cv.notify_all();
  });
}

// ---- Run ----

void Session::Run(const base::Context& parent) {
  if (conn->ReadsAsync()) {
    auto over = std::make_shared<std::promise<void>>();
    auto finished = over->get_future();
    Start(parent, [over] { over->set_value(); });
    finished.wait();
    return;
  }
  begin(parent);
  base::Error readErr;
  for (;;) {
    auto in = conn->Read(*ctx_);
    if (!in) {
      readErr = in.error();
      break;
    }
    dispatch(*ctx_, serving_->reply, *in);
  }
  finish(readErr);
}

void Session::Start(const base::Context& parent, std::function<void()> ended) {
  if (!conn->ReadsAsync()) {
    // Its reads wait, so it is served here, in the task that called, as Run serves it.
    Run(parent);
    if (ended) ended();
    return;
  }
  begin(parent);
  serving_->ended = std::move(ended);
  readNext();
}

void Session::readNext() {
  conn->ReadAsync(*ctx_, [self = shared_from_this()](base::Result<protocol::Inbound> in) mutable {
    // A client's keep-alive ping is answered here, on the connection's I/O thread: its pong only
    // queues, and a worker's wake would cost more than the answer.
    if (in && in->type == "ping") {
      self->dispatch(*self->ctx_, self->serving_->reply, *in);
      return self->readNext();
    }
    // Requests run on a worker: an operation may block, the connection's I/O thread may not.
    auto keep = self;
    if (!base::try_go([self = std::move(self), in = std::move(in)]() mutable { self->onRead(std::move(in)); }))
      keep->finish(base::Error("no thread to serve the request"));  // this session ends, the server goes on
  });
}

void Session::onRead(base::Result<protocol::Inbound> in) {
  if (!in) return finish(in.error());
  dispatch(*ctx_, serving_->reply, *in);
  readNext();
}

void Session::begin(const base::Context& parent) {
  auto [ctx, cancel] = parent.with_cancel();
  parent_ = parent;
  cancelSession_ = cancel;
  serving_ = std::make_unique<Serving>();
  serving_->cancel = cancel;
  {
    std::lock_guard lk(q_->mu);
    ctx_ = ctx;
    startWriterLocked();  // for frames sent before the session ran
  }
  if (conn->PingsAsync()) {
    armPing();
  } else {
    try {
      serving_->ka = std::thread([this, ctx = ctx] { keepAlive(ctx); });
    } catch (const std::system_error&) {
      base::logf("session: no thread for its keep-alive; the session ends");  // the server goes on
      cancel();
    }
  }

  std::weak_ptr<Session> weak = weak_from_this();
  FrameFn sub;
  if (scopeWin.empty()) {
    sub = [weak](const FramePtr& f) {
      if (auto s = weak.lock()) s->sendShared(f);
    };
  } else {
    sub = [weak](const FramePtr& f) {
      if (auto s = weak.lock()) s->guestFilter(f);
    };
  }
  serving_->subn = mgr.Subscribe(sub);
  bindClient = serving_->subn.setClientName;
  // Built from the model cache as it is: a connection launches no engine.
  // Moved into their shared frames: an Outbound is large, and these are built per connection.
  if (Outbound dev = deviceInfoFrame(); !dev.host.empty() || !dev.os.empty())
    sendShared(protocol::share(std::move(dev)));
  if (auto ice = mgr.ICEServers(); !ice.empty()) {
    Outbound f;
    f.type = "iceConfig";
    f.ice = std::move(ice);
    sendShared(protocol::share(std::move(f)));
  }

  serving_->start = Clock::now();
  serving_->reply = [weak](const Outbound& f) {
    if (auto s = weak.lock()) s->send(f);
  };
}

void Session::finish(const base::Error& readErr) {
  const base::Context& ctx = *ctx_;
  const base::CancelFunc& cancel = serving_->cancel;
  Subscription& subn = serving_->subn;
  std::string reason = readErr.message();
  if (ctx.done()) reason = "server side: " + reason;
  auto secs = std::chrono::round<std::chrono::seconds>(Clock::now() - serving_->start);
  stopWatch();
  closeRTC();
  closeRemotes();
  closeVM();
  if (lt_) lt_->Close();  // its terminals run on
  if (subn.unsubscribe) subn.unsubscribe();
  {
    // A frame already on its way is let finish: cancelling a write fails the connection, and
    // it would then end without its closing message.
    std::unique_lock lk(q_->mu);
    q_->closing = true;
    q_->cv.notify_all();
    q_->cv.wait_for(lk, settings_.closeGrace, [&] { return !q_->writing; });
  }
  cancel();
  stopKeepAlive();
  std::shared_ptr<base::Timer> resync;
  {
    std::unique_lock lk(q_->mu);
    q_->cv.wait(lk, [&] { return !q_->writerOn; });
    resync = std::move(q_->resyncTimer);
  }
  if (resync) resync->stop();
  // Counted once the writer is done, so the last frame written is in the figures.
  base::logf("session ended after {} ({} frames / ~{} written): {}", base::format_duration(secs),
             framesWritten_.load(), humanBytes(bytesWritten_.load()), reason);
  if (auto s = acct.summary(); !s.empty()) base::logf("session frames: {}", s);
  (void)conn->Close();
  {
    std::lock_guard lk(q_->mu);
    q_->done = true;
  }
  q_->cv.notify_all();
  if (serving_->ka.joinable()) serving_->ka.join();
  if (auto ended = std::move(serving_->ended)) ended();
}

}  // namespace zvt::session
