/*
 * Decides which push a window event deserves and hands it to the Manager's notifier, which handles
 * the delay, the choice of devices and the sending. Turn ends and question cards arrive through
 * the hooks set by installPushHooks; registrations arrive from clients. Without a notifier in the
 * Manager, all three paths do nothing.
 */
#include "server/push/window/decisions.hpp"

#include <re2/re2.h>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/window/approval/approval.hpp"
#include "server/window/turn/turnhooks.hpp"

namespace zvt::window {

void RegisterPush(Manager& m, const std::string& clientId, const std::string& token, bool sandbox,
                  const std::string& locale, const std::string& serverId, bool done, bool approval) {
  if (clientId.empty() || !m.pushN) return;
  static const RE2 kToken("^[0-9a-fA-F]{64,200}$");
  // An empty token skips the pattern because it means unregister and must reach the notifier.
  if (!token.empty() && !RE2::FullMatch(token, kToken)) {
    base::logf("push: device {} sent a malformed token (length {}), not recorded", base::truncate_runes(clientId, 8),
               token.size());
    return;
  }
  m.pushN->Register(clientId, token, sandbox, locale, serverId, done, approval);
}

void pushAfterTurn(Manager& m, Window& w, bool succeeded, bool failed, int64_t bgTasks, bool supervised,
                   const executor::Result& res) {
  if (!m.pushN) return;
  {
    base::MutexLock l(w.mu);
    if (w.state == "running") return;  // the next message is already in flight
  }
  if (!succeeded && !failed) return;  // stopped
  // A success with no output that took under 1500 ms is not announced: 1499 ms is skipped, 1500 ms
  // is pushed.
  if (succeeded && res.OutputTokens == 0 && res.DurationMs < 1500) return;
  std::string kind;
  // Order decides: a supervised turn whose supervisor is no longer active reports "supervisor"
  // even if it failed, and a failure outranks remaining background tasks.
  if (supervised && !w.supState().active) kind = "supervisor";
  else if (failed) kind = "error";
  else if (bgTasks <= 0) kind = "done";
  else kind = "replied";
  const std::string id = pushSafeID(w.ID);
  m.pushN->Notify({kind, id, "t-" + id, nullptr});
}

void pushCard(Manager& m, const std::string& windowId, const std::string& askId, const std::string& askKind) {
  if (!m.pushN) return;
  const std::string kind = askKind == "plan" ? "plan" : askKind == "question" ? "question" : "approval";
  Manager* mp = &m;
  // The check runs after the delay, when the reference parameters are gone, so askId is copied.
  // The Manager is held by plain pointer and must outlive the scheduled push.
  m.pushN->Notify({kind, pushSafeID(windowId), "a-" + pushSafeID(askId), [mp, askId] {
                     for (const auto& f : PendingAsks(*mp))
                       if (f.reqId == askId) return true;
                     return false;
                   }});
}

void installPushHooks(Manager& m) {
  turnHooks().pushAfterTurn = [](Manager& mm, Window& w, bool ok, bool failed, int64_t bg, bool sup,
                                 const executor::Result& res) { pushAfterTurn(mm, w, ok, failed, bg, sup, res); };
  Manager* mp = &m;
  setPushCard(m, [mp](const std::string& win, const std::string& ask, const std::string& kind) {
    pushCard(*mp, win, ask, kind);
  });
}

}  // namespace zvt::window
