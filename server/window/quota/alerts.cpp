/*
 * Turns quota readings into notices for a window and words them in the window's language. A rate
 * limit report goes into the quota book, which returns the thresholds newly crossed; these are
 * held while the window is running and otherwise sent from a detached task. Sending builds a
 * notice with a suggested account to switch to, records it in the window, then broadcasts and
 * pushes it. Held alerts wait in the window under its mutex until they are flushed. The text
 * functions below work from a finished notice alone.
 */
#include <ctime>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/i18n/translate.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/core/winid.hpp"
#include "server/window/quota/quota.hpp"
#include "server/window/quota/usage.hpp"
#include "server/window/record/events.hpp"
#include "server/window/turn/idleout.hpp"

namespace zvt::window {

namespace {

using namespace std::chrono;

constexpr minutes kFreshLines{15};
constexpr minutes kTriedRecently{5};
// One notice's refreshes together: a fetch without network can take most of its own limit.
constexpr seconds kStaleRefreshBudget{20};

struct QuotaTried {
  std::mutex mu;
  std::map<std::string, Time> at;  // guarded by mu
};

std::string label(const std::string& locale, const std::string& id) { return accountShortName(locale, id); }

}  // namespace

// Allocated once on first use and not freed, so the hooks stay usable while other statics are
// being destroyed at exit.
QuotaHooks& quotaHooks() {
  static auto* h = new QuotaHooks();
  return *h;
}

void NoteRateLimit(Manager& m, const std::string& folder, const std::string& windowId,
                   const std::vector<executor::RateLimitWindow>& windows) {
  const std::string account = accountIDForDir(m, folder);
  // A folder that maps to no account has no book entry to update.
  if (account.empty()) return;
  auto alerts = m.quota.noteReport(account, windows);
  if (alerts.empty()) return;
  // If the window is running, the alerts are now in its hold list and flushQuotaAlerts has to
  // deliver them. A window that is not found falls through to the task below.
  if (auto w = m.get(windowId); w && holdQuotaAlerts(*w, alerts)) return;
  // The id and alerts are captured by value because the task can outlive this call.
  m.runDetached([&m, windowId, alerts] { sendQuotaAlerts(m, windowId, alerts); });
}

bool holdQuotaAlerts(Window& w, const std::vector<quotaAlert>& alerts) {
  base::MutexLock l(w.mu);
  // State check and insertion share one lock, so the window cannot leave "running" between them
  // and strand the alerts.
  if (w.state != "running") return false;
  w.quotaHeld.insert(w.quotaHeld.end(), alerts.begin(), alerts.end());
  return true;
}

std::vector<quotaAlert> takeQuotaAlerts(Window& w) {
  base::MutexLock l(w.mu);
  // Taking the list also empties it, so two flushes cannot deliver the same alerts twice.
  return std::exchange(w.quotaHeld, {});
}

void flushQuotaAlerts(Manager& m, Window& w) {
  auto alerts = takeQuotaAlerts(w);
  if (alerts.empty()) return;
  // The task carries the id, not the window, and looks the window up again when it runs.
  m.runDetached([&m, id = w.ID, alerts] { sendQuotaAlerts(m, id, alerts); });
}

void sendQuotaAlerts(Manager& m, const std::string& windowId, const std::vector<quotaAlert>& alerts) {
  // Comes before the lookup, so the config is saved even when the window is gone.
  m.saveAppConfig();
  auto w = m.get(windowId);
  if (!w) return;
  for (const auto& a : alerts) {
    auto notice = quotaNotice(m, *w, a.Account, false, a.Line);
    // The id is built from account, line, threshold and reset time, so crossing a higher threshold
    // or entering a new quota period yields a different id.
    notice.id = fmt::format("warn|{}|{}|{}|{}", a.Account, a.Line.key(), a.Level, a.Line.ResetsAt);
    const std::string text = quotaWarnText(w->localeOf(), notice);
    protocol::Event ev;
    ev.kind = "status";
    ev.text = text;
    ev.quota = notice;
    addTaggedPinEvent(*w, "", ev);
    base::logf(
        "quota: account {} {} at {}% (crossed the {}% mark) → alerting window {}, suggested switch target {}",
        a.Account, a.Line.key(), a.Line.Pct, a.Level, windowId, base::quote(notice.target));
    m.persist();
    protocol::Outbound f;
    f.type = "quotaNotice";
    f.windowId = windowId;
    f.quota = notice;
    f.message = text;
    m.broadcast(f);
    // Push is optional; without a notifier the broadcast is the last step.
    if (m.pushN) {
      const std::string safe = pushSafeID(windowId);
      m.pushN->Notify({"quota", safe, "q-" + safe, nullptr});
    }
  }
}

// Can block for many seconds, since it may refresh other accounts before it picks a target.
protocol::QuotaNotice quotaNotice(Manager& m, Window& w, const std::string& account, bool hit, const quotaLine& line) {
  const std::string locale = w.localeOf();
  protocol::QuotaNotice n;
  // -1 stands for "usage unknown", which the wording must tell apart from a real 0%.
  n.targetPct = -1;
  n.account = account;
  n.label = label(locale, account);
  n.window = line.Kind;
  n.model = line.Model;
  n.pct = line.Pct;
  n.resetsAt = line.ResetsAt;
  n.resetText = line.ResetText;
  n.hit = hit;
  n.pinned = w.engineOf() == account;
  const auto candidates = quotaAccounts(m);
  // Has to run before pickTarget, which ranks the accounts by what the book holds at that moment.
  refreshStaleQuota(m, account, candidates);
  if (auto t = m.quota.pickTarget(account, candidates); t.found) {
    n.target = t.id;
    n.targetLabel = label(locale, t.id);
    n.targetPct = t.pct;
  }
  return n;
}

void refreshStaleQuota(Manager& m, const std::string& account, const std::vector<std::string>& candidates) {
  auto& tried = m.slot<QuotaTried>();
  // One deadline covers the whole loop: if the first fetch takes 15 of the 20 seconds, the next
  // gets about 5.
  const auto until = steady_clock::now() + kStaleRefreshBudget;
  for (const auto& c : candidates) {
    if (c == account) continue;
    const Time now = m.quota.now();
    // An account without any reading has an update time at the epoch, so it counts as stale.
    if (now - m.quota.updatedAt(c) < kFreshLines) continue;
    {
      std::lock_guard l(tried.mu);
      auto it = tried.at.find(c);
      if (it != tried.at.end() && now - it->second < kTriedRecently) continue;
      // Stamped before the fetch, so a parallel notice skips this account and a failed fetch is
      // not repeated at once. The lock is released before the slow fetch.
      tried.at[c] = now;
    }
    const auto left = duration_cast<milliseconds>(until - steady_clock::now());
    if (left <= milliseconds::zero()) break;
    (void)refreshUsageTextFor(m, c, left);
  }
}

std::string quotaKindName(const std::string& locale, const std::string& kind, const std::string& model) {
  if (kind.empty()) return i18n::T(locale, "额度");
  if (kind == "five_hour") return i18n::T(locale, "5 小时额度");
  if (kind == "seven_day") return i18n::T(locale, "本周额度");
  if (kind == "seven_day_model" && !model.empty()) return i18n::T(locale, "本周额度(%s)", {model});
  // The prefix is 10 characters long, so "seven_day_opus" is shown with "opus".
  if (kind.starts_with("seven_day_")) return i18n::T(locale, "本周额度(%s)", {kind.substr(10)});
  return i18n::T(locale, "额度(%s)", {kind});
}

// Uses the server's local time zone. tm_mon counts from 0, hence the + 1: 5 March, 9:07 gives
// "03-05 09:07".
std::string quotaWhen(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:02}-{:02} {:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// Sentences in Chinese and Japanese join without a space, and an empty locale is treated the same
// way. Empty parts are dropped, so callers can pass "" for a sentence that does not apply.
std::string quotaJoin(const std::string& locale, const std::vector<std::string>& parts) {
  const std::string lower = base::ascii_lower(locale);
  const std::string sep = lower.empty() || lower.starts_with("zh") || lower.starts_with("ja") ? "" : " ";
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string quotaTargetWords(const std::string& locale, const protocol::QuotaNotice& n) {
  std::string words;
  // Without a target, a used-up quota says that no other account is available, while a mere
  // warning adds nothing.
  if (n.target.empty()) {
    if (n.hit) words = i18n::T(locale, "没有别的可用账号。");
  } else if (n.hit) {
    words = n.targetPct >= 0 ? i18n::T(locale, "可以换到「%s」(已用 %d%%)接着干。", {n.targetLabel, n.targetPct})
                             : i18n::T(locale, "可以换到「%s」接着干。", {n.targetLabel});
  } else {
    words = n.targetPct >= 0 ? i18n::T(locale, "可以换到「%s」(已用 %d%%)。", {n.targetLabel, n.targetPct})
                             : i18n::T(locale, "可以换到「%s」。", {n.targetLabel});
  }
  // Added just when there is a target, because the sentence describes what a switch does to a
  // pinned window.
  if (n.pinned && !n.target.empty())
    words = quotaJoin(locale, {words, i18n::T(locale, "这个窗口固定用这个账号,换了之后它会改成跟随当前账号。")});
  return words;
}

namespace {

// A known reset time wins over the raw text. If both are missing the result is "" and the callers
// choose the wording without a time.
std::string resetOf(const protocol::QuotaNotice& n) { return n.resetsAt != 0 ? quotaWhen(n.resetsAt) : n.resetText; }

}  // namespace

std::string quotaWarnText(const std::string& locale, const protocol::QuotaNotice& n) {
  const std::string kind = quotaKindName(locale, n.window, n.model);
  const std::string reset = resetOf(n);
  std::string alert = !reset.empty() ? i18n::T(locale, "⚠️ 账号「%s」的%s已用 %d%%,%s 重置。", {n.label, kind, n.pct, reset})
                                     : i18n::T(locale, "⚠️ 账号「%s」的%s已用 %d%%。", {n.label, kind, n.pct});
  return quotaJoin(locale, {alert, quotaTargetWords(locale, n)});
}

std::string quotaHitText(const std::string& locale, const protocol::QuotaNotice& n) {
  const std::string kind = quotaKindName(locale, n.window, n.model);
  const std::string reset = resetOf(n);
  // The switch has already happened, so this wording returns early and leaves out the suggestion.
  if (!n.switched.empty()) {
    return !reset.empty()
               ? i18n::T(locale, "⏭️ 账号「%s」的%s用完了(%s 恢复),已自动换到「%s」继续。",
                         {n.label, kind, reset, n.switchedLabel})
               : i18n::T(locale, "⏭️ 账号「%s」的%s用完了,已自动换到「%s」继续。", {n.label, kind, n.switchedLabel});
  }
  std::string hit = !reset.empty() ? i18n::T(locale, "账号「%s」的%s用完了,%s 恢复。", {n.label, kind, reset})
                                   : i18n::T(locale, "账号「%s」的%s用完了。", {n.label, kind});
  return quotaJoin(locale, {hit, quotaTargetWords(locale, n),
                            n.autoResumeAt != 0 ? i18n::T(locale, "恢复后自动接着做。") : std::string()});
}

}  // namespace zvt::window
