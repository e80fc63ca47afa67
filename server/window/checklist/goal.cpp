// The goal mode: the user's request is the goal, and after every turn a read-only review on
// a fork of the session judges whether it is reached.
#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/i18n/translate.hpp"
#include "server/window/checklist/prompts.hpp"
#include "server/window/checklist/supervisor.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/historytail.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

namespace {

// An installed hook has the last word; otherwise the window's own engine is used, and "claude"
// when it names none.
std::string engineFor(Manager& m, Window& w) {
  if (turnHooks().effectiveEngine) return turnHooks().effectiveEngine(m, w);
  std::string e = w.engineOf();
  return e.empty() ? "claude" : e;
}

// Leaves s alone up to over code points, otherwise keeps the first keep and adds an ellipsis. With
// 199 and 200 the result never exceeds 200.
std::string cutRunes(const std::string& s, size_t keep, size_t over) {
  if (base::truncate_runes(s, over).size() == s.size()) return s;
  return std::string(base::truncate_runes(s, keep)) + "…";
}

std::string shortGoal(const std::string& g) { return cutRunes(g, 199, 200); }

protocol::Outbound goalUpdateFrame(const std::string& windowId, protocol::SupervisorUpdate u, const std::string& goal) {
  u.mode = "goal";
  u.goal = shortGoal(goal);
  protocol::Outbound f;
  f.type = "supervisor";
  f.windowId = windowId;
  f.sup = std::move(u);
  return f;
}

// Ties reviewEnter and reviewLeave to a scope, so the many early returns of superviseGoalAfterTurn
// cannot leave the count raised.
struct reviewCount {
  Window& w;
  explicit reviewCount(Window& win) : w(win) { w.reviewEnter(); }
  ~reviewCount() { w.reviewLeave(); }
};

}  // namespace

std::string supJoinGoal(const std::string& old, const std::string& add) {
  std::string g = old + "\n" + add;
  // Counted in code points: the first 1333 and the last 2664 around "\n…\n".
  std::vector<size_t> starts;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so only the others start one; cutting
  // at these offsets never splits a character.
  for (size_t i = 0; i < g.size(); i++)
    if ((static_cast<unsigned char>(g[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= 4000) return g;
  // 1333 + 3 + 2664 makes exactly 4000. A goal of 5000 code points loses the 1003 in the middle,
  // keeping the start of the old goal and the end of the newest message.
  return g.substr(0, starts[1333]) + "\n…\n" + g.substr(starts[starts.size() - 2664]);
}

bool goalCapable(Manager& m, Window& w) {
  auto caps = capsFor(m.exec.get(), engineFor(m, w));
  return caps && caps->supGoal;
}

// Switches the window to goal supervision and returns the note for the engine's prompt language
// and criteria. A leftover checklist is first written into the conversation and only then cleared,
// since its items would otherwise be gone.
std::string armGoalSupervision(Manager& m, Window& w, const std::string& text, const std::string& display,
                               const protocol::SupervisorSettings& s) {
  const std::string path = supChecklistPathOf(w);
  checklistDetail d = parseChecklistDetail(path);
  if (!d.items.empty()) {
    supTranscribeChecklist(m, w, supT(w, "👁 监工改为盯目标,原来的清单归档(%d/%d)", {d.done, d.total}), d.items);
    supClearChecklist(path);
  }
  std::string msg(base::trim_space(text));
  if (msg.empty()) msg = display;
  const auto st = w.supState();
  const auto g = w.goalState();
  std::string goal = msg;
  // A message extends the goal only while goal supervision is already active; otherwise it
  // replaces the old one. With no words at all, an active goal stays as it is.
  if (st.active && g.mode == "goal" && !g.goal.empty()) goal = msg.empty() ? g.goal : supJoinGoal(g.goal, msg);
  w.armGoal(goal);
  protocol::SupervisorUpdate u;
  u.active = true;
  u.maxRounds = s.maxRounds;
  u.stallLimit = s.stallRounds;
  m.broadcast(goalUpdateFrame(w.ID, u, goal));
  return supGoalArmNote(w.localeOf(), s.criteria);
}

// Runs one review and waits for it. The result is superseded, or carries an error text to show, or
// is ok with a readable verdict; callers must test superseded first, because it comes with neither
// of the others.
goalReview reviewGoal(Manager& m, Window& w, const std::string& goal, int64_t gen,
                      const protocol::SupervisorSettings& s) {
  goalReview r;
  std::string session, model, locale = w.localeOf();
  {
    // Both values are copied under the lock, which is released again before the long engine run.
    base::MutexLock l(w.mu);
    session = w.claudeSession;
    model = w.model;
  }
  if (session.empty()) {
    r.error = supT(w, "这个对话还没有可以对照的记录");
    return r;
  }
  const std::string engine = engineFor(m, w);
  if (auto& net = turnHooks().netBlockText) {
    if (std::string why = net(m, engine, locale); !why.empty()) {
      r.error = why;
      return r;
    }
  }
  // The guard calls cancel on every way out, so the context and its timer do not outlive the
  // review.
  auto [ctx, cancel] = m.baseCtx.with_timeout(supClocks().reviewLimit);
  struct cancelOnExit {
    base::CancelFunc& c;
    ~cancelOnExit() { c(); }
  } guard{cancel};
  // The window gets the cancel function together with gen, the goal generation this review belongs
  // to; a refusal means the review is no longer wanted.
  if (!w.beginReview(gen, cancel)) {
    r.superseded = true;
    return r;
  }
  // The supervisor's own model setting is not applied to engines whose name starts with
  // "provider-"; those keep the window's model.
  if (!s.model.empty() && !engine.starts_with("provider-")) model = s.model;
  executor::Request req;
  req.Prompt = supGoalReviewPrompt(goal, s.criteria, locale);
  req.Engine = engine;
  req.Dir = w.Dir;
  req.WindowID = w.ID;
  req.SessionID = session;
  req.Model = model;
  req.Locale = locale;
  req.Fork = true;
  req.Review = true;
  executor::RunResult rr;
  if (m.exec)
    rr = m.exec->Run(ctx, req, [](std::string_view) {});
  else
    rr.err = base::Error(base::ErrCanceled, "no engine registry");
  // Asked before the run's error is looked at: a review that was overtaken may well come back as a
  // failure, and that must not be shown as the new goal's error.
  if (!w.reviewStillWanted(gen)) {
    r.superseded = true;
    return r;
  }
  if (rr.err) {
    // Running out of time gets its own message with the limit in minutes; other errors show their
    // text, cut to 200 code points.
    if (ctx.err().is(base::ErrDeadlineExceeded))
      r.error = supT(w, "等了 %d 分钟没有回答",
                     {int64_t(std::chrono::duration_cast<std::chrono::minutes>(supClocks().reviewLimit).count())});
    else
      r.error = cutRunes(rr.err->message(), 199, 200);
    return r;
  }
  if (rr.result.IsError) {
    r.error = cutRunes(std::string(base::trim_space(rr.result.Summary)), 199, 200);
    return r;
  }
  std::string answer = rr.result.Summary;
  // Without a summary, the streamed texts are joined in order and searched for the verdict
  // instead.
  if (answer.empty())
    for (const auto& t : rr.result.Texts) answer += t;
  r.verdict = parseSupVerdict(answer);
  if (!r.verdict.ok) {
    r.error = supT(w, "回答里读不出结论");
    return r;
  }
  if (r.verdict.why.empty()) r.verdict.why = supT(w, "没有说明原因");
  r.ok = true;
  return r;
}

// Adds a pinned status line. While the window is running nothing more is sent from here; otherwise
// the transcript is loaded into the buffer if it has events, and clients get the whole history, so
// the line appears at its place.
void supSay(Manager& m, Window& w, const std::string& text) {
  addPinnedEvent(w, "status", text);
  if (getState(w) == "running") return;
  auto t = readWindowTranscript(m, w);
  if (!t.events.empty() && !seedEvents(w, t.events)) return;
  auto events = history(w);
  m.broadcast(historyFrame(m, w.ID, events, protocol::HistorySig(events), t.more));
}

// Judges the goal after a turn, where R is the current round and S the stall count so far. It
// blocks for the length of the review. It returns false on every path, even after starting the
// next turn itself, so the result does not tell whether work goes on.
bool superviseGoalAfterTurn(Manager& m, Window& w, int64_t R, int64_t S) {
  reviewCount counting(w);
  const auto s = m.supervisorSettings();
  const auto g = w.goalState();
  std::string turnEnd;
  {
    base::MutexLock l(w.mu);
    turnEnd = w.lastTurnEnd;
  }
  // The common ending: supervision is switched off before the line and the frame go out, and the
  // state is persisted last. The frame carries the message key and arguments as well as the
  // finished text.
  auto stop = [&](int64_t stall, const std::string& line, protocol::SupervisorUpdate u) {
    w.setSupState(false, R, stall, -1, 0, 0);
    supSay(m, w, line);
    u.active = false;
    u.round = R;
    if (!u.StopKey.empty()) u.stopReason = i18n::T("", u.StopKey, u.StopArgs);
    m.broadcast(goalUpdateFrame(w.ID, u, g.goal));
    m.persist();
  };
  // An interrupted turn is not reviewed at all, and the stall count is kept.
  if (turnEnd == "cancelled") {
    protocol::SupervisorUpdate u;
    u.StopKey = "已手动中断,监工停止 —— 发消息即可继续";
    stop(S, supT(w, "👁 监工已停止(回合被中断)—— 发消息即可继续"), u);
    return false;
  }
  {
    protocol::SupervisorUpdate u;
    u.active = true;
    u.checking = true;
    u.round = R;
    u.stall = S;
    u.maxRounds = s.maxRounds;
    u.stallLimit = s.stallRounds;
    u.why = g.why;
    // Sent before the blocking review, so clients can show that a check is under way, with the
    // previous reason beside it.
    m.broadcast(goalUpdateFrame(w.ID, u, g.goal));
  }
  goalReview r = reviewGoal(m, w, g.goal, g.gen, s);
  // Leaves state and clients untouched, since they now belong to whatever replaced this review.
  if (r.superseded) return false;
  protocol::SupervisorUpdate u;
  if (!r.ok) {
    u.StopKey = "没能判断是否完成:%s";
    u.StopArgs = {r.error};
    stop(S, supT(w, "👁 监工停止 · 这一轮没能判断是否完成:%s", {r.error}), u);
    return false;
  }
  const auto& v = r.verdict;
  w.setGoalWhy(v.why);
  u.why = v.why;
  // Tested before done, so a verdict that sets both pauses for the user instead of completing.
  if (v.needsUser) {
    u.needsUser = true;
    u.StopKey = "需要你处理:%s";
    u.StopArgs = {v.why};
    stop(0, supT(w, "👁 监工暂停 ⏸ 需要你处理:%s", {v.why}), u);
    return false;
  }
  if (v.done) {
    u.completed = true;
    u.StopKey = "已完成:%s";
    u.StopArgs = {v.why};
    stop(0, supT(w, "👁 监工完成 ✅ %s", {v.why}), u);
    return false;
  }
  // Round 0 never counts as a stall, and progress sets the count back to 0. With stallRounds 2, a
  // fruitless round 1 gives 1 and goes on; a fruitless round 2 gives 2 and stops.
  const int64_t newStall = !v.progress && R > 0 ? S + 1 : 0;
  if (newStall >= s.stallRounds) {
    u.stuck = true;
    u.StopKey = "连续 %d 轮没有进展:%s";
    u.StopArgs = {newStall, v.why};
    stop(newStall, supT(w, "👁 监工暂停 ⚠️ 连续 %d 轮没有进展:%s", {newStall, v.why}), u);
    return false;
  }
  // With maxRounds 5, a review in round 4 still starts round 5, and the one in round 5 stops.
  if (R >= s.maxRounds) {
    u.StopKey = "达到最大轮数 %d,还没完成:%s";
    u.StopArgs = {s.maxRounds, v.why};
    stop(newStall, supT(w, "👁 监工停止 · 达到最大轮数 %d,还没完成:%s", {s.maxRounds, v.why}), u);
    return false;
  }
  // The new round is stored, broadcast and persisted before the run loop starts, so the next turn
  // does not run against the old count.
  w.setSupState(true, R + 1, newStall, -1, 0, 0);
  supSay(m, w, supT(w, "👁 监工:还没完成 —— %s", {v.why}));
  u.active = true;
  u.round = R + 1;
  u.stall = newStall;
  u.maxRounds = s.maxRounds;
  u.stallLimit = s.stallRounds;
  m.broadcast(goalUpdateFrame(w.ID, u, g.goal));
  m.persist();
  auto sp = m.get(w.ID);
  // The review took time, so the window is looked up again: the id may be gone or belong to
  // another object by now. If tryBeginTurn refuses, supervision stays active but no loop is
  // started here.
  if (sp && sp.get() == &w && tryBeginTurn(w)) {
    m.broadcast(windowStateFrame(w));
    startRunLoop(m, sp, supGoalContinuePrompt(R + 1, v.why, v.next, s.criteria, w.localeOf()));
  }
  return false;
}

// Builds the frame from the current state for a client that needs it afresh; the second value is
// false, and the frame empty, when supervision is not active.
std::pair<protocol::Outbound, bool> goalFrame(Manager& m, Window& w) {
  const auto st = w.supState();
  if (!st.active) return {{}, false};
  const auto g = w.goalState();
  const auto s = m.supervisorSettings();
  protocol::SupervisorUpdate u;
  u.active = true;
  u.why = g.why;
  u.round = st.round;
  u.stall = st.stall;
  u.maxRounds = s.maxRounds;
  u.stallLimit = s.stallRounds;
  u.checking = w.reviewing();
  return {goalUpdateFrame(w.ID, u, g.goal), true};
}

int64_t reviewingWindows(Manager& m) {
  std::vector<std::shared_ptr<Window>> list;
  {
    // Only the pointers are copied under the manager's lock. The windows are asked after it is
    // released, and the shared pointers keep them alive until then.
    base::MutexLock l(m.mu);
    for (const auto& [id, w] : m.windows) list.push_back(w);
  }
  int64_t n = 0;
  for (const auto& w : list)
    if (w->reviewing()) n++;
  return n;
}

}  // namespace zvt::window
