#include "server/window/turn/idleout.hpp"

#include <atomic>
#include <deque>
#include <memory>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/accounts/runtime/accounts.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/historytail.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/turn/bgtasks.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/stallprobe.hpp"
#include "server/window/turn/stophold.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "server/window/turn/turnstate.hpp"
#include "server/window/turn/workdone.hpp"

namespace zvt::window {

namespace {

using Lock = base::MutexLock;
using executor::Result;

// One of the engine's reports for a window; it calls done once it is over, at once or later.
using Ordered = std::function<void(std::function<void()> done)>;

// The engine's reports for a window run in the order they came: while a self-started turn's
// end waits for the engine's record, the reports after it wait too, as they did when that
// wait held the thread that reads the engine.
struct IdleOrder {
  base::Mutex mu;
  bool busy GUARDED_BY(mu) = false;
  std::deque<Ordered> queued GUARDED_BY(mu);
};

void runQueued(const std::shared_ptr<Window>& w) {
  auto& o = w->slot<IdleOrder>();
  for (;;) {
    Ordered fn;
    {
      Lock l(o.mu);
      if (o.queued.empty()) {
        o.busy = false;
        return;
      }
      fn = std::move(o.queued.front());
      o.queued.pop_front();
    }
    // Whichever comes second, this thread or the report's end, goes on with the queue.
    auto second = std::make_shared<std::atomic<bool>>(false);
    fn([w, second] {
      if (second->exchange(true)) runQueued(w);
    });
    if (!second->exchange(true)) return;
  }
}

void inOrder(const std::shared_ptr<Window>& w, Ordered fn) {
  auto& o = w->slot<IdleOrder>();
  {
    Lock l(o.mu);
    o.queued.push_back(std::move(fn));
    if (o.busy) return;
    o.busy = true;
  }
  runQueued(w);
}

}  // namespace

IdleHooks& idleHooks() {
  static auto* h = new IdleHooks();
  return *h;
}

bool isClaudeAccountID(const std::string& id) { return id == "claude" || id.starts_with("claude-"); }

std::string accountIDForDir(const Manager& m, const std::string& dir) {
  if (dir.empty()) return "claude";
  for (const auto& a : m.accounts.instances()) {
    if (!a.Kind.empty() && a.Kind != "claude") continue;
    // An entry without an id names no account, even if it shares the folder.
    if (a.ID.empty()) continue;
    if (!a.AccountDir.empty() && ExpandHome(a.AccountDir) == dir) return a.ID;
  }
  return "";
}

namespace {

void idleTurnStartNow(Manager& m, const std::shared_ptr<Window>& w) {
  if (beginHoldIfStopped(*w)) {
    m.runDetached([&m, w] { holdSelfTurn(m, w); });
    return;
  }
  auto& ih = idleHooks();
  if (ih.quotaWaitHolds && ih.quotaWaitHolds(m, *w) && ih.beginQuotaHold && ih.beginQuotaHold(m, *w)) {
    if (ih.holdQuotaTurn) m.runDetached([&m, w] { idleHooks().holdQuotaTurn(m, w); });
    return;
  }
  beginWork(*w, true);
  if (!beginIdleMirror(*w)) return;
  if (turnHooks().modelBeforeTurn) turnHooks().modelBeforeTurn(m, *w);
  m.broadcast(windowStateFrame(*w));
}

}  // namespace

void IdleTurnStart(Manager& m, const std::string& windowId) {
  auto w = m.get(windowId);
  if (!w) return;
  inOrder(w, [&m, w](const std::function<void()>& done) {
    idleTurnStartNow(m, w);
    done();
  });
}

void IdleTurnDoneOn(Manager& m, const std::string& accountDir, const std::string& windowId, const Result& r) {
  idleTurnDone(m, accountIDForDir(m, accountDir), windowId, r);
}

std::optional<QuotaHitOutcome> idleQuotaHit(Manager& m, Window& w, const std::string& accountId, const Result& r) {
  if (!r.IsError || !isClaudeAccountID(accountId) || !turnHooks().quotaHitTurn) return std::nullopt;
  return turnHooks().quotaHitTurn(m, w, accountId, r.Summary, false);
}

namespace {

void selfTurnEnd(Manager& m, const std::shared_ptr<Window>& w, const std::string& accountId, Result res,
                 const WindowTranscript& t);

void idleTurnDoneNow(Manager& m, const std::shared_ptr<Window>& w, const std::string& accountId, const Result& r,
                     std::function<void()> done) {
  // A. An own turn took the window over meanwhile: it reports for the window.
  if (w->realTurnRunning()) {
    takeIdleStopAt(*w);
    takeHolding(*w);
    endWorkTurn(*w, 1, true, r);
    done();
    return;
  }
  // B. A held turn was never shown.
  if (takeHolding(*w)) {
    takeIdleStopAt(*w);
    endWorkTurn(*w, 0, false, r);
    noteOwnTurnEnd(*w);
    base::logf("[stop] window={} — the self-started turn held back after the user's stop has ended (interrupted)",
               w->ID);
    done();
    return;
  }

  // C. A mirrored self-started turn, once the engine's record of it has settled; the wait
  // holds no thread.
  settleTranscriptAside(m, w, r.LastUid,
                        [&m, w, accountId, r, done = std::move(done), held = holdTurnTask(m)](WindowTranscript t) {
                          selfTurnEnd(m, w, accountId, r, t);
                          done();
                          held();
                        });
}

void selfTurnEnd(Manager& m, const std::shared_ptr<Window>& w, const std::string& accountId, Result res,
                 const WindowTranscript& t) {
  auto& hooks = turnHooks();
  bool more = false;
  if (!t.events.empty() && seedEvents(*w, t.events)) more = t.more;
  {
    Lock l(w->mu);
    if (w->bgLive) {
      res.BgTasks = static_cast<int>(w->bgTasks);
      res.BgList = w->bgTaskList;
    }
  }
  bool stopped = false;
  std::optional<protocol::WorkTotals> work;
  std::string switched;
  const std::string locale = w->localeOf();
  if (auto at = takeIdleStopAt(*w)) {
    base::logf("[stop] window={} — self-started turn stopped {} after stop was tapped (engine interrupt)", w->ID,
               base::format_duration(std::chrono::duration_cast<std::chrono::milliseconds>(Window::clock()() - *at)));
    setLastTurnEnd(*w, "cancelled");
    pinCancelled(*w);
    endWorkTurn(*w, 0, false, res);
    stopped = true;
  } else if (auto hit = idleQuotaHit(m, *w, accountId, res)) {
    setLastTurnEnd(*w, "error");
    const auto& notice = hit->notice;
    protocol::Event ev;
    if (!notice.switched.empty()) {
      ev.kind = "status";
      ev.text = hit->text;
    } else if (notice.autoResumeAt != 0) {
      ev.kind = "status";
      ev.text = "⏸️ " + hit->text;
    } else {
      ev.kind = "error";
      ev.text = "❌ " + hit->text;
    }
    ev.quota = notice;
    addTaggedPinEvent(*w, std::string(kTurnEndTag), ev);
    endWorkTurn(*w, 0, false, res);
    switched = notice.switched;
  } else {
    if (!res.IsError) {
      bool waited;
      {
        Lock l(w->mu);
        waited = w->qwait.has_value();
        w->qwait.reset();
        if (waited) w->qwaitGen++;
      }
      if (waited) base::logf("quota: window {} — a self-started turn went through, no longer waiting for the quota", w->ID);
    }
    w->addTurnUsage(res.InputTokens, res.OutputTokens);
    work = endWorkTurn(*w, res.BgTasks, !res.IsError, res);
    if (res.IsError) {
      // An error must not read as done: it pins the engine's error text.
      protocol::Event ev;
      ev.kind = "error";
      ev.text = "❌ " + res.Summary;
      addTaggedPinEvent(*w, std::string(kTurnEndTag), ev);
    } else {
      addTaggedPinEvent(*w, std::string(kTurnEndTag), workEndEvent(locale, work, res));
    }
  }
  endIdleMirror(*w);

  auto events = history(*w);
  m.broadcast(historyFrame(m, w->ID, events, protocol::HistorySig(events), more));
  m.broadcast(windowStateFrame(*w));
  if (!stopped) {
    protocol::Outbound f;
    f.type = "selfTurnDone";
    f.windowId = w->ID;
    f.ok = !res.IsError;
    f.title = w->titleOf();
    f.durationMs = res.DurationMs;
    f.outputTokens = res.OutputTokens;
    f.bgTasks = w->bgTasksShown();
    f.work = work;
    m.broadcast(f);
  }
  if (idleHooks().flushQuotaAlerts) idleHooks().flushQuotaAlerts(m, *w);
  if (hooks.modelAfterTurn) m.runDetached([&m, w, res] { turnHooks().modelAfterTurn(m, *w, res); });
  if (stopped) return;
  auto push = [&m, w, res] {
    if (turnHooks().pushAfterTurn)
      turnHooks().pushAfterTurn(m, *w, !res.IsError, res.IsError, w->bgTasksShown(), false, res);
  };
  if (!switched.empty() && hooks.quotaAutoResume) {
    m.runDetached([&m, w, switched, push] {
      if (!turnHooks().quotaAutoResume(m, w, switched)) push();
    });
    return;
  }
  push();
}

}  // namespace

void idleTurnDone(Manager& m, const std::string& accountId, const std::string& windowId, const Result& r) {
  auto w = m.get(windowId);
  if (!w) return;
  inOrder(w, [&m, w, accountId, r](std::function<void()> done) { idleTurnDoneNow(m, w, accountId, r, std::move(done)); });
}

void BgTasksChanged(Manager& m, const std::string& windowId, const std::vector<protocol::BgTask>& list) {
  auto w = m.get(windowId);
  if (!w) return;
  inOrder(w, [&m, w, list](const std::function<void()>& done) {
    setBgTasksLive(*w, list);
    noteBgForStop(*w, list);
    m.broadcast(windowStateFrame(*w));
    if (list.empty()) scheduleWorkCheck(m, w);
    done();
  });
}

}  // namespace zvt::window
