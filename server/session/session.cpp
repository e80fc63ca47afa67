#include "server/session/session.hpp"

#include <algorithm>
#include <set>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/protocol/frames.hpp"

namespace zvt::session {

using protocol::FramePtr;
using protocol::Outbound;
using Clock = std::chrono::steady_clock;

// Everything that tasks outliving a request or the session may still touch.
struct Session::Queues {
  // Frames are shared with the other sessions, never changed: each is translated and
  // encoded once per locale, when a writer first needs it.
  struct Item {
    FramePtr f;
    size_t bytes = 0;
  };
  enum class Put { kOut, kHeld, kDropped, kTooSlow, kEnded };

  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<FramePtr> prio;         // guarded by mu
  std::deque<Item> out;              // guarded by mu
  std::deque<Item> held;             // guarded by mu: must-deliver frames waiting for room in out
  size_t outUsed = 0, heldUsed = 0;  // guarded by mu: footprints of out and held
  std::deque<std::string> resync;    // guarded by mu
  size_t termTaken = 0;              // guarded by mu
  size_t tasks = 0;                  // guarded by mu
  bool done = false;                 // guarded by mu
  bool closing = false;              // the session is ending: no new frame is taken; mu
  bool writing = false;              // a frame is being written; mu
  bool tooSlow = false;              // the held frames overflowed; mu
  size_t outCap, prioCap, heldCap, outBytes, heldBytes, resyncCap, termCap, taskCap;

  // While must-deliver frames wait, `out` counts as full, so that they go first.
  bool outRoom(size_t bytes) const {
    return held.empty() && out.size() < outCap && (out.empty() || outUsed + bytes <= outBytes);
  }
  void putOut(FramePtr f, size_t bytes) {
    out.push_back({std::move(f), bytes});
    outUsed += bytes;
  }
  // Moves waiting must-deliver frames into the room the writer just made; mu held.
  void refill() {
    while (!held.empty()) {
      const size_t b = held.front().bytes;
      if (out.size() >= outCap || (!out.empty() && outUsed + b > outBytes)) break;
      Item it = std::move(held.front());
      held.pop_front();
      heldUsed -= it.bytes;
      putOut(std::move(it.f), it.bytes);
    }
  }

  bool tryPrio(const FramePtr& f) {
    {
      std::lock_guard lk(mu);
      if (done || tooSlow || prio.size() >= prioCap) return false;
      prio.push_back(f);
    }
    cv.notify_all();
    return true;
  }
  // Never waits: into `out` when it has room, else a must-deliver frame is held and any
  // other dropped. A client that lets the held frames overflow is too slow.
  Put offer(const FramePtr& f, bool must) {
    const size_t bytes = queuedFootprint(f->frame());
    Put r;
    {
      std::lock_guard lk(mu);
      if (done || tooSlow) return Put::kEnded;
      if (outRoom(bytes)) {
        putOut(f, bytes);
        r = Put::kOut;
      } else if (!must) {
        return Put::kDropped;
      } else if (held.size() < heldCap && (held.empty() || heldUsed + bytes <= heldBytes)) {
        held.push_back({f, bytes});
        heldUsed += bytes;
        r = Put::kHeld;
      } else {
        tooSlow = true;
        return Put::kTooSlow;
      }
    }
    cv.notify_all();
    return r;
  }
  bool tryResync(const std::string& id) {
    {
      std::lock_guard lk(mu);
      if (resync.size() >= resyncCap) return false;
      resync.push_back(id);
    }
    cv.notify_all();
    return true;
  }
  // Waits for room in `out` until the session is done or `st` stops; false if it gave up.
  bool pushOut(FramePtr f, std::stop_token st) {
    const size_t bytes = queuedFootprint(f->frame());
    std::unique_lock lk(mu);
    cv.wait(lk, st, [&] { return done || tooSlow || outRoom(bytes); });
    if (done || tooSlow || !outRoom(bytes)) return false;
    putOut(std::move(f), bytes);
    lk.unlock();
    cv.notify_all();
    return true;
  }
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

  if (f.type == "pong" && q_->tryPrio(shared)) return;
  switch (q_->offer(shared, protocol::must_deliver(f.type))) {
    case Queues::Put::kOut:
    case Queues::Put::kEnded:
      return;
    case Queues::Put::kHeld:
      if (f.type == "turnDone" && !f.windowId.empty() && takeDrop(f.windowId)) q_->tryResync(f.windowId);
      return;
    case Queues::Put::kDropped:
      if (f.type == "output" && !f.windowId.empty()) {
        noteDrop(f.windowId);
        q_->tryResync(f.windowId);
      }
      return;
    case Queues::Put::kTooSlow:
      // Ending this one session is the bound; the frames it could not take are lost with it.
      base::logf("session too slow: the client reads nothing while {} frames that must reach it wait, closing",
                 settings_.heldCap);
      if (cancelSession_) cancelSession_();
      return;
  }
}

void Session::sendTermData(const Outbound& frame) {
  FramePtr f = protocol::share(frame);
  std::stop_token st = ctx_ ? ctx_->stop_token() : std::stop_token();
  {
    std::unique_lock lk(q_->mu);
    q_->cv.wait(lk, st, [&] { return q_->done || q_->termTaken < q_->termCap; });
    if (q_->done || q_->termTaken >= q_->termCap) return;
    ++q_->termTaken;
  }
  q_->pushOut(std::move(f), st);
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
      q_->cv.wait(lk, ctx.stop_token(), [&] { return q_->closing || !q_->prio.empty() || !q_->out.empty(); });
      if (q_->closing) {
        return;
      } else if (!q_->prio.empty()) {
        f = std::move(q_->prio.front());
        q_->prio.pop_front();
      } else if (!q_->out.empty()) {
        f = std::move(q_->out.front().f);
        q_->outUsed -= q_->out.front().bytes;
        q_->out.pop_front();
        q_->refill();
      } else {
        return;  // the session context ended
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
      base::logf("write failed on {} frame (session had written {} frames / ~{}), closing: {}", sent.type,
                 framesWritten_.load(), humanBytes(bytesWritten_.load()), st.error().message());
      if (cancelSession_) cancelSession_();
      return;
    }
    framesWritten_ += 1;
    bytesWritten_ += estimateSize(sent);
    acct.note(sent, text.json.size());
    if (sent.type == "termData" || sent.type == "ltData" || sent.type == "ltSnapshot") {
      std::lock_guard lk(q_->mu);
      if (q_->termTaken > 0) --q_->termTaken;
      q_->cv.notify_all();
    }
  }
}

void Session::keepAlive(const base::Context& ctx) {
  int fails = 0;
  while (ctx.sleep_for(settings_.pingEvery)) {
    auto [pctx, cancel] = ctx.with_timeout(settings_.pingTimeout);
    auto st = conn->Ping(pctx);
    cancel();
    if (ctx.done()) return;
    if (st) {
      fails = 0;
      continue;
    }
    if (++fails >= 2) {
      base::logf(
          "keepalive: client does not answer WebSocket pings (normal for the iOS app — it uses its own app-level "
          "heartbeat); stopping WS keepalive for this session.");
      return;
    }
  }
}

void Session::resyncWorker(const base::Context& ctx) {
  auto st = ctx.stop_token();
  for (;;) {
    std::set<std::string> ids;
    {
      std::unique_lock lk(q_->mu);
      q_->cv.wait(lk, st, [&] { return q_->done || !q_->resync.empty(); });
      if (q_->done || ctx.done()) return;
      // Drops within the delay are gathered into one re-send per window.
      q_->cv.wait_for(lk, st, settings_.resyncDelay, [&] { return q_->done; });
      if (q_->done || ctx.done()) return;
      ids.insert(q_->resync.begin(), q_->resync.end());
      q_->resync.clear();
    }
    for (const auto& id : ids) {
      auto f = mgr.WindowHistoryFrame(id);
      if (f && !q_->pushOut(protocol::share(std::move(*f)), st)) return;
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
  std::thread([self = shared_from_this(), run = row.run, reply, in]() {
    run(*self, *self->parent_, reply, in);
    {
      std::lock_guard lk(self->q_->mu);
      --self->q_->tasks;
    }
    self->q_->cv.notify_all();
  }).detach();
}

// ---- Run ----

void Session::Run(const base::Context& parent) {
  auto [ctx, cancel] = parent.with_cancel();
  parent_ = parent;
  ctx_ = ctx;
  cancelSession_ = cancel;
  std::thread w([this, ctx = ctx] { writer(ctx); });
  std::thread ka([this, ctx = ctx] { keepAlive(ctx); });
  std::thread rs([this, ctx = ctx] { resyncWorker(ctx); });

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
  Subscription subn = mgr.Subscribe(sub);
  bindClient = subn.setClientName;
  auto [host, os] = mgr.DeviceInfo();
  // Built from the model cache as it is: a connection launches no engine.
  if (!host.empty() || !os.empty()) send(deviceInfoFrame());
  if (auto ice = mgr.ICEServers(); !ice.empty()) {
    Outbound f;
    f.type = "iceConfig";
    f.ice = std::move(ice);
    send(f);
  }

  auto start = Clock::now();
  ReplyFn reply = [weak](const Outbound& f) {
    if (auto s = weak.lock()) s->send(f);
  };
  base::Error readErr;
  for (;;) {
    auto in = conn->Read(ctx);
    if (!in) {
      readErr = in.error();
      break;
    }
    dispatch(ctx, reply, *in);
  }

  std::string reason = readErr.message();
  if (ctx.done()) reason = "server side: " + reason;
  auto secs = std::chrono::round<std::chrono::seconds>(Clock::now() - start);
  stopWatch();
  closeRTC();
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
  w.join();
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
  ka.join();
  rs.join();
}

// ---- accounting ----

size_t queuedFootprint(const Outbound& f) {
  size_t n = sizeof(Outbound) + f.data.size() + f.message.size() + f.text.size();
  for (const auto& e : f.events) n += sizeof(e) + e.kind.size() + e.text.size();
  n += f.windows.size() * sizeof(protocol::WindowInfo);
  return n;
}

int64_t estimateSize(const Outbound& f) {
  int64_t n = 64 + static_cast<int64_t>(f.data.size());
  for (const auto& e : f.events) n += 64 + static_cast<int64_t>(e.kind.size() + e.text.size());
  return n;
}

std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{}B", n);
  if (n < 1048576) return fmt::format("{:.0f}KB", static_cast<double>(n) / 1024);
  return fmt::format("{:.1f}MB", static_cast<double>(n) / 1048576);
}

void sessionAcct::note(const Outbound& f, size_t jsonSize) {
  int64_t size = (f.events.empty() && f.data.empty()) ? static_cast<int64_t>(jsonSize) : estimateSize(f);
  std::lock_guard lk(mu_);
  auto& t = byType_[f.type];
  t.frames++;
  t.bytes += size;
  if (f.type == "history") {
    auto& w = byWindow_[f.windowId];
    w.frames++;
    w.bytes += size;
  }
}

namespace {

std::string entries(const std::map<std::string, frameAcct>& m, size_t max, size_t cut) {
  std::vector<std::pair<std::string, frameAcct>> v(m.begin(), m.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    if (a.second.bytes != b.second.bytes) return a.second.bytes > b.second.bytes;
    return a.first < b.first;
  });
  std::vector<std::string> parts;
  for (size_t i = 0; i < v.size() && i < max; ++i) {
    std::string name = cut ? v[i].first.substr(0, cut) : v[i].first;
    parts.push_back(fmt::format("{} {}×{}", name, v[i].second.frames, humanBytes(v[i].second.bytes)));
  }
  if (v.size() > max) parts.push_back(fmt::format("+{} more", v.size() - max));
  return base::join(parts, ", ");
}

}  // namespace

std::string sessionAcct::summary() const {
  std::lock_guard lk(mu_);
  if (byType_.empty()) return "";
  std::string s = entries(byType_, 8, 0);
  if (!byWindow_.empty()) s += "; history by window: " + entries(byWindow_, 6, 8);
  return s;
}

}  // namespace zvt::session
