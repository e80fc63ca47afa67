/*
 * Runs checklist supervision for a window, from the user's message to the outcome after each turn.
 * superviseIntake arms the run and appends checklist instructions to the prompt. superviseWatch
 * then re-reads the file from a detached task and broadcasts progress, and superviseAfterTurn has
 * decideSupervisor pick between another turn and a stop. These steps share the checklist file and
 * the window's supervisor state: active flag, round, stall and last done count. Goal mode branches
 * off before the checklist is read, and installSupervisorHooks connects it all to the turn runner.
 */
#include "server/window/checklist/supervisor.hpp"

#include <thread>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/i18n/translate.hpp"
#include "server/window/approval/approval.hpp"
#include "server/window/checklist/checklist.hpp"
#include "server/window/checklist/prompts.hpp"
#include "server/window/record/events.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

namespace {

protocol::Outbound supFrame(const std::string& windowId, protocol::SupervisorUpdate u) {
  protocol::Outbound f;
  f.type = "supervisor";
  f.windowId = windowId;
  f.sup = std::move(u);
  return f;
}

// Total is copied apart from the items because the parser keeps at most 100 of them: a list of 150
// gives total 150 and 100 items. Round, stall and limits are left to the caller.
void fillCounts(protocol::SupervisorUpdate& u, const checklistDetail& d) {
  u.done = d.done;
  u.checked = d.checked;
  u.blocked = d.blocked;
  u.total = d.total;
  u.items = d.items;
}

// Copies the value under the window's lock, so the decision that follows runs without holding it.
std::string lastTurnEndOf(Window& w) {
  base::MutexLock l(w.mu);
  return w.lastTurnEnd;
}

std::string sessionOf(Window& w) {
  base::MutexLock l(w.mu);
  return w.claudeSession;
}

bool turnRunning(const Window& w) { return getState(w) == "running"; }

// The latest error text: trimmed, up to 300 characters and a mark.
std::string lastError(Window& w) {
  // A shorter result means the text was cut, and only then is the mark added. The view points into
  // e, so it is copied before e goes away.
  std::string e(base::trim_space(lastErrorText(w)));
  std::string_view cut = base::truncate_runes(e, 300);
  return cut.size() < e.size() ? std::string(cut) + "…" : e;
}

// Begins a turn with a supervisor prompt when none runs; the prompt is no user command.
void beginSupTurn(Manager& m, Window& w, std::string prompt) {
  // The window is looked up again by id and compared by address, so a window that was removed or
  // replaced meanwhile starts nothing. The lookup also yields the shared_ptr the run loop needs.
  auto sp = m.get(w.ID);
  if (!sp || sp.get() != &w) return;
  if (!tryBeginTurn(w)) return;
  m.broadcast(windowStateFrame(w));
  startRunLoop(m, sp, std::move(prompt));
}

// A stopping outcome: the run ends with its counts recorded.
void endRun(Window& w, int64_t round, int64_t stall, const checklistDetail& d) {
  // d.done is passed twice: as the last done count the next decision compares with, and as the
  // current count. Going inactive also ends superviseWatch at its next check, so call this before
  // sending the stop frame.
  w.setSupState(false, round, stall, d.done, d.done, d.total);
}

// Key and arguments are kept beside the rendered text, so the same reason can be rendered again in
// the window's own language, as the repeated-cause pause does for its event.
protocol::SupervisorUpdate stopUpdate(int64_t round, const checklistDetail& d, std::string key, i18n::Args args) {
  protocol::SupervisorUpdate u;
  u.active = false;
  u.round = round;
  fillCounts(u, d);
  u.StopKey = std::move(key);
  u.StopArgs = std::move(args);
  u.stopReason = i18n::T("", u.StopKey, u.StopArgs);
  return u;
}

}  // namespace

// One instance for the whole process, returned by reference. A changed value takes effect the next
// time a loop reads it.
SupClocks& supClocks() {
  static SupClocks c;
  return c;
}

std::string supT(const Window& w, std::string_view key, const i18n::Args& args) {
  return i18n::T(w.localeOf(), key, args);
}

std::string supChecklistPathOf(const Window& w) { return supChecklistPath(w.Dir, w.ID); }

// Writes the list into the window's history and to the live output. It works from the caller's
// parsed items, not the file, so the text outlives a deleted checklist. An empty list leaves the
// header alone.
void supTranscribeChecklist(Manager& m, Window& w, const std::string& header,
                            const std::vector<protocol::SupItem>& items) {
  std::string text = header;
  if (std::string lines = supChecklistLines(items, w.localeOf()); !lines.empty()) text += "\n" + lines;
  addPinnedEvent(w, "status", text);
  protocol::Outbound f;
  f.type = "output";
  f.windowId = w.ID;
  f.data = text + "\n";
  f.seq = nextOutSeq(w);
  m.broadcast(std::move(f));
}

// The prompt is extended in place; with supervision off it stays untouched. Goal mode falls
// through to the checklist when the window is not goalCapable.
void superviseIntake(Manager& m, Window& w, const std::string& text, const std::string& display,
                     std::string& prompt) {
  if (!w.superviseOn()) return;
  const auto s = m.supervisorSettings();
  if (s.mode == "goal" && goalCapable(m, w)) {
    prompt += armGoalSupervision(m, w, text, display, s);
    return;
  }
  const std::string path = supChecklistPathOf(w);
  const bool active = w.supState().active;
  checklistDetail d = parseChecklistDetail(path);
  // An old list is dropped when no run is active or nothing is left open. In an active run, 2 done
  // and 1 blocked of 3 is dropped (3 >= 3), while the same counts of 4 stay, so the message joins
  // the current list.
  if (!d.items.empty() && (!active || d.done + d.blocked >= d.total)) {
    supClearChecklist(path);
    w.supResetRules();
  }
  // Arming has to come before superviseWatch below, whose loop ends at once on an inactive state.
  w.armSupervisor();
  protocol::SupervisorUpdate u;
  u.active = true;
  u.maxRounds = s.maxRounds;
  u.stallLimit = s.stallRounds;
  m.broadcast(supFrame(w.ID, u));
  // Whether the full instruction is needed depends on the session; otherwise a short reminder is
  // enough.
  if (w.supRulesNeeded(sessionOf(w)))
    prompt += supArmInstruction(path, prompt, w.localeOf());
  else
    prompt += supArmReminder(path, w.localeOf());
  if (auto sp = m.get(w.ID); sp.get() == &w) superviseWatch(m, sp);
}

// At most one watch runs per window: beginSupWatch claims the slot and a second call returns. The
// task holds the window by shared_ptr but the manager by reference, so the manager must outlive
// it.
void superviseWatch(Manager& m, const std::shared_ptr<Window>& w) {
  if (!w->beginSupWatch()) return;
  m.runDetached([&m, w] {
    // Gives the slot back on every way out, including the early returns. Without it no later watch
    // could start for this window.
    struct release {
      Window& w;
      ~release() { w.endSupWatch(); }
    } rel{*w};
    const base::Context ctx = m.tasksContext();
    const std::string path = supChecklistPathOf(*w);
    // Unset until the first pass, so that pass always broadcasts, even for an empty list.
    std::optional<std::string> lastSig;
    int64_t lastDone = -1, lastTotal = -1;
    int empties = 0;
    auto lastChange = std::chrono::steady_clock::now();
    bool noticed = false;
    while (w->supState().active) {
      checklistDetail d = parseChecklistDetail(path);
      // A file caught in the middle of a rewrite can look empty. Two such reads in a row are
      // skipped, and the third is believed and reported as an emptied list.
      if (d.items.empty() && lastTotal > 0) {
        if (++empties < 3) {
          if (!ctx.sleep_for(supClocks().tick)) return;
          continue;
        }
      } else {
        empties = 0;
      }
      std::string sig = checklistSig(d.items);
      // The counts are compared as well as the signature, which sees only the kept items: adding a
      // 151st item changes nothing but the total.
      if (!lastSig || sig != *lastSig || d.done != lastDone || d.total != lastTotal) {
        auto now = std::chrono::steady_clock::now();
        auto st = w->supState();
        // The run may have ended while the file was being read; an active frame sent now would
        // follow the stop frame and contradict it.
        if (!st.active) return;
        w->setSupProgress(d.done, d.total);
        const auto s = m.supervisorSettings();
        protocol::SupervisorUpdate u;
        u.active = true;
        u.round = st.round;
        u.stall = st.stall;
        u.maxRounds = supRoundCap(s, d.total);
        u.stallLimit = s.stallRounds;
        fillCounts(u, d);
        m.broadcast(supFrame(w->ID, u));
        lastSig = sig;
        lastDone = d.done;
        lastChange = now;
        noticed = false;
      }
      const auto quiet = std::chrono::steady_clock::now() - lastChange;
      // One notice per unchanged stretch: noticed is cleared only when the list changes. Time
      // without a running turn brings no notice.
      if (!d.items.empty() && !noticed && quiet >= supClocks().notice && turnRunning(*w)) {
        const int64_t mins = std::chrono::duration_cast<std::chrono::minutes>(quiet).count();
        std::string text = supT(*w,
                                "⏳ 监工:本轮已 %d 分钟未更新清单 —— 可能在做长活,也可能卡住了;可以继续等,或停止本轮让监工诊断介入。",
                                {mins});
        // A mistyped line is not among the items and so leaves the signature alone, which can be
        // why the list looks quiet.
        checklistDetail again = parseChecklistDetail(path);
        if (!again.oddLines.empty())
          text += supT(*w, "\n⚠️ 另有 %d 行看着像清单项却没解析成功(不计入进度),例如:%s",
                       {int64_t(again.oddLines.size()), again.oddLines.front()});
        addEvent(*w, "status", text);
        noticed = true;
      }
      lastTotal = d.total;
      if (!ctx.sleep_for(supClocks().tick)) return;
    }
  });
}

// The result is also compared between rounds by supCauseRepeated, so two errors that share their
// first 80 characters count as the same cause. Skipped approvals take precedence over error text.
std::string supStallCauseOf(Manager& m, Window& w) {
  if (approvalStreakSkipping(m)) return supT(w, "审批无人响应(跳过模式开启)");
  std::string e = lastError(w);
  return std::string(base::truncate_runes(e, 80));
}

// Returns true only when there was no checklist to supervise; goal mode gives its own answer. The
// call can block for two reread waits, 600 ms by default.
bool superviseAfterTurn(Manager& m, Window& w) {
  const auto st = w.supState();
  if (!st.active) return false;
  const bool on = w.superviseOn();
  if (!on) {
    w.setSupState(false, st.round, st.stall, st.lastDone, 0, 0);
    protocol::SupervisorUpdate u;
    u.round = st.round;
    u.StopKey = "已关闭本窗口监工";
    u.stopReason = i18n::T("", u.StopKey);
    m.broadcast(supFrame(w.ID, u));
    return false;
  }
  // A non-empty text from the gate ends the run before another turn is spent, and is itself the
  // reason shown, without a key.
  if (auto& gate = turnHooks().providerTurnBlock) {
    if (std::string why = gate(m, w); !why.empty()) {
      w.setSupState(false, st.round, st.stall, st.lastDone, 0, 0);
      protocol::SupervisorUpdate u;
      u.round = st.round;
      u.stopReason = why;
      m.broadcast(supFrame(w.ID, u));
      m.persist();
      return false;
    }
  }
  if (w.goalState().mode == "goal") return superviseGoalAfterTurn(m, w, st.round, st.stall);

  const auto s = m.supervisorSettings();
  const std::string path = supChecklistPathOf(w);
  checklistDetail d = parseChecklistDetail(path);
  // An empty result may be a write in progress, so the file is read up to three times before it is
  // believed.
  for (int i = 0; i < 2 && d.items.empty(); i++) {
    std::this_thread::sleep_for(supClocks().reread);
    d = parseChecklistDetail(path);
  }
  // The previous signature must be taken before setSupSig replaces it, or no change could ever be
  // seen. A missing signature on either side counts as no change.
  auto [prevSig, prevTotal] = w.supSeen();
  std::string sig = supFileSig(path);
  const bool fileChanged = !prevSig.empty() && !sig.empty() && prevSig != sig;
  w.setSupSig(sig);
  const std::string turnEnd = lastTurnEndOf(w);
  supDecision dec = decideSupervisor(st.round, st.stall, st.lastDone, d.done, d.blocked, d.total, turnEnd,
                                     w.supChallengedOnce(), s, prevTotal > 0, fileChanged);
  const int64_t R = st.round;
  // A long list raises the limit: with 5 configured, 12 items allow 12 rounds and 30 items allow
  // 20.
  const int64_t cap = supRoundCap(s, d.total);

  // Stores the new round before the next turn begins, because superviseAfterTurn reads it back
  // when that turn ends.
  auto keepGoing = [&](int64_t round, int64_t stall) {
    w.setSupState(true, round, stall, d.done, d.done, d.total);
    protocol::SupervisorUpdate u;
    u.active = true;
    u.round = round;
    u.stall = stall;
    u.maxRounds = cap;
    u.stallLimit = s.stallRounds;
    fillCounts(u, d);
    m.broadcast(supFrame(w.ID, u));
    m.persist();
  };

  switch (dec.code) {
    case kSupContinue: {
      // Progress clears the remembered cause. Without progress, the same cause twice running
      // pauses the run even when the stall limit is not reached yet.
      if (dec.stall == 0) {
        (void)w.supCauseRepeated("");
      } else if (const std::string cause = supStallCauseOf(m, w); w.supCauseRepeated(cause)) {
        // The file is left in place here, so supervisorFrame can still show the open items.
        endRun(w, R, dec.stall, d);
        supTranscribeChecklist(m, w, supT(w, "👁 监工暂停 ⏸ 连续 2 轮卡在同一处(%d/%d)", {d.done, d.total}),
                               d.items);
        auto u = stopUpdate(R, d, "连续 2 轮卡在同一处:%s —— 已暂停,处理后发消息继续(%d/%d)",
                            {cause, d.done, d.total});
        u.needsUser = true;
        addEvent(w, "error", "👁 " + supT(w, u.StopKey, u.StopArgs));
        m.broadcast(supFrame(w.ID, u));
        m.persist();
        return false;
      }
      keepGoing(dec.round, dec.stall);
      std::string prompt;
      // Total can be 0 here when an earlier list was emptied. There are no items to name then, so
      // the continue prompt is used with its empty flag set.
      if (dec.stall > 0 && d.total > 0) {
        stallFacts facts;
        facts.lastError = lastError(w);
        facts.oddLines = parseChecklistDetail(path).oddLines;
        facts.skipping = approvalStreakSkipping(m);
        prompt = supStallNudgeText(dec.round, dec.stall, d.done, d.total, d.items, facts, w.localeOf());
      } else {
        prompt = supContinuePrompt(path, dec.round, d.done, d.total, d.total == 0, w.localeOf());
      }
      beginSupTurn(m, w, std::move(prompt));
      return false;
    }
    case kSupChallenge:
      // Marked before the turn starts: if items are still blocked afterwards, the decision is to
      // ask the user, not to challenge again.
      w.markSupChallenged();
      keepGoing(dec.round, 0);
      beginSupTurn(m, w, supChallengePrompt(path, d.blocked, w.localeOf()));
      return false;
    case kSupCompleted: {
      endRun(w, R, 0, d);
      supTranscribeChecklist(m, w, supT(w, "👁 监工完成 ✅ %d/%d", {d.done, d.total}), d.items);
      // The list is already in the history by now, so deleting the file loses nothing the user
      // needs to see.
      supClearChecklist(path);
      auto u = stopUpdate(R, d, "全部完成 %d/%d", {d.done, d.total});
      u.completed = true;
      m.broadcast(supFrame(w.ID, u));
      break;
    }
    case kSupNeedsUser: {
      endRun(w, R, 0, d);
      supTranscribeChecklist(
          m, w, supT(w, "👁 监工暂停 ⏸ 需要你处理 %d 项(已完成 %d/%d)", {d.blocked, d.done, d.total}), d.items);
      auto u = stopUpdate(R, d, "需要你处理 %d 项,已暂停(已完成 %d/%d)", {d.blocked, d.done, d.total});
      u.needsUser = true;
      m.broadcast(supFrame(w.ID, u));
      break;
    }
    case kSupStuck: {
      endRun(w, R, dec.stall, d);
      supTranscribeChecklist(
          m, w, supT(w, "👁 监工暂停 ⚠️ 连续 %d 轮无进展(%d/%d)", {dec.stall, d.done, d.total}), d.items);
      supClearChecklist(path);
      auto u = stopUpdate(R, d, "连续 %d 轮无进展,已暂停(%d/%d)", {dec.stall, d.done, d.total});
      u.stuck = true;
      m.broadcast(supFrame(w.ID, u));
      break;
    }
    case kSupMaxRounds: {
      endRun(w, R, dec.stall, d);
      supTranscribeChecklist(m, w, supT(w, "👁 监工停止 · 达到最大轮数 %d(%d/%d)", {cap, d.done, d.total}),
                             d.items);
      supClearChecklist(path);
      m.broadcast(supFrame(w.ID, stopUpdate(R, d, "达到最大轮数 %d,已停止(%d/%d)", {cap, d.done, d.total})));
      break;
    }
    case kSupCancelled: {
      endRun(w, R, dec.stall, d);
      // The remainder includes blocked items, since it is simply total minus done. The file stays.
      if (d.done < d.total)
        addEvent(w, "status",
                 supT(w, "👁 监工已停止(回合被中断),清单剩 %d 项未完成 —— 发消息即可继续", {d.total - d.done}));
      m.broadcast(supFrame(w.ID, stopUpdate(R, d, "已手动中断,监工停止 —— 发消息即可继续", {})));
      break;
    }
    default: {  // no checklist
      w.setSupState(false, R, 0, d.done, 0, 0);
      protocol::SupervisorUpdate u;
      u.round = R;
      m.broadcast(supFrame(w.ID, u));
      m.persist();
      return true;
    }
  }
  m.persist();
  return false;
}

void SetSupervisorGoal(Manager& m, const std::string& mode, const std::string& model, const std::string& criteria) {
  std::string c(base::trim_space(criteria));
  // Longer text is cut to 999 characters plus the mark, 1000 in all, before the lock is taken.
  if (base::truncate_runes(c, 1000).size() < c.size()) c = std::string(base::truncate_runes(c, 999)) + "…";
  base::MutexLock l(m.mu);
  m.supCfg.mode = mode == "goal" ? "goal" : "";
  m.supCfg.model = std::string(base::trim_space(model));
  m.supCfg.criteria = std::move(c);
}

void SetSupervisor(Manager& m, const ReplyFn& reply, const std::string& reqId, bool enabled, int64_t maxRounds,
                   int64_t stallRounds, bool bgAutoPoll) {
  {
    base::MutexLock l(m.mu);
    auto& s = m.supCfg;
    s.enabled = enabled;
    s.bgAutoPoll = bgAutoPoll;
    // Zero or a negative number keeps the current value, and the result is then brought into
    // range: 900 becomes 500, and a later 0 leaves it at 500.
    if (maxRounds > 0) s.maxRounds = maxRounds;
    if (stallRounds > 0) s.stallRounds = stallRounds;
    if (s.maxRounds < 1) s.maxRounds = 5;
    if (s.maxRounds > 500) s.maxRounds = 500;
    if (s.stallRounds < 1) s.stallRounds = 2;
    if (s.stallRounds > 50) s.stallRounds = 50;
  }
  m.saveAppConfig();
  if (reply) reply(m.configFrame(reqId));
  m.broadcast(m.configFrame(""));
  if (!bgAutoPoll) return;
  std::vector<std::shared_ptr<Window>> list;
  {
    base::MutexLock l(m.mu);
    // Collects shared pointers so that polling runs without the manager's lock and no window
    // disappears meanwhile.
    for (const auto& [id, w] : m.windows) list.push_back(w);
  }
  if (auto& poll = turnHooks().maybeStartBgPoll)
    for (const auto& w : list) poll(m, *w);
}

// Switching off archives the list, deletes the file and zeroes the state, so a turn still running
// finds an inactive run in superviseAfterTurn and begins nothing further.
void SetWindowSupervise(Manager& m, const std::string& windowId, bool on) {
  auto w = m.get(windowId);
  if (!w) return;
  w->setSupervise(on);
  if (!on) {
    w->cancelReview();
    const std::string path = supChecklistPathOf(*w);
    checklistDetail d = parseChecklistDetail(path);
    if (!d.items.empty()) {
      supTranscribeChecklist(m, *w, supT(*w, "👁 监工模式已关闭,清单归档(%d/%d)", {d.done, d.total}), d.items);
      supClearChecklist(path);
    }
    w->setSupState(false, 0, 0, 0, 0, 0);
    protocol::SupervisorUpdate u;
    u.StopKey = "已关闭本窗口监工";
    u.stopReason = i18n::T("", u.StopKey);
    m.broadcast(supFrame(windowId, u));
  }
  m.persist();
  m.broadcast(windowStateFrame(*w));
}

// Builds the current state on request; false means there is nothing to show. For an inactive run
// the reason is worked out again from the file's counts: blocked items first, then unfinished
// ones, and a finished list gives no frame.
std::pair<protocol::Outbound, bool> supervisorFrame(Manager& m, Window& w) {
  if (!w.superviseOn()) return {{}, false};
  if (w.goalState().mode == "goal") return goalFrame(m, w);
  checklistDetail d = parseChecklistDetail(supChecklistPathOf(w));
  if (d.items.empty()) return {{}, false};
  const auto s = m.supervisorSettings();
  const auto st = w.supState();
  protocol::SupervisorUpdate u;
  u.active = st.active;
  u.round = st.round;
  u.stall = st.stall;
  u.maxRounds = supRoundCap(s, d.total);
  u.stallLimit = s.stallRounds;
  fillCounts(u, d);
  if (!st.active) {
    if (d.blocked > 0) {
      u.needsUser = true;
      u.StopKey = "需要你处理 %d 项,已暂停(已完成 %d/%d)";
      u.StopArgs = {d.blocked, d.done, d.total};
    } else if (d.done >= d.total) {
      return {{}, false};
    } else {
      u.StopKey = "已中断,剩 %d 项未完成(%d/%d)—— 发消息即可继续";
      u.StopArgs = {d.total - d.done, d.done, d.total};
    }
    u.stopReason = i18n::T("", u.StopKey, u.StopArgs);
  }
  return {supFrame(w.ID, u), true};
}

// The hooks capture nothing and get the manager with each call. The frame builder goes to two
// places, the turn hooks and this manager's checklist state.
void installSupervisorHooks(Manager& m) {
  auto& t = turnHooks();
  t.superviseIntake = [](Manager& mm, Window& w, const std::string& text, const std::string& display,
                         std::string& prompt) { superviseIntake(mm, w, text, display, prompt); };
  t.superviseAfterTurn = [](Manager& mm, Window& w) { return superviseAfterTurn(mm, w); };
  t.supervisorFrame = [](Manager& mm, Window& w) { return supervisorFrame(mm, w); };
  m.slot<ChecklistState>().supervisorFrame = [](Manager& mm, Window& w) { return supervisorFrame(mm, w); };
}

}  // namespace zvt::window
