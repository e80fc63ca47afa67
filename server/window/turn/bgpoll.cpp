#include "server/window/turn/bgpoll.hpp"

#include <atomic>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/sched.hpp"
#include "base/workers.hpp"
#include "server/i18n/translate.hpp"
#include "server/window/record/events.hpp"
#include "server/window/turn/bgtasks.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

namespace {

bool blocked(Manager& m, Window& w) {
  auto& h = turnHooks();
  return h.providerTurnBlock && !h.providerTurnBlock(m, w).empty();
}

}  // namespace

BgPollSettings& bgPollSettings() {
  static BgPollSettings s;
  return s;
}

namespace {

struct StopHook {
  StopHook(const base::Context& ctx, std::function<void()> fn) : cb(ctx.on_done(std::move(fn))) {}
  base::Context::Callback cb;
};

// One window's poll loop. Between polls it waits on the shared timers; each poll runs on a
// short-lived thread, as it takes locks, writes events and starts a turn.
struct PollRun {
  PollRun(Manager& m, std::shared_ptr<Window> w) : m(m), w(std::move(w)) {}
  Manager& m;
  const std::shared_ptr<Window> w;
  const BgPollSettings cfg = bgPollSettings();
  const base::Context ctx = m.tasksContext();
  std::function<void()> held = m.holdDetached();  // the Manager outlives the loop
  int polls = 0;
  // The last poll turn's run loop is over: until then the loop keeps its slot, so that run
  // loop's own maybeStartBgPoll cannot start a second loop with a fresh count.
  std::shared_ptr<std::atomic<bool>> turnOver = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> polling{false};  // a poll's thread runs
  base::Scheduled tick;
  std::unique_ptr<StopHook> onStop;
};

// One poll; false when the loop ends.
bool pollOnce(PollRun& p) {
  Manager& m = p.m;
  const auto& w = p.w;
  if (p.ctx.done() || m.baseCtx.done() || !m.supervisorSettings().bgAutoPoll || bgSeed(*w).empty()) return false;
  // A closed window is not polled: no client could see the answer.
  if (m.get(w->ID) != w) return false;
  if (getState(*w) == "running" || !p.turnOver->load()) return true;
  if (blocked(m, *w)) return false;
  const std::string locale = w->localeOf();
  if (p.polls >= p.cfg.maxPolls) {
    protocol::Event ev;
    ev.kind = "status";
    ev.text = i18n::T(locale, "⏸ 已自动查询后台进度 %d 次,先停自动查询;要继续可点「查进度」", {p.cfg.maxPolls});
    addEventWith(*w, std::move(ev));
    m.broadcast(windowStateFrame(*w));
    return false;
  }
  if (!tryBeginTurn(*w)) return true;
  ++p.polls;
  base::logf("[bgpoll] window={} auto-checking background task progress (poll {})", w->ID, p.polls);
  m.broadcast(windowStateFrame(*w));
  p.turnOver->store(false);
  std::string prompt = i18n::T(
      locale,
      "[系统] 用 BashOutput 看一下当前所有后台任务的最新输出,一句话汇报进度:在跑什么、到哪一步了、有没有报错、完成了没。若都已完成就明确说完成。不要重复启动新任务。");
  startRunLoop(m, w, std::move(prompt), [turnOver = p.turnOver] { turnOver->store(true); });
  return true;
}

void pollStep(std::shared_ptr<PollRun> p) {
  if (pollOnce(*p)) {
    p->polling = false;
    p->tick.after(p->cfg.period);
    // A stop that came during the poll may have been overtaken by the line above.
    if (p->ctx.done()) p->tick.at(base::Scheduled::Clock::now());
    return;
  }
  p->onStop.reset();
  p->tick.stop();  // lets go of the timer's hold on the run
  p->w->endBgPoll();
  std::exchange(p->held, nullptr)();
}

}  // namespace

void maybeStartBgPoll(Manager& m, const std::shared_ptr<Window>& w) {
  if (!w || !m.supervisorSettings().bgAutoPoll) return;
  if (bgSeed(*w).empty() || blocked(m, *w)) return;
  if (!w->beginBgPoll()) return;
  auto p = std::make_shared<PollRun>(m, w);
  PollRun* raw = p.get();
  p->tick = base::Scheduler::shared().make([p] {
    // A poll still running ends with its own look at the stop.
    if (p->polling.exchange(true)) return;
    base::go([p] { pollStep(p); });
  });
  // The server's end wakes a waiting loop at once. The callback cannot outlive the run,
  // which lets it go before the run is released.
  p->onStop = std::make_unique<StopHook>(p->ctx, [raw] { raw->tick.at(base::Scheduled::Clock::now()); });
  raw->tick.after(raw->cfg.period);
  if (raw->ctx.done()) raw->tick.at(base::Scheduled::Clock::now());
}

void installBgPollHooks() {
  turnHooks().maybeStartBgPoll = [](Manager& m, Window& w) {
    if (auto sp = m.get(w.ID); sp.get() == &w) maybeStartBgPoll(m, sp);
  };
}

}  // namespace zvt::window
