#include "server/window/turn/workdone.hpp"

#include "base/log.hpp"
#include "server/i18n/translate.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/historytail.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/stophold.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

namespace {

using Lock = base::MutexLock;

int64_t unixNs(Time t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

void closeWorkLocked(Window& w) REQUIRES(w.mu) {
  uint64_t gen = w.work.gen;
  w.work = workState{};
  w.work.gen = gen;
}

}  // namespace

void beginWork(Window& w, bool selfStart) {
  Time now = Window::clock()();
  Lock l(w.mu);
  ++w.work.gen;
  if (w.work.open) return;
  w.work.open = true;
  w.work.selfStart = selfStart;
  w.work.startedAt = now;
  w.work.in = w.work.out = w.work.turns = 0;
}

std::optional<protocol::WorkTotals> endWorkTurn(Window& w, int bgTasks, bool ok, const executor::Result& r) {
  Time now = Window::clock()();
  Lock l(w.mu);
  ++w.work.gen;
  if (!w.work.open) {
    w.work.open = true;
    w.work.startedAt = now - std::chrono::milliseconds(r.DurationMs);
    w.work.selfStart = r.SelfInitiated;
    w.work.in = w.work.out = w.work.turns = 0;
  }
  if (!ok) {
    closeWorkLocked(w);
    return std::nullopt;
  }
  w.work.in += r.InputTokens;
  w.work.out += r.OutputTokens;
  ++w.work.turns;
  if (bgTasks > 0) return std::nullopt;
  auto totals = workTotalsLocked(w, now, r.DurationMs);
  closeWorkLocked(w);
  return totals;
}

protocol::WorkTotals workTotalsLocked(Window& w, Time now, int64_t ms) {
  if (w.work.turns > 1 || ms <= 0)
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - w.work.startedAt).count();
  protocol::WorkTotals t;
  t.id = "w|" + std::to_string(unixNs(Window::clock()()));
  t.in = w.work.in;
  t.out = w.work.out;
  t.ms = ms < 0 ? 0 : ms;
  t.turns = w.work.turns;
  t.selfStart = w.work.selfStart;
  t.totalTurns = w.totalTurns;
  t.totalIn = w.totalIn;
  t.totalOut = w.totalOut;
  return t;
}

protocol::Event workEndEvent(const std::string& locale, const std::optional<protocol::WorkTotals>& totals,
                             const executor::Result& r) {
  protocol::Event ev = turnEndEvent(locale, r);
  if (totals) {
    executor::Result asWork = r;
    asWork.SelfInitiated = totals->selfStart;
    ev.text = turnEndText(locale, asWork);
    ev.work = totals;
  }
  return ev;
}

void scheduleWorkCheck(Manager& m, const std::shared_ptr<Window>& w) {
  uint64_t gen;
  bool open;
  {
    Lock l(w->mu);
    gen = w->work.gen;
    open = w->work.open;
  }
  if (!open) {
    base::logf("work: window {} background list is empty and no work is open — nothing to recheck", w->ID);
    return;
  }
  afterDelay(m, stopSettings().workCheck, [&m, w, gen] { finishWorkIfQuiet(m, w, gen); });
}

void finishWorkIfQuiet(Manager& m, const std::shared_ptr<Window>& w, uint64_t gen) {
  if (m.get(w->ID) != w || getState(*w) == "running") {
    base::logf(
        "work: window {} background list is empty; on recheck it is replying (or closed) — not reporting done, that "
        "turn will wrap up itself",
        w->ID);
    return;
  }
  if (auto* idler = dynamic_cast<executor::SessionIdler*>(m.exec.get())) {
    auto idle = idler->SessionIdle(w->ID);
    if (idle.known && !idle.idle) {
      base::logf(
          "work: window {} background list is empty; on recheck the engine says it is still running — not reporting "
          "done, the turn it started will wrap up",
          w->ID);
      return;
    }
  }
  protocol::WorkTotals totals;
  {
    base::UniqueMutexLock l(w->mu);
    int64_t bg = w->bgTasksShownLocked();
    if (!w->work.open || w->work.gen != gen || bg >= 1) {
      bool open = w->work.open, changed = w->work.gen != gen;
      l.unlock();
      base::logf(
          "work: window {} background list is empty; recheck found nothing to report (work still open={}, new turn "
          "since={}, background tasks running again={})",
          w->ID, open, changed, bg);
      return;
    }
    totals = workTotalsLocked(*w, Window::clock()(), 0);
    closeWorkLocked(*w);
  }
  std::string locale = w->localeOf();
  std::string text = i18n::T(locale, "✅ 完成");
  if (totals.selfStart) text += i18n::T(locale, " · ⚙️ 这轮是后台任务续跑,不是在回你");
  base::logf("work: window {} background tasks all finished and the engine started no further turn — reporting done ({} turns)",
             w->ID, totals.turns);
  protocol::Event ev;
  ev.kind = "status";
  ev.text = text;
  ev.work = totals;
  addTaggedPinEvent(*w, std::string(kTurnEndTag), ev);
  m.persist();
  auto events = history(*w);
  m.broadcast(historyFrame(m, w->ID, events, protocol::HistorySig(events), false));
  m.broadcast(windowStateFrame(*w));
  protocol::Outbound done;
  done.type = "selfTurnDone";
  done.windowId = w->ID;
  done.ok = true;
  done.title = w->titleOf();
  done.durationMs = totals.ms;
  done.outputTokens = totals.out;
  done.bgTasks = 0;
  done.work = totals;
  m.broadcast(done);
}

void installWorkHooks() {
  auto& h = turnHooks();
  h.beginWork = [](Manager&, Window& w) { beginWork(w, false); };
  h.endWorkTurn = [](Manager&, Window& w, int bg, bool ok, const executor::Result& r) {
    return endWorkTurn(w, bg, ok, r);
  };
}

}  // namespace zvt::window
