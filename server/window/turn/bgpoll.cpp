#include "server/window/turn/bgpoll.hpp"

#include <atomic>

#include "base/log.hpp"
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

void maybeStartBgPoll(Manager& m, const std::shared_ptr<Window>& w) {
  if (!w || !m.supervisorSettings().bgAutoPoll) return;
  if (bgSeed(*w).empty() || blocked(m, *w)) return;
  if (!w->beginBgPoll()) return;
  m.runDetached([&m, w] { bgPollLoop(m, w); });
}

void bgPollLoop(Manager& m, const std::shared_ptr<Window>& w) {
  const BgPollSettings cfg = bgPollSettings();
  const base::Context ctx = m.tasksContext();
  int polls = 0;
  // The last poll turn's run loop is over: until then the loop keeps its slot, so that run
  // loop's own maybeStartBgPoll cannot start a second loop with a fresh count.
  auto turnOver = std::make_shared<std::atomic<bool>>(true);
  while (ctx.sleep_for(cfg.period)) {
    if (m.baseCtx.done() || !m.supervisorSettings().bgAutoPoll || bgSeed(*w).empty()) break;
    // A closed window is not polled: no client could see the answer.
    if (m.get(w->ID) != w) break;
    if (getState(*w) == "running" || !turnOver->load()) continue;
    if (blocked(m, *w)) break;
    const std::string locale = w->localeOf();
    if (polls >= cfg.maxPolls) {
      protocol::Event ev;
      ev.kind = "status";
      ev.text = i18n::T(locale, "⏸ 已自动查询后台进度 %d 次,先停自动查询;要继续可点「查进度」", {cfg.maxPolls});
      addEventWith(*w, std::move(ev));
      m.broadcast(windowStateFrame(*w));
      break;
    }
    if (!tryBeginTurn(*w)) continue;
    ++polls;
    base::logf("[bgpoll] window={} auto-checking background task progress (poll {})", w->ID, polls);
    m.broadcast(windowStateFrame(*w));
    turnOver->store(false);
    std::string prompt = i18n::T(
        locale,
        "[系统] 用 BashOutput 看一下当前所有后台任务的最新输出,一句话汇报进度:在跑什么、到哪一步了、有没有报错、完成了没。若都已完成就明确说完成。不要重复启动新任务。");
    startRunLoop(m, w, std::move(prompt), [turnOver] { turnOver->store(true); });
  }
  w->endBgPoll();
}

void installBgPollHooks() {
  turnHooks().maybeStartBgPoll = [](Manager& m, Window& w) {
    if (auto sp = m.get(w.ID); sp.get() == &w) maybeStartBgPoll(m, sp);
  };
}

}  // namespace zvt::window
