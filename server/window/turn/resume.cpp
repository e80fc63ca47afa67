/*
 * Brings saved queues back to life after a restart. ResumeRestoredQueue lets one caller through
 * and runs drainRestoredPending aside; that goes window by window, dropping a message the engine
 * already has, until a turn has started or nothing can be taken. The started run loop then works
 * through the rest of the queue.
 */
#include "server/window/turn/resume.hpp"

#include "base/log.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/msglog.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

// Only the newest command counts: after "a" and then "b", asking for "a" gives false. Empty text
// never matches.
bool transcriptEndsWithCommand(Manager& m, Window& w, const std::string& text) {
  if (text.empty()) return false;
  auto t = readWindowTranscript(m, w);
  for (auto it = t.events.rbegin(); it != t.events.rend(); ++it)
    if (it->kind == "command") return it->text == text;
  return false;
}

void drainRestoredPending(Manager& m) {
  std::vector<std::shared_ptr<Window>> all;
  {
    // The windows are copied out so that m.mu is not held while transcripts are read and turns are
    // started.
    base::MutexLock l(m.mu);
    for (const auto& [id, w] : m.windows) all.push_back(w);
  }
  std::set<std::string> waiting;
  if (turnHooks().resumeQuotaWaits) waiting = turnHooks().resumeQuotaWaits(m, all);
  for (const auto& w : all) {
    if (waiting.contains(w->ID)) continue;
    for (;;) {
      // Only the message that was in flight at shutdown can already be with the engine; a
      // queued message that repeats an earlier one was sent again on purpose.
      bool wasInflight = takeFrontWasInflight(*w);
      // The in-flight mark is read before this take, because it speaks of the front message that
      // the take removes.
      auto msg = takePendingIfIdle(*w);
      if (!msg) break;
      if (wasInflight && transcriptEndsWithCommand(m, *w, msg->display)) {
        base::logf("window {}: queued message already recorded by the engine — not re-running", w->ID);
        if (!msg->dispatch.empty() && turnHooks().dispatchLost) turnHooks().dispatchLost(m, w->ID, msg->dispatch);
        continue;
      }
      base::logf("window {}: resuming a message queued before the restart", w->ID);
      // Another turn got in after the take; the message returns to the front, so the order is
      // kept.
      if (!tryBeginTurn(*w)) {
        requeueFront(*w, std::move(*msg));
        break;
      }
      setInflightMsg(*w, *msg);
      // The ledger already ends with this message from before the restart, so its line is reused
      // rather than written twice.
      if (msgLogLastCmdIs(m, w->ID, msg->display)) {
        reopenCmdClaim(m, w->ID, claimKey(msg->display, msg->prompt == msg->display ? "" : msg->prompt));
      } else {
        std::string uid = appendCommandNow(m, w->ID, msg->display, msg->prompt, msg->cmdID);
        addCommandEvent(*w, msg->display, msg->prompt, uid);
      }
      m.broadcast(windowStateFrame(*w));
      if (!msg->dispatch.empty() && turnHooks().dispatchStarted) turnHooks().dispatchStarted(m, w->ID, msg->dispatch);
      startRunLoop(m, w, msg->prompt);
      break;
    }
  }
  m.persist();
  if (turnHooks().groupsResume) turnHooks().groupsResume(m);
}

void ResumeRestoredQueue(Manager& m) {
  // The exchange tests and sets in one step, so two simultaneous calls still start one drain.
  if (m.queueResumed.exchange(true)) return;
  // Counted as a turn task, so waitRunLoops also waits for the drain, which holds m by reference.
  startTurnTask(m, [&m] { drainRestoredPending(m); });
}

}  // namespace zvt::window
