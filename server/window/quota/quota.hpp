// What the user is told about a Claude account's usage limits and what a window does when
// it hits one: alerts at 80 and 95 %, the notice of a limit hit with the account to switch
// to, the automatic switch, and the wait for the reset with its automatic carry-on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/executor/executor.hpp"
#include "server/i18n/args.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

// What the quota feature asks of others; set by start-up.
struct QuotaHooks {
  // Makes an account current (the account switch of the AI accounts feature).
  std::function<void(Manager&, const ReplyFn&, const std::string& reqId, const std::string& id)> setCurrentAccount;
};
QuotaHooks& quotaHooks();

// Package settings of the wait, one place each.
inline constexpr int kQuotaWaitTries = 3;
inline constexpr std::chrono::hours kQuotaWaitHorizon{24 * 8};
inline constexpr std::chrono::seconds kQuotaWaitMargin{60};
inline constexpr std::chrono::seconds kQuotaWaitRetry{60};

// Runs a function after a delay; every timer of a quota wait goes through it.
using QuotaAfterFn = std::function<void(Manager&, std::chrono::milliseconds, std::function<void()>)>;
QuotaAfterFn& quotaAfter();

// --- alerts and notices ---
void NoteRateLimit(Manager& m, const std::string& folder, const std::string& windowId,
                   const std::vector<executor::RateLimitWindow>& windows);
bool holdQuotaAlerts(Window& w, const std::vector<quotaAlert>& alerts);
std::vector<quotaAlert> takeQuotaAlerts(Window& w);
void flushQuotaAlerts(Manager& m, Window& w);
void sendQuotaAlerts(Manager& m, const std::string& windowId, const std::vector<quotaAlert>& alerts);
protocol::QuotaNotice quotaNotice(Manager& m, Window& w, const std::string& account, bool hit, const quotaLine& line);
void refreshStaleQuota(Manager& m, const std::string& account, const std::vector<std::string>& candidates);

std::string quotaKindName(const std::string& locale, const std::string& kind, const std::string& model);
std::string quotaWhen(int64_t unix);
std::string quotaJoin(const std::string& locale, const std::vector<std::string>& parts);
std::string quotaTargetWords(const std::string& locale, const protocol::QuotaNotice& n);
std::string quotaWarnText(const std::string& locale, const protocol::QuotaNotice& n);
std::string quotaHitText(const std::string& locale, const protocol::QuotaNotice& n);

// --- waiting for the reset ---
struct QuotaWaitView {
  std::optional<quotaWaitState> wait;
  int64_t gen = 0;
};
QuotaWaitView quotaWaitOf(const Window& w);
int64_t setQuotaWait(Window& w, const std::string& account, int64_t until, const std::string& kind, int64_t tries);
bool clearQuotaWait(Window& w);
std::optional<quotaWaitState> takeQuotaWaitTry(Window& w, int64_t gen);
void undoQuotaWaitTry(Window& w, int64_t gen);
bool beginHold(Window& w);

struct QuotaWaitBegun {
  int64_t autoResumeAt = 0;
  bool gaveUp = false;
};
QuotaWaitBegun beginQuotaWait(Manager& m, Window& w, const std::string& account, const quotaLine& line);
void armQuotaWait(Manager& m, const std::shared_ptr<Window>& w, int64_t gen, int64_t until);
void quotaWaitDue(Manager& m, const std::weak_ptr<Window>& w, const std::string& id, int64_t gen);
bool runFirstAfter(Manager& m, const std::shared_ptr<Window>& w, const std::string& display, const std::string& prompt,
                   const std::function<void()>& hook);
bool quotaWaitHolds(Manager& m, Window& w);
void holdQuotaTurn(Manager& m, const std::shared_ptr<Window>& w);
std::set<std::string> resumeQuotaWaits(Manager& m, const std::vector<std::shared_ptr<Window>>& windows);
void CancelQuotaWait(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId);
// The queued message removed and "" ; or none and "gone" / "dispatch".
std::pair<std::optional<pendingMsg>, std::string> withdrawPending(Window& w, int64_t index, const std::string& display);
void WithdrawQueued(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
                    int64_t index, const std::string& display);

// --- limit hits and switching ---
struct QuotaHitParse {
  std::string kind, resetText;
  bool found = false;
};
QuotaHitParse parseQuotaHit(std::string_view text);
struct QuotaHitResult {
  protocol::QuotaNotice notice;
  std::string text;
};
std::optional<QuotaHitResult> quotaHitTurn(Manager& m, Window& w, const std::string& account, const std::string& text,
                                           bool resumed);
// A message key and its arguments; an empty key on success.
struct QuotaRefusal {
  std::string key;
  i18n::Args args;
};
QuotaRefusal quotaSwitchTo(Manager& m, const std::shared_ptr<Window>& w, const std::string& target);
std::string pinModelForSwitch(Window& w);
void QuotaSwitch(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
                 const std::string& target, bool resume);
bool quotaAutoResume(Manager& m, const std::shared_ptr<Window>& w, const std::string& target);
void carryOn(Manager& m, const std::shared_ptr<Window>& w);
void SetAutoSwitch(Manager& m, const ReplyFn& reply, const std::string& reqId, bool enabled);

// Installs the quota feature into the turn runner's hooks; start-up calls it once.
void installQuotaHooks();

}  // namespace zvt::window
