/*
 * Stops a window's turn, normally by asking the engine to interrupt and then by force if the turn
 * outlives a grace period. Cancel is the user's path: it records the stop, withdraws follow-ups
 * and ends the running turn, or turns to stopIdleTurn when there is no own turn to cancel. The
 * recorded stop later lets beginHoldIfStopped decide whether a turn the engine starts by itself is
 * held, and holdSelfTurn interrupts such a turn. Timers started through afterDelay check the
 * window or engine again before forcing anything, because the turn may have ended or been replaced
 * meanwhile.
 */
#include "server/window/turn/stophold.hpp"

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/window/record/events.hpp"
#include "server/window/turn/followup.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

namespace {

using Lock = base::MutexLock;

std::string dur(std::chrono::nanoseconds d) { return base::format_duration(d); }
std::string sinceMs(Time at) {
  return dur(std::chrono::duration_cast<std::chrono::milliseconds>(Window::clock()() - at));
}

// Interrupting is an optional ability of the engine: one that does not implement Interrupter gives
// false, just like one that declines, and callers then fall back to a harder stop.
bool engineInterrupt(Manager& m, const std::string& id) {
  auto* in = dynamic_cast<executor::Interrupter*>(m.exec.get());
  return in != nullptr && in->Interrupt(id);
}

void engineClose(Manager& m, const std::string& id) {
  if (auto* c = dynamic_cast<executor::Closer*>(m.exec.get())) c->Close(id);
}

}  // namespace

StopSettings& stopSettings() {
  static StopSettings s;
  return s;
}

void afterDelay(Manager& m, std::chrono::milliseconds d, std::function<void()> fn) {
  m.runDetached([&m, d, fn = std::move(fn)] {
    if (m.baseCtx.sleep_for(d)) fn();
  });
}

// --- Window operations ---

bool beginStop(Window& w, uint64_t seq) {
  Time now = Window::clock()();
  Lock l(w.mu);
  // An equal stopSeq means this turn is already being stopped. Returning false keeps a repeated
  // tap from moving stopAt or starting a second grace timer.
  if (w.stopSeq == seq) return false;
  w.stopSeq = seq;
  w.stopAt = now;
  return true;
}

bool turnStillRunning(const Window& w, uint64_t seq) {
  Lock l(w.mu);
  // The number guards a late timer: if turn 4 was stopped and turn 5 has begun within the grace,
  // turnSeq is 5 and the timer for 4 must not kill it.
  return w.cancel && w.turnSeq == seq;
}

void markIdleStop(Window& w) {
  Time now = Window::clock()();
  Lock l(w.mu);
  w.idleStopAt = now;
}

std::optional<Time> takeIdleStopAt(Window& w) {
  Lock l(w.mu);
  if (w.idleStopAt == Time{}) return std::nullopt;
  return std::exchange(w.idleStopAt, Time{});
}

// Taking the cancel leaves the window without one, so only one caller can get it and
// turnStillRunning turns false at once.
CancelFn takeCancel(Window& w) {
  Lock l(w.mu);
  return std::exchange(w.cancel, nullptr);
}

void noteUserStop(Window& w) {
  Time now = Window::clock()();
  Lock l(w.mu);
  w.hold.at = now;
  // Without live background work only the stop time is renewed. Otherwise the ids are added to
  // those kept from earlier stops; the set absorbs repeats.
  if (!w.bgLive) return;
  for (const auto& t : w.bgTaskList)
    if (!t.id.empty()) w.hold.bg.insert(t.id);
}

void liftUserStop(Window& w) {
  Lock l(w.mu);
  // A hold already in progress outlives the reset, because the held turn still has to be ended;
  // takeHolding clears that mark.
  bool holding = w.hold.holding;
  w.hold = stopHold{};
  w.hold.holding = holding;
}

void noteBgForStop(Window& w, const std::vector<protocol::BgTask>& list) {
  Time now = Window::clock()();
  Lock l(w.mu);
  // Only tasks noted at the stop matter. With a and b noted and b and c now live, a is erased and
  // bgDoneAt is set, b stays, and c is not added.
  if (w.hold.at == Time{} || w.hold.bg.empty()) return;
  std::set<std::string> live;
  for (const auto& t : list) live.insert(t.id);
  bool ended = false;
  for (auto it = w.hold.bg.begin(); it != w.hold.bg.end();) {
    if (live.count(*it) == 0) {
      it = w.hold.bg.erase(it);
      ended = true;
    } else {
      ++it;
    }
  }
  if (ended) w.hold.bgDoneAt = now;
}

bool beginHoldIfStopped(Window& w) {
  Time now = Window::clock()();
  auto window = stopSettings().holdWindow;
  Lock l(w.mu);
  if (w.hold.at == Time{}) return false;
  // Either time is enough. With a holdWindow of 60 s, a stop at 0 s and a noted task ending at 300
  // s, a turn starting at 320 s is held because only 20 s have passed since the task ended; one at
  // 400 s is not.
  bool recent = now - w.hold.at <= window;
  bool bgRecent = w.hold.bgDoneAt != Time{} && now - w.hold.bgDoneAt <= window;
  if (!recent && !bgRecent) return false;
  w.hold.holding = true;
  return true;
}

bool takeHolding(Window& w) {
  Lock l(w.mu);
  return std::exchange(w.hold.holding, false);
}

bool isHolding(const Window& w) {
  Lock l(w.mu);
  return w.hold.holding;
}

// --- Manager operations ---

bool engineIdleTurn(Manager& m, const Window& w) {
  auto* r = dynamic_cast<executor::IdleTurnReporter*>(m.exec.get());
  return r != nullptr && r->IdleTurnActive(w.ID);
}

namespace {

// The running turn's end: the engine is asked to interrupt, and the turn is killed when it
// cannot be or has not stopped within the grace.
template <class CancelOp>
void endRunningTurn(Manager& m, const std::shared_ptr<Window>& w, CancelOp cancel, uint64_t seq) {
  auto grace = stopSettings().grace;
  // While the engine reports an idle turn, no interrupt is sent and the cancel below runs at once,
  // without the grace.
  if (!engineIdleTurn(m, *w) && engineInterrupt(m, w->ID)) {
    base::logf(
        "[stop] window={} — asked the engine to interrupt this turn; force-killing if it has not stopped within {}",
        w->ID, dur(grace));
    // The task holds its own shared_ptr and a copy of the cancel, so both stay valid even if the
    // window leaves the manager during the grace.
    afterDelay(m, grace, [&m, w, seq = seq, cancel = cancel, grace] {
      if (!turnStillRunning(*w, seq)) return;
      base::logf("[stop] window={} — interrupt had no effect after {}, force-killing", w->ID, dur(grace));
      cancel();
    });
    return;
  }
  base::logf("[stop] window={} — force-killing this turn", w->ID);
  cancel();
}

}  // namespace

void Cancel(Manager& m, const std::string& windowId) {
  auto w = m.get(windowId);
  if (!w) return;
  // The stop is recorded before looking for a turn, so it can hold later self-started turns even
  // when nothing is running now.
  noteUserStop(*w);
  auto [cancel, seq] = peekCancel(*w);
  if (!cancel) {
    // A turn that has begun but not yet stored its cancel takes the early stop itself. Otherwise
    // the window has no own turn in that gap, and what remains is a turn the engine started.
    if (!noteEarlyStop(*w)) stopIdleTurn(m, w);
    return;
  }
  if (!beginStop(*w, seq)) {
    base::logf("[stop] window={} — this turn is already stopping (repeated tap), ignoring", w->ID);
    return;
  }
  // This comes before the interrupt, so that the engine does not go on with a queued follow-up as
  // soon as its turn is cut short.
  withdrawFollowUps(m, w);
  endRunningTurn(m, w, cancel, seq);
}

void StopTurn(Manager& m, const std::string& windowId) {
  auto w = m.get(windowId);
  if (!w) return;
  auto [cancel, seq] = peekCancel(*w);
  if (!cancel || !beginStop(*w, seq)) return;
  endRunningTurn(m, w, cancel, seq);
}

void Interrupt(Manager& m, const std::string& windowId) {
  auto w = m.get(windowId);
  if (!w || getState(*w) != "running") return;
  // Softer than Cancel: an accepted interrupt has no grace timer behind it, and no user stop is
  // recorded. The cancel is used only when the engine did not take the interrupt.
  if (engineInterrupt(m, w->ID)) return;
  if (auto cancel = takeCancel(*w)) {
    cancel();
    return;
  }
  (void)noteEarlyStop(*w);
}

void stopIdleTurn(Manager& m, const std::shared_ptr<Window>& w) {
  if (!engineIdleTurn(m, *w)) {
    base::logf(
        "[stop] window={} state={} — no turn to stop (already stopped, or a session running in the computer's "
        "terminal)",
        w->ID, getState(*w));
    return;
  }
  // The time is noted before the interrupt, so it is already there when the turn ends.
  markIdleStop(*w);
  auto grace = stopSettings().grace;
  if (!engineInterrupt(m, w->ID)) {
    killIdleTurn(m, w);
    return;
  }
  base::logf(
      "[stop] window={} — self-started turn: asked the engine to interrupt; closing the process if it has not "
      "stopped within {}",
      w->ID, dur(grace));
  afterDelay(m, grace, [&m, w, grace] {
    if (!engineIdleTurn(m, *w)) return;
    base::logf("[stop] window={} — self-started turn: interrupt had no effect after {}, closing the process", w->ID,
               dur(grace));
    killIdleTurn(m, w);
  });
}

void killIdleTurn(Manager& m, const std::shared_ptr<Window>& w) {
  engineClose(m, w->ID);
  // Taken before the mirror check, so a stop time is not left behind for a later turn when the
  // mirror has already ended.
  auto at = takeIdleStopAt(*w);
  // Whoever ends the mirror first reports the end. If it is already over, nothing is marked or
  // broadcast a second time.
  if (!endIdleMirror(*w)) return;
  if (at)
    base::logf("[stop] window={} — self-started turn stopped {} after stop was tapped (process closed)", w->ID,
               sinceMs(*at));
  setLastTurnEnd(*w, "cancelled");
  pinCancelled(*w);
  m.broadcast(windowStateFrame(*w));
}

void withdrawFollowUps(Manager& m, const std::shared_ptr<Window>& w) {
  auto* fu = dynamic_cast<executor::FollowUpper*>(m.exec.get());
  if (fu == nullptr) return;
  // With nothing marked there is no change to show, so neither a log line nor a broadcast follows.
  auto ids = markFollowUpsWithdrawn(*w);
  if (ids.empty()) return;
  for (const auto& id : ids)
    if (!fu->CancelFollowUp(w->ID, id)) takeFollowUp(*w, id);
  base::logf(
      "[stop] window={} — withdrew {} follow-up(s) the engine had not read yet, so it has nothing to carry on with "
      "after the interrupt",
      w->ID, ids.size());
  m.broadcast(windowStateFrame(*w));
}

void holdSelfTurn(Manager& m, const std::shared_ptr<Window>& w) {
  if (!engineInterrupt(m, w->ID)) {
    closeHeld(m, *w);
    return;
  }
  auto grace = stopSettings().grace;
  base::logf(
      "[stop] window={} — the user stopped this conversation and has not sent anything since; a background task woke "
      "the engine, so that self-started turn is being interrupted (closing the process if it has not stopped within "
      "{})",
      w->ID, dur(grace));
  afterDelay(m, grace, [&m, w, grace] {
    // Both must still be true: the hold may have been taken meanwhile, and a turn that stopped in
    // time needs no process close.
    if (!isHolding(*w) || !engineIdleTurn(m, *w)) return;
    base::logf("[stop] window={} — held self-started turn: interrupt had no effect after {}, closing the process",
               w->ID, dur(grace));
    closeHeld(m, *w);
  });
}

void closeHeld(Manager& m, Window& w) {
  engineClose(m, w.ID);
  // The hold is over once the process is closed. Noting the turn end then makes inOwnTail true for
  // a short time.
  takeHolding(w);
  noteOwnTurnEnd(w);
}

}  // namespace zvt::window
