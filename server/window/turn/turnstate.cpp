/*
 * Keeps a window's turn state and its message queue, each change made under the window lock. A
 * turn starts through tryBeginTurn, gets its cancel through setCancel and ends in finishAndNext,
 * which either goes idle or moves the next queued message straight into flight. A mirror also
 * shows as "running" but is not an own turn, so an own turn may take it over while the reverse is
 * refused. The remaining functions save and restore the queue, track dispatch ids and spot
 * repeated commands.
 */
#include "server/window/turn/turnstate.hpp"

#include <utility>

#include "base/strings.hpp"
#include "server/window/core/tuning.hpp"

namespace zvt::window {

namespace {

using Lock = base::MutexLock;

constexpr size_t kRecentCmds = 16;
constexpr auto kDuplicateWindow = std::chrono::minutes(30);
constexpr size_t kDuplicateMinRunes = 20;

int64_t msOf(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace


bool tryBeginTurn(Window& w) {
  int64_t now = nowMs();
  Lock l(w.mu);
  // Only an own turn blocks the start. A mirror is replaced, which is why the mirroring flag is
  // cleared next.
  if (w.state == "running" && !w.mirroring) return false;
  w.mirroring = false;
  w.state = "running";
  w.turnStartMs = now;
  w.lastTurnEnd.clear();
  // Opens the gap in which noteEarlyStop accepts a stop; setCancel closes it. Clearing stopEarly
  // keeps a stop meant for an earlier turn from ending this one.
  w.cancelPending = true;
  w.stopEarly = false;
  return true;
}

std::string getState(const Window& w) {
  Lock l(w.mu);
  return w.state;
}

bool isMirroring(const Window& w) {
  Lock l(w.mu);
  return w.mirroring;
}

void setMirror(Window& w, bool on) {
  int64_t now = nowMs();
  Lock l(w.mu);
  w.mirroring = on;
  w.state = on ? "running" : "idle";
  if (on && w.turnStartMs == 0) w.turnStartMs = now;
}

bool beginIdleMirror(Window& w) {
  int64_t now = nowMs();
  Lock l(w.mu);
  // An own turn keeps its state. Calling this again on a mirror succeeds and leaves the start time
  // as it was.
  if (w.state == "running" && !w.mirroring) return false;
  w.mirroring = true;
  w.state = "running";
  if (w.turnStartMs == 0) w.turnStartMs = now;
  return true;
}

bool endIdleMirror(Window& w) {
  Time now = Window::clock()();
  Lock l(w.mu);
  // False tells the caller that the mirror was already ended or taken over by an own turn, so the
  // state here is not its to change.
  if (!w.mirroring) return false;
  w.mirroring = false;
  w.state = "idle";
  w.ownTurnEndAt = now;
  return true;
}

void endMirror(Window& w) {
  Lock l(w.mu);
  w.mirroring = false;
  w.state = "idle";
  w.turnStartMs = 0;
}

bool inOwnTail(const Window& w) {
  Time now = Window::clock()();
  Lock l(w.mu);
  return w.ownTurnEndAt != Time{} && now - w.ownTurnEndAt < tuning::kOwnTail;
}

void setLastTurnEnd(Window& w, std::string end) {
  Lock l(w.mu);
  w.lastTurnEnd = std::move(end);
}

std::string turnEnd(const Window& w) {
  Lock l(w.mu);
  return w.lastTurnEnd;
}

std::optional<pendingMsg> finishAndNext(Window& w, bool failed) {
  Time now = Window::clock()();
  Lock l(w.mu);
  // The ending message leaves inflight below, but holdsDispatch must still find its dispatch id
  // until endingDispatch is cleared.
  w.endingDispatch = w.inflight.dispatch;
  // After a failure the queue is kept but not continued. On success with a and b queued, a is
  // returned, becomes inflight and starting, and only b stays queued.
  if (!failed && !w.pending.empty()) {
    pendingMsg next = std::move(w.pending.front());
    w.pending.erase(w.pending.begin());
    w.inflight = next;
    w.starting = next.display;
    // The state never passes through idle between two messages, so no tryBeginTurn or
    // takePendingIfIdle can slip in between.
    w.state = "running";
    w.turnStartMs = msOf(now);
    w.lastTurnEnd.clear();
    w.cancelPending = true;
    w.stopEarly = false;
    return next;
  }
  w.state = failed ? "error" : "idle";
  w.turnStartMs = 0;
  w.ownTurnEndAt = now;
  w.inflight = {};
  return std::nullopt;
}

bool takeForkPending(Window& w) {
  Lock l(w.mu);
  return std::exchange(w.forkPending, false);
}

void enqueueMsg(Window& w, pendingMsg m) {
  Lock l(w.mu);
  w.pending.push_back(std::move(m));
}

void enqueue(Window& w, std::string prompt, std::string display) {
  enqueueMsg(w, pendingMsg{std::move(prompt), std::move(display), "", ""});
}

void requeueFront(Window& w, pendingMsg m) {
  Lock l(w.mu);
  w.pending.insert(w.pending.begin(), std::move(m));
}

std::optional<pendingMsg> takeNextPending(Window& w) {
  Lock l(w.mu);
  if (w.pending.empty()) return std::nullopt;
  pendingMsg m = std::move(w.pending.front());
  w.pending.erase(w.pending.begin());
  return m;
}

std::optional<pendingMsg> takePendingIfIdle(Window& w) {
  Lock l(w.mu);
  // The state check and the removal share one lock, so a turn cannot begin between them.
  if (w.state == "running" || w.pending.empty()) return std::nullopt;
  pendingMsg m = std::move(w.pending.front());
  w.pending.erase(w.pending.begin());
  return m;
}

bool hasPending(const Window& w) {
  Lock l(w.mu);
  return !w.pending.empty();
}

void setInflightMsg(Window& w, pendingMsg m) {
  Lock l(w.mu);
  w.inflight = std::move(m);
}

std::string inflightDispatch(const Window& w) {
  Lock l(w.mu);
  return w.inflight.dispatch;
}

std::vector<persistedPending> pendingSnapshot(const Window& w) {
  Lock l(w.mu);
  std::vector<persistedPending> out;
  // An empty display means no message is in flight, and the queue alone is saved.
  if (!w.inflight.display.empty()) {
    out.push_back({w.inflight.prompt, w.inflight.display, w.inflight.dispatch, w.inflight.cmdID});
    out.back().inflight = true;
  }
  for (const auto& p : w.pending) out.push_back({p.prompt, p.display, p.dispatch, p.cmdID});
  return out;
}

void restorePending(Window& w, const std::vector<persistedPending>& list) {
  if (list.empty()) return;
  Lock l(w.mu);
  // The saved list is appended, so its first entry reaches the front only if the queue was empty;
  // otherwise the mark would point at the wrong message.
  if (w.pending.empty() && list.front().inflight) w.frontWasInflight = true;
  for (const auto& p : list) w.pending.push_back({p.prompt, p.display, p.dispatch, p.cmdId});
}

void clearPending(Window& w) {
  Lock l(w.mu);
  w.pending.clear();
  w.starting.clear();
  w.inflight = {};
  w.frontWasInflight = false;
}

void clearStarting(Window& w) {
  Lock l(w.mu);
  w.starting.clear();
}

// Removes queued messages that carry a dispatch id and returns those ids in queue order. The
// others keep their order, and the message in flight is not touched.
std::vector<std::string> dropDispatched(Window& w) {
  Lock l(w.mu);
  std::vector<std::string> ids;
  std::vector<pendingMsg> keep;
  for (auto& p : w.pending) {
    if (p.dispatch.empty()) {
      keep.push_back(std::move(p));
    } else {
      ids.push_back(p.dispatch);
    }
  }
  w.pending = std::move(keep);
  return ids;
}

bool holdsDispatch(const Window& w, const std::string& dispatch) {
  // Ordinary messages have an empty dispatch, so an empty id would otherwise match them.
  if (dispatch.empty()) return false;
  Lock l(w.mu);
  if (w.inflight.dispatch == dispatch || w.endingDispatch == dispatch) return true;
  for (const auto& p : w.pending)
    if (p.dispatch == dispatch) return true;
  return false;
}

bool pendingHasDispatch(const Window& w) {
  Lock l(w.mu);
  for (const auto& p : w.pending)
    if (!p.dispatch.empty()) return true;
  return false;
}

bool takeFrontWasInflight(Window& w) {
  Lock l(w.mu);
  return std::exchange(w.frontWasInflight, false);
}

bool isDuplicateCommand(const Window& w, const std::string& display, const std::string& cmdID) {
  Time now = Window::clock()();
  // Counts code points, not bytes. Short texts such as "yes" are often repeated on purpose, so
  // they count as duplicates only by id.
  bool longText = base::rune_count(display) >= kDuplicateMinRunes;
  Lock l(w.mu);
  for (const auto& r : w.recentCmds) {
    if (now - r.at > kDuplicateWindow) continue;
    // When both sides have an id, the ids alone decide: the same long text under a new id is a new
    // command. Text is compared only if one side has no id.
    if (!cmdID.empty() && !r.cmdID.empty()) {
      if (cmdID == r.cmdID) return true;
      continue;
    }
    if (longText && display == r.display) return true;
  }
  return false;
}

void noteCommand(Window& w, const std::string& display, const std::string& cmdID) {
  Time now = Window::clock()();
  Lock l(w.mu);
  w.recentCmds.push_back({display, cmdID, now});
  // Drops the oldest entries beyond the limit: with 17 stored, the first goes and 16 remain.
  if (w.recentCmds.size() > kRecentCmds)
    w.recentCmds.erase(w.recentCmds.begin(), w.recentCmds.end() - kRecentCmds);
}

void setCancel(Window& w, CancelFn cancel) {
  Lock l(w.mu);
  // Removing the cancel keeps the number, so turnSeq still names the last turn that had one, and a
  // stop is matched against that turn.
  if (cancel) ++w.turnSeq;
  w.cancel = std::move(cancel);
  w.cancelPending = false;
}

bool noteEarlyStop(Window& w) {
  Lock l(w.mu);
  // Accepted only between the start of an own turn and the storing of its cancel. On false the
  // caller has to stop the window some other way.
  if (w.state != "running" || w.mirroring || !w.cancelPending || w.cancel) return false;
  w.stopEarly = true;
  return true;
}

bool takeEarlyStop(Window& w) {
  Lock l(w.mu);
  return std::exchange(w.stopEarly, false);
}

std::pair<CancelFn, uint64_t> peekCancel(const Window& w) {
  Lock l(w.mu);
  return {w.cancel, w.turnSeq};
}

std::optional<Time> takeStopAt(Window& w) {
  Lock l(w.mu);
  // Time{} means that no stop was noted, and the exchange puts that value back.
  if (w.stopAt == Time{}) return std::nullopt;
  return std::exchange(w.stopAt, Time{});
}

void noteOwnTurnEnd(Window& w) {
  Time now = Window::clock()();
  Lock l(w.mu);
  w.ownTurnEndAt = now;
}

}  // namespace zvt::window
