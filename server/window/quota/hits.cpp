/*
 * Turns the limit message of a failed turn into a mark in the quota book, a notice and a text for
 * the user, and moves a window to another Claude account. quotaHitTurn only decides between an
 * automatic switch and waiting for the reset; quotaAutoResume later carries the switch out. The
 * automatic and the requested switch share quotaSwitchTo, and both continue the work through
 * carryOn. The turn runner, the account usage code and the idle logic reach all this through
 * hooks, so installQuotaHooks has to run before they need it.
 */
#include <re2/re2.h>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/i18n/translate.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/core/settings.hpp"
#include "server/window/lifecycle/engineswitch.hpp"
#include "server/window/quota/quota.hpp"
#include "server/window/quota/usage.hpp"
#include "server/window/turn/binding.hpp"
#include "server/window/turn/idleout.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

namespace {

using Lock = base::MutexLock;

// Takes the replies of calls made on the window's own behalf, where no client request waits for an
// answer.
const ReplyFn kDiscard = [](const protocol::Outbound&) {};

}  // namespace

// Finds the message anywhere in the text, with a straight or a curly apostrophe. "You've hit your
// weekly limit · resets Jan 5 at 4am (UTC)" gives kind seven_day and reset text "Jan 5 at 4am
// (UTC)". The word and the reset part are both optional, and the reset text ends at the line
// break.
QuotaHitParse parseQuotaHit(std::string_view text) {
  static const RE2 pattern(R"((?i)you['’]ve hit your (?:([a-z0-9-]+) )?limit\b(?:\s*·\s*resets\s+([^\n]+))?)");
  std::string word, reset;
  if (!RE2::PartialMatch(text, pattern, &word, &reset)) return {};
  QuotaHitParse p;
  p.found = true;
  p.resetText = std::string(base::trim_space(reset));
  const std::string w = base::ascii_lower(word);
  // Any other word, or none, leaves the kind empty while found stays true, so callers must test
  // found and not the kind.
  if (w == "5-hour" || w == "five-hour" || w == "session") p.kind = "five_hour";
  else if (w == "weekly") p.kind = "seven_day";
  return p;
}

std::optional<QuotaHitResult> quotaHitTurn(Manager& m, Window& w, const std::string& account, const std::string& text,
                                           bool resumed) {
  auto hit = parseQuotaHit(text);
  if (!hit.found) return std::nullopt;
  // The message holds no reset as a number, so 0 is passed and the book is left to read the text.
  // A hit of unnamed kind is filed under "limit".
  const quotaLine line = m.quota.markHit(account, hit.kind.empty() ? "limit" : hit.kind, 0, hit.resetText);
  auto notice = quotaNotice(m, w, account, true, line);
  // The notice carries the parsed kind, so it stays empty where the book's line says "limit".
  notice.window = hit.kind;
  // The book's time in nanoseconds keeps the ids of repeated hits on the same line apart.
  notice.id = fmt::format("hit|{}|{}|{}", account, line.key(),
                          std::chrono::duration_cast<std::chrono::nanoseconds>(m.quota.now().time_since_epoch()).count());
  // Nothing is switched yet; the target only moves to the switched fields, so the notice does not
  // also offer it as a choice. A turn that was itself resumed is left out, which keeps one hit
  // from setting off a chain of switches.
  if (m.AutoSwitchEnabled() && !notice.pinned && !notice.target.empty() && !resumed) {
    notice.switched = notice.target;
    notice.switchedLabel = notice.targetLabel;
    notice.target.clear();
    notice.targetLabel.clear();
    notice.targetPct = -1;
  }
  base::logf("quota: account {} {} exhausted (window {}); can switch to {}, auto-switched to {}", account, line.key(),
             w.ID, base::quote(notice.target), base::quote(notice.switched));
  bool gaveUp = false;
  // Waiting for the reset begins only when no switch was decided, so a window never gets both from
  // one hit.
  if (notice.switched.empty()) {
    auto begun = beginQuotaWait(m, w, account, line);
    notice.autoResumeAt = begun.autoResumeAt;
    gaveUp = begun.gaveUp;
  }
  const std::string locale = w.localeOf();
  std::string out = quotaHitText(locale, notice);
  if (gaveUp)
    out = quotaJoin(locale, {out, i18n::T(locale,
                                          "已经自动接着试了 %d 次,都没恢复,不再自动试;恢复后发一条消息就接着做。",
                                          {static_cast<int64_t>(kQuotaWaitTries)})});
  return QuotaHitResult{notice, out};
}

// Makes the model last in use the window's own choice. An empty result means nothing changed: a
// model was already chosen, or none is known yet. It takes w.mu itself, so callers must not hold
// it.
std::string pinModelForSwitch(Window& w) {
  Lock l(w.mu);
  if (!w.model.empty() || w.actualModel.empty()) return "";
  w.model = w.actualModel;
  return w.model;
}

// Every refusal is returned before the first change, so a refused switch leaves the window and the
// current account as they were.
QuotaRefusal quotaSwitchTo(Manager& m, const std::shared_ptr<Window>& w, const std::string& target) {
  const std::string locale = w->localeOf();
  const auto candidates = quotaAccounts(m);
  if (!isClaudeID(target) || !claudeAccountUsable(m, target) ||
      std::find(candidates.begin(), candidates.end(), target) == candidates.end())
    return {"账号「%s」现在用不了(没登录或已移除),换一个已登录的账号", {accountShortName(locale, target)}};
  const std::string engine = w->engineOf();
  const bool fixed = !engine.empty();
  if (fixed) {
    if (!isClaudeID(engine)) return {"这个窗口用的不是 Claude 账号,换账号对它没有用", {}};
    // The lock ends with this block because pinModelForSwitch below takes it again. A running turn
    // blocks the switch unless the window is mirroring.
    Lock l(w->mu);
    if (w->state == "running" && !w->mirroring) return {"这一轮还在跑,等它结束再切换", {}};
  }
  // Has to be read before anything changes; the comparison further down uses it to tell whether
  // the window really ended up on another engine.
  const std::string before = effectiveEngine(m, *w);
  if (std::string pinned = pinModelForSwitch(*w); !pinned.empty()) {
    base::logf("quota: window {} — switching accounts; keeping the model it was using ({})", w->ID, pinned);
    m.persist();
    m.broadcastWindows();
  }
  if (fixed) switchAccount(*w, "", capsFor(m.exec.get(), "claude"));
  if (m.accounts.currentAccountID() != target && quotaHooks().setCurrentAccount)
    quotaHooks().setCurrentAccount(m, kDiscard, "", target);
  if (fixed) {
    if (effectiveEngine(m, *w) != before) {
      // Executors that do not implement Closer are passed over.
      if (auto* c = dynamic_cast<executor::Closer*>(m.exec.get())) c->Close(w->ID);
      if (isMirroring(*w)) endMirror(*w);
    }
    m.persist();
    m.broadcastWindows();
  }
  return {};
}

void QuotaSwitch(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
                 const std::string& target, bool resume) {
  auto w = m.get(windowId);
  if (!w) {
    reply(protocol::ErrorK(reqId, windowId, "窗口不存在"));
    return;
  }
  // Success sends no reply from here; only a refusal is answered, under the request's id.
  if (auto r = quotaSwitchTo(m, w, target); !r.key.empty()) {
    reply(protocol::ErrorK(reqId, windowId, r.key, r.args));
    return;
  }
  if (resume) carryOn(m, w);
}

bool quotaAutoResume(Manager& m, const std::shared_ptr<Window>& w, const std::string& target) {
  if (auto r = quotaSwitchTo(m, w, target); !r.key.empty()) {
    base::logf("quota: window {} auto-switch to {} failed: {}", w->ID, target, i18n::T("", r.key, r.args));
    return false;
  }
  {
    // The flag is set before carryOn, so it is in place when the resumed turn can begin. A failed
    // switch returns earlier and leaves it unset.
    Lock l(w->mu);
    w->quotaResumed = true;
  }
  base::logf("quota: window {} auto-switched to {}, resuming", w->ID, target);
  carryOn(m, w);
  return true;
}

void carryOn(Manager& m, const std::shared_ptr<Window>& w) {
  const std::string display = i18n::T(w->localeOf(), "继续");
  const std::string prompt = wrappedPrompt(m, *w, display);
  // When runFirstAfter takes the work, nothing more is sent. Otherwise the same words go in as an
  // ordinary command, unwrapped; doing both would ask for the work twice.
  if (runFirstAfter(m, w, display, prompt, nullptr)) return;
  CommandRequest req;
  req.windowId = w->ID;
  req.text = display;
  CommandOpts(m, kDiscard, req);
}

void SetAutoSwitch(Manager& m, const ReplyFn& reply, const std::string& reqId, bool enabled) {
  {
    // The lock covers only the assignment and is released before the settings are saved and the
    // frames are built.
    base::MutexLock l(m.mu);
    m.autoSwitch = enabled;
  }
  m.saveAppConfig();
  reply(m.configFrame(reqId));
  m.broadcast(m.configFrame(""));
}

void installQuotaHooks() {
  auto& t = turnHooks();
  // Repacks the result into the type the turn runner knows; an empty optional tells it that the
  // failure was not a limit hit.
  t.quotaHitTurn = [](Manager& m, Window& w, const std::string& engine, const std::string& message,
                      bool resumed) -> std::optional<QuotaHitOutcome> {
    auto hit = quotaHitTurn(m, w, engine, message, resumed);
    if (!hit) return std::nullopt;
    return QuotaHitOutcome{hit->notice, hit->text};
  };
  t.quotaAutoResume = quotaAutoResume;
  t.resumeQuotaWaits = resumeQuotaWaits;
  auto& a = accountUsageHooks();
  a.currentChanged = [](Manager& m) {
    // The cached text goes out at once, and the refresh follows in the background. The detached
    // task holds m by reference, so the Manager must outlive it; an empty refresh sends nothing.
    if (auto c = cachedUsageText(m); !c.text.empty()) m.broadcast(usageInfoFrame(m, c.text, c.at));
    m.runDetached([&m] {
      if (std::string t = refreshUsageText(m); !t.empty()) m.broadcast(usageInfoFrame(m, t, m.now()));
    });
  };
  a.refreshEngineUsage = refreshEngineUsage;
  a.cachedEngineAccount = [](Manager& m, const std::string& id) {
    for (const auto& e : engineUsageCache(m))
      if (e.name == id) return e.account;
    return std::string();
  };
  auto& i = idleHooks();
  i.quotaWaitHolds = quotaWaitHolds;
  i.beginQuotaHold = [](Manager&, Window& w) { return beginHold(w); };
  i.holdQuotaTurn = holdQuotaTurn;
  i.flushQuotaAlerts = flushQuotaAlerts;
}

}  // namespace zvt::window
