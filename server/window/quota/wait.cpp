/*
 * Parks a window whose account has run out of quota and carries its work on once the quota resets.
 * beginQuotaWait stores a wait on the window and arms a timer; quotaWaitDue runs when it fires and
 * starts a turn, or tries again later if the window is busy. Setting or clearing a wait raises the
 * generation kept beside it under the window's mutex, so a timer armed for an earlier wait finds a
 * different number and does nothing. The rest holds back turns while the quota is out, re-arms
 * waits after a restart, and lets the user cancel a wait or take back a queued message.
 */
#include <ctime>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/i18n/translate.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/core/settings.hpp"
#include "server/window/lifecycle/engineswitch.hpp"
#include "server/window/quota/quota.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/historytail.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/stophold.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

namespace {

using namespace std::chrono;
using Lock = base::MutexLock;

int64_t unixOf(Time t) { return duration_cast<seconds>(t.time_since_epoch()).count(); }

std::string localStamp(int64_t unix, bool withSeconds) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The short form comes from quotaWhen; tm serves just the form with seconds, where tm_mon counts
  // from 0 and so needs the +1.
  if (!withSeconds) return quotaWhen(unix);
  return fmt::format("{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Keeps the same gen, so a retry dies out by itself if the wait is replaced or cancelled
// meanwhile. The weak pointer keeps the timer from holding a deleted window alive; the manager is
// held by reference and must outlive the timer.
void again(Manager& m, const std::shared_ptr<Window>& w, int64_t gen) {
  quotaAfter()(m, kQuotaWaitRetry, [&m, weak = std::weak_ptr<Window>(w), id = w->ID, gen] {
    quotaWaitDue(m, weak, id, gen);
  });
}

}  // namespace

// Returns a reference to the one stored function, so assigning to it changes the timer for every
// later call here that goes through it.
QuotaAfterFn& quotaAfter() {
  static QuotaAfterFn fn = [](Manager& m, milliseconds d, std::function<void()> f) { afterDelay(m, d, std::move(f)); };
  return fn;
}

QuotaWaitView quotaWaitOf(const Window& w) {
  Lock l(w.mu);
  return {w.qwait, w.qwaitGen};
}

// Returns the new generation, which the caller must hand to armQuotaWait; a timer with an older
// number is ignored.
int64_t setQuotaWait(Window& w, const std::string& account, int64_t until, const std::string& kind, int64_t tries) {
  Lock l(w.mu);
  w.qwait = quotaWaitState{account, until, kind, tries};
  return ++w.qwaitGen;
}

bool clearQuotaWait(Window& w) {
  Lock l(w.mu);
  if (!w.qwait) return false;
  w.qwait.reset();
  // Without this step a timer already armed could match a wait set later.
  w.qwaitGen++;
  return true;
}

// Checks and counts in one locked step, because the wait may have been cancelled since the caller
// last looked. The copy returned already includes this try: the first one carries tries = 1.
std::optional<quotaWaitState> takeQuotaWaitTry(Window& w, int64_t gen) {
  Lock l(w.mu);
  if (!w.qwait || w.qwaitGen != gen) return std::nullopt;
  w.qwait->tries++;
  return w.qwait;
}

// Gives back a try that started no turn, so that a busy window doesn't use up its tries.
void undoQuotaWaitTry(Window& w, int64_t gen) {
  Lock l(w.mu);
  if (w.qwait && w.qwaitGen == gen && w.qwait->tries > 0) w.qwait->tries--;
}

// True just for the caller that sets the flag; a second call during the same hold gets false.
bool beginHold(Window& w) {
  Lock l(w.mu);
  if (w.hold.holding) return false;
  w.hold.holding = true;
  return true;
}

QuotaWaitBegun beginQuotaWait(Manager& m, Window& w, const std::string& account, const quotaLine& line) {
  if (line.ResetsAt == 0 || !isClaudeID(account)) return {};
  // A reset too far ahead starts no wait. One already past gives a negative difference, passes,
  // and is armed with the margin alone.
  if (seconds(line.ResetsAt - unixOf(m.quota.now())) > kQuotaWaitHorizon) return {};
  auto cur = quotaWaitOf(w);
  // The count survives from one wait to the next while the account stays the same, which is what
  // ends a series of failed resumptions; another account starts at 0.
  const int64_t tries = cur.wait && cur.wait->account == account ? cur.wait->tries : 0;
  if (tries < kQuotaWaitTries) {
    const int64_t gen = setQuotaWait(w, account, line.ResetsAt, line.Kind, tries);
    // The timer needs shared ownership and only a reference is at hand, so the pointer is fetched
    // by ID and used if it is this very object.
    if (auto sp = m.get(w.ID); sp && sp.get() == &w) armQuotaWait(m, sp, gen, line.ResetsAt);
    base::logf(
        "quota: window {} — account {} {} exhausted and no other account takes over; stopped, carrying on "
        "automatically at {} (+{})",
        w.ID, account, line.key(), localStamp(line.ResetsAt, true), base::format_duration(kQuotaWaitMargin));
    return {line.ResetsAt, false};
  }
  clearQuotaWait(w);
  base::logf(
      "quota: window {} — account {} still exhausted after carrying on automatically {} times; not waiting again (a "
      "message from the user carries on)",
      w.ID, account, tries);
  return {0, true};
}

void armQuotaWait(Manager& m, const std::shared_ptr<Window>& w, int64_t gen, int64_t until) {
  const int64_t left = until - unixOf(m.quota.now());
  // A reset 90 s ahead fires after 90 s plus the margin; one that passed during a shutdown fires
  // after the margin.
  const milliseconds delay = left > 0 ? seconds(left) + kQuotaWaitMargin : milliseconds(kQuotaWaitMargin);
  quotaAfter()(m, delay, [&m, weak = std::weak_ptr<Window>(w), id = w->ID, gen] { quotaWaitDue(m, weak, id, gen); });
}

void quotaWaitDue(Manager& m, const std::weak_ptr<Window>& weak, const std::string& id, int64_t gen) {
  auto w = weak.lock();
  // The ID may by now belong to no window or to another object; either way this timer has nothing
  // to do.
  if (!w || m.get(id) != w) return;
  bool running;
  {
    // The lock ends with this block because the calls below lock w->mu themselves.
    Lock l(w->mu);
    if (!w->qwait || w->qwaitGen != gen) return;
    running = w->state == "running";
  }
  if (running) {
    again(m, w, gen);
    return;
  }
  auto wait = takeQuotaWaitTry(*w, gen);
  if (!wait) return;
  const std::string locale = w->localeOf();
  const std::string display =
      i18n::T(locale, "额度恢复了,接着做刚才没做完的。中间要是有后台任务结束了,先看一下它们的结果。");
  const std::string prompt = wrappedPrompt(m, *w, display);
  // Runs inside runFirstAfter once the turn is claimed, so failed attempts leave no status line in
  // the history.
  auto hook = [&] {
    addPinnedEvent(*w, "status",
                   i18n::T(locale, "▶️ 账号「%s」的额度该恢复了,自动接着做。", {accountShortName(locale, wait->account)}));
  };
  // On success the wait stays stored: if the account turns out to be still exhausted,
  // beginQuotaWait reads the tries from it.
  if (runFirstAfter(m, w, display, prompt, hook)) {
    base::logf("quota: window {} — account {} should be back now; carrying on automatically (try {} of {})", id,
               wait->account, wait->tries, kQuotaWaitTries);
    return;
  }
  undoQuotaWaitTry(*w, gen);
  again(m, w, gen);
}

bool runFirstAfter(Manager& m, const std::shared_ptr<Window>& w, const std::string& display, const std::string& prompt,
                   const std::function<void()>& hook) {
  // Claiming the turn comes first; on false nothing has been shown or started, and the caller may
  // retry.
  if (!tryBeginTurn(*w)) return false;
  if (hook) hook();
  startTurnWith(m, w, pendingMsg{prompt, display, "", ""});
  return true;
}

bool quotaWaitHolds(Manager& m, Window& w) {
  const std::string account = effectiveEngine(m, w);
  const int64_t now = unixOf(m.quota.now());
  auto cur = quotaWaitOf(w);
  // The window's own wait counts only for the account it uses now. After a switch the answer comes
  // from the manager's record for the new account.
  if (cur.wait && cur.wait->account == account && now < cur.wait->until) return true;
  if (!isClaudeID(account)) return false;
  return now < m.quota.exhaustedUntil(account);
}

void holdQuotaTurn(Manager& m, const std::shared_ptr<Window>& w) {
  auto* in = dynamic_cast<executor::Interrupter*>(m.exec.get());
  if (in == nullptr || !in->Interrupt(w->ID)) {
    closeHeld(m, *w);
    return;
  }
  base::logf(
      "quota: window {} — waiting for the quota to come back; a background task woke the engine, interrupting that "
      "turn (it can only hit the limit again)",
      w->ID);
  const auto grace = stopSettings().grace;
  // An accepted interrupt may still not end the turn, so the state is checked again after the
  // grace time and the process closed only if the hold and the self-started turn both persist.
  afterDelay(m, grace, [&m, w, grace] {
    if (!isHolding(*w) || !engineIdleTurn(m, *w)) return;
    base::logf("quota: window {} — held self-started turn did not stop after {}, closing the process", w->ID,
               base::format_duration(grace));
    closeHeld(m, *w);
  });
}

std::set<std::string> resumeQuotaWaits(Manager& m, const std::vector<std::shared_ptr<Window>>& windows) {
  std::set<std::string> waiting;
  for (const auto& w : windows) {
    auto cur = quotaWaitOf(*w);
    if (!cur.wait) continue;
    waiting.insert(w->ID);
    // Uses the stored generation rather than a new one, so the wait and its count of tries go on
    // unchanged.
    armQuotaWait(m, w, cur.gen, cur.wait->until);
    base::logf("quota: window {} — still waiting for account {} (until {}) after the restart", w->ID,
               cur.wait->account, quotaWhen(cur.wait->until));
  }
  return waiting;
}

void CancelQuotaWait(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId) {
  auto w = m.get(windowId);
  if (!w) {
    reply(protocol::ErrorK(reqId, windowId, "窗口不存在"));
    return;
  }
  if (clearQuotaWait(*w)) {
    addPinnedEvent(*w, "status", i18n::T(w->localeOf(), "好,额度恢复后不自动接着做了;到时发一条消息就接着做。"));
    m.persist();
    base::logf("quota: window {} — the user turned off carrying on automatically after the quota comes back", w->ID);
    auto events = history(*w);
    m.broadcast(historyFrame(m, w->ID, events, protocol::HistorySig(events), false));
  }
  // Sent even if there was no wait to clear, so a client showing an outdated one is corrected.
  m.broadcast(windowStateFrame(*w));
}

std::pair<std::optional<pendingMsg>, std::string> withdrawPending(Window& w, int64_t index, const std::string& display) {
  Lock l(w.mu);
  // The caller's index counts the starting message as entry 0. With one starting and pending [a,
  // b], index 2 becomes 1 and names b.
  if (!w.starting.empty()) index--;
  size_t pos = w.pending.size();
  if (index >= 0 && static_cast<size_t>(index) < w.pending.size() && w.pending[index].display == display)
    pos = static_cast<size_t>(index);
  // The queue may have moved since the client drew it, so if index and text disagree, the first
  // entry with the same text is taken.
  for (size_t i = 0; pos == w.pending.size() && i < w.pending.size(); i++)
    if (w.pending[i].display == display) pos = i;
  if (pos == w.pending.size()) return {std::nullopt, "gone"};
  if (!w.pending[pos].dispatch.empty()) return {std::nullopt, "dispatch"};
  pendingMsg out = w.pending[pos];
  w.pending.erase(w.pending.begin() + static_cast<std::ptrdiff_t>(pos));
  return {out, ""};
}

void WithdrawQueued(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
                    int64_t index, const std::string& display) {
  auto w = m.get(windowId);
  if (!w) {
    reply(protocol::ErrorK(reqId, windowId, "窗口不存在"));
    return;
  }
  auto [msg, why] = withdrawPending(*w, index, display);
  if (why == "dispatch") {
    reply(protocol::ErrorK(reqId, windowId, "这是群里派来的活,到群聊里停"));
    return;
  }
  if (!msg) {
    reply(protocol::ErrorK(reqId, windowId, "这条已经开始跑了,撤不回来"));
    // The client asked for an entry the queue no longer has; the fresh state brings its list up to
    // date.
    m.broadcast(windowStateFrame(*w));
    return;
  }
  m.persist();
  // The user's text stays out of the log: only its length is noted.
  base::logf("[cmd] WITHDRAWN window={} — a queued message was taken back before it ran: <{} chars>", w->ID,
             base::rune_count(msg->display));
  m.broadcast(windowStateFrame(*w));
  protocol::Outbound f;
  f.type = "queuedWithdrawn";
  f.reqId = reqId;
  f.windowId = windowId;
  f.text = msg->display;
  reply(f);
}

}  // namespace zvt::window
