/*
 * Decides whether an update has to wait, and why. Client requests pass through NoteInbound, which
 * stamps the time of real use in the Manager's IdleState, while subsystems register yes-or-no
 * checks in a table shared by the process. UpdateBlockedBy asks the sources in a fixed order and
 * returns the first reason. Callbacks are copied under their lock and run after it is released, so
 * a callback may register another without deadlock.
 */
#include "server/window/update/updateidle.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <set>

#include "server/window/core/window.hpp"

namespace zvt::window {

namespace {

constexpr auto kRecentUse = std::chrono::minutes(10);

struct IdleState {
  std::atomic<int64_t> lastUserAct{0};  // Unix nanoseconds, 0 until the first
  std::mutex mu;
  std::function<std::string()> blocker;
};

// One entry per InUse value, indexed by the enumerator without a bounds check, so a new enumerator
// needs a larger array.
struct InUseChecks {
  std::mutex mu;
  std::array<std::function<bool()>, 4> checks;
};
InUseChecks& inUse() {
  static InUseChecks c;
  return c;
}

bool inUseNow(InUse which) {
  std::function<bool()> f;
  {
    std::lock_guard l(inUse().mu);
    f = inUse().checks[size_t(which)];
  }
  // An unregistered check is an empty function and counts as not in use.
  return f && f();
}

int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The match is exact, so a request type missing from this list counts as user activity.
bool passiveRequest(std::string_view type) {
  static const std::set<std::string_view> passive = {
      "ping",       "ack",     "hello",       "listWindows",      "openWindow", "leaveWindow", "setLocale",
      "registerPush", "unregisterPush", "getConfig", "checkSession", "rtcSignal", "bgOutput",  "remoteList",
      "cloudAccountList", "ltList", "ltAttach", "ltDetach",     "ltResize",   "groupList",   "groupHistory"};
  return passive.contains(type);
}

void NoteInbound(Manager& m, std::string_view type) {
  if (passiveRequest(type)) return;
  m.slot<IdleState>().lastUserAct.store(unixNanos(std::chrono::system_clock::now()));
}

void SetUpdateBlocker(Manager& m, std::function<std::string()> blocker) {
  auto& s = m.slot<IdleState>();
  std::lock_guard l(s.mu);
  s.blocker = std::move(blocker);
}

void SetInUseCheck(InUse which, std::function<bool()> f) {
  std::lock_guard l(inUse().mu);
  inUse().checks[size_t(which)] = std::move(f);
}

std::string UpdateBlockedBy(Manager& m, std::chrono::system_clock::time_point now) {
  if (m.StatusCounts().running > 0) return "a window is running";
  std::vector<std::shared_ptr<Window>> ws;
  {
    // The shared pointers keep the windows alive once the lock is released, so reviewing() runs
    // without holding it.
    base::MutexLock l(m.mu);
    for (const auto& [id, w] : m.windows) ws.push_back(w);
  }
  for (const auto& w : ws)
    if (w->reviewing()) return "a supervisor check is running";
  if (inUseNow(InUse::kGroupWork)) return "a group chat has queued work";
  if (m.BgWindows() > 0) return "a background task is running";
  if (inUseNow(InUse::kRemotes)) return "a terminal or file transfer is in use";
  if (inUseNow(InUse::kLocalTerminal)) return "a local terminal is in use";
  if (inUseNow(InUse::kVMCreating)) return "the virtual machine is being created";
  auto& s = m.slot<IdleState>();
  std::function<std::string()> extra;
  {
    std::lock_guard l(s.mu);
    extra = s.blocker;
  }
  if (extra)
    if (std::string why = extra(); !why.empty()) return why;
  const int64_t last = s.lastUserAct.load();
  // Exactly 10 minutes no longer blocks. A now earlier than the last use gives a negative age,
  // which does.
  if (last != 0 && unixNanos(now) - last < std::chrono::nanoseconds(kRecentUse).count())
    return "a phone or browser was just in use";
  return "";
}

}  // namespace zvt::window
