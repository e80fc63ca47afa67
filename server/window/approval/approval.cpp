/*
 * Decides whether an agent's tool call may run and carries the answer back over the hook socket. A
 * connection thread reads one call and passes it to RequestApproval, which tries the automatic
 * answers first and otherwise blocks in waitPhone. A client's answer arrives on another thread
 * through ResolveApprovalWith, which fills the ask's decision and wakes the waiter. Both sides
 * meet in the Manager's Approvals object under its mutex, which also holds the count of unanswered
 * asks that turns on skipping. Shutdown must stop accepting first, then end the asks, then wait
 * for the connection threads.
 */
#include "server/window/approval/approval.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "server/executor/tools.hpp"
#include "server/i18n/translate.hpp"
#include "server/window/approval/askcards.hpp"
#include "server/window/approval/bashdeny.hpp"
#include "server/window/approval/hookrequest.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/core/tuning.hpp"
#include "server/window/record/events.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "base/workers.hpp"

namespace zvt::window {

namespace json = boost::json;
using steady = std::chrono::steady_clock;

namespace {

// Once 65 ended asks have been noted the oldest is forgotten, and a late "allow" for it then
// passes without a notice.
constexpr size_t kExpiredKept = 64;

constexpr std::string_view kPlanModeRefusal =
    "Plan mode can only be turned on by the user from their phone. Do not enter plan mode yourself; continue "
    "working normally.";
constexpr std::string_view kSkippedEvent = "⏭️ 审批无人响应,已跳过:%s";
constexpr std::string_view kSkippedReason =
    "审批连续无人响应,本操作已被自动跳过(不再等待)。请继续清单里其余不需要审批的项,完结时把被跳过的操作汇总列出;"
    "用户回来在手机上批准任意一条审批后,会自动恢复正常逐条询问。";
constexpr std::string_view kDeniedOnPhone = "已在手机上拒绝";
constexpr std::string_view kTimedOutReason = "审批超时(%.0f 秒内未收到回应),本次已按拒绝处理";
constexpr std::string_view kRestartReason = "电脑上的服务重启了,本次审批按拒绝处理 —— 重新发一次即可";
// The placeholders take an integer and then a double, in the order noteUnanswered passes them.
constexpr std::string_view kSkipModeNotice =
    "⏭️ 连续 %d 次审批无人响应,进入跳过模式:后续需审批的操作将直接跳过并在结尾汇总,不再各等 %.0f 秒。"
    "你回来批准任意一条即恢复逐条询问。";
constexpr std::string_view kLateAllow =
    "⚠️ 这条审批已失效(等待超时或服务重启),你的「允许」没能生效,该操作按拒绝处理了。重新发一次指令即可。";
constexpr std::string_view kBadHookRequest = "Failed to parse approval request";

// A JSON text in compact form; empty when it is empty or not JSON.
std::string compactJson(std::string_view text) {
  if (text.empty()) return "";
  boost::system::error_code ec;
  json::parse_options po;
  // Input nested deeper than 128 levels fails to parse and so comes back empty, like text that is
  // not JSON.
  po.max_depth = 128;
  json::value v = json::parse(text, ec, {}, po);
  if (ec) return "";
  return json::serialize(v);
}

double seconds(std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000.0; }

// Whole seconds, rounded up, at least 1.
int64_t ceilSeconds(steady::duration d) {
  // The duration is first rounded up to milliseconds, then to seconds: 1500 ms gives (1500 + 999)
  // / 1000 = 2. Zero and negative durations give 1.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms <= 1000) return 1;
  return (ms + 999) / 1000;
}


}  // namespace

// The approval state of one Manager, all in memory.
class Approvals {
 public:
  // One waiting call. The waiter, the approvals map and the context callbacks share ownership, so
  // a callback that runs late still finds it alive. Its members are read and written under
  // Approvals::mu, which is also the mutex its condition variable waits with.
  struct Ask {
    std::optional<approvalDecision> decision;  // the queue of one
    std::condition_variable cv;
    bool ctxDone = false, baseDone = false, timerFired = false;
  };
  // What a client that connects later needs to show the card: the frame as first sent, and the
  // deadline from which its remaining time is worked out.
  struct Pending {
    protocol::Outbound frame;
    steady::time_point deadline;
    std::shared_ptr<Ask> ask;
  };

  std::mutex mu;
  std::map<std::string, std::shared_ptr<Ask>> approvals;
  std::map<std::string, Pending> pendingAsks;
  // Ended asks by id, with their window. expiredOrder holds the same ids, oldest first, and the
  // two must change together or the trimming in waitPhone drops the wrong entry.
  std::map<std::string, std::string> expiredAsks;
  std::deque<std::string> expiredOrder;
  std::map<std::string, std::set<std::string, std::less<>>> allowAll;
  bool approvalOn = true;
  // Asks in a row that ran out without an answer. From 2 on, RequestApproval denies without
  // showing a card.
  int streak = 0;
  bool stopping = false;
  std::function<bool(const std::string&, const std::string&)> leadTool;
  std::function<void(const std::string&, const std::string&, const std::string&)> pushCard;
  // Called while mu is held, so a replacement must not call back into functions that lock the
  // approval state. It sets the deadlines shown to clients, while the wait itself runs on
  // steady::now().
  std::function<steady::time_point()> now = [] { return steady::now(); };
};

// The state comes back unlocked; the caller takes mu before it touches a member.
static Approvals& approvalStateOf(const Manager& m) { return m.slot<Approvals>(); }

const std::set<std::string, std::less<>>& approvalFreeTools() {
  // The transparent comparator lets approvalFree look up a string_view without building a string.
  static const std::set<std::string, std::less<>> kTools = {
      "Read",      "Glob",     "Grep",     "LS",         "NotebookRead", "TodoWrite",  "ExitPlanMode",
      "ToolSearch", "ScheduleWakeup", "TaskCreate", "TaskGet", "TaskList", "TaskOutput", "TaskStop",
      "TaskUpdate", "Task",     "Agent",    "Workflow"};
  return kTools;
}

bool approvalFree(std::string_view tool) { return approvalFreeTools().contains(tool); }

// One set of waits for the whole process, returned by reference and guarded by no lock, so a
// change has to be made before request threads start reading it.
AskWaits& askWaits() {
  static AskWaits w{tuning::kApprovalTimeout, tuning::kQuestionTimeout, tuning::kPlanReviewTimeout};
  return w;
}

HookLimits& hookLimits() {
  // Tool inputs carry whole files for writes, so the size bound is generous; the time
  // bound only stops a peer that connects and never finishes its request.
  static HookLimits l{32u << 20, std::chrono::seconds(30)};
  return l;
}

// --- small accessors ---

std::string localeOfWindow(const Manager& m, const std::string& windowID) {
  auto w = m.get(windowID);
  return w ? w->localeOf() : "";
}

// An unknown window does not skip approval, so its calls still go through the gate.
bool windowSkipsApproval(const Manager& m, const std::string& windowID) {
  auto w = m.get(windowID);
  return w && w->opts().permMode == "bypassPermissions";
}

void SetApprovalEnabled(Manager& m, bool on) {
  auto& a = approvalStateOf(m);
  std::lock_guard l(a.mu);
  a.approvalOn = on;
}

bool approvalEnabled(Manager& m) {
  auto& a = approvalStateOf(m);
  std::lock_guard l(a.mu);
  return a.approvalOn;
}

bool approvalStreakSkipping(Manager& m) {
  auto& a = approvalStateOf(m);
  std::lock_guard l(a.mu);
  return a.streak >= 2;
}

int bumpApprovalStreak(Manager& m) {
  auto& a = approvalStateOf(m);
  std::lock_guard l(a.mu);
  return ++a.streak;
}

void resetApprovalStreak(Manager& m) {
  auto& a = approvalStateOf(m);
  std::lock_guard l(a.mu);
  a.streak = 0;
}

bool isAlwaysAllowed(Manager& m, const std::string& windowID, const std::string& tool) {
  auto& a = approvalStateOf(m);
  std::lock_guard l(a.mu);
  auto it = a.allowAll.find(windowID);
  return it != a.allowAll.end() && it->second.contains(tool);
}

// The rule covers the whole tool, not just the one input that was approved. It is kept in memory
// for this window and also persisted for the window's folder; that second step runs after the lock
// is released and is left out when the window no longer exists.
void addAlwaysAllow(Manager& m, const std::string& windowID, const std::string& tool) {
  auto& a = approvalStateOf(m);
  {
    std::lock_guard l(a.mu);
    a.allowAll[windowID].insert(tool);
  }
  if (auto w = m.get(windowID)) persistAllowRule(w->Dir, tool);
}

void setLeadToolAutoAllow(Manager& m, std::function<bool(const std::string&, const std::string&)> fn) {
  auto& a = approvalStateOf(m);
  std::lock_guard l(a.mu);
  a.leadTool = std::move(fn);
}

void setPushCard(Manager& m, std::function<void(const std::string&, const std::string&, const std::string&)> fn) {
  auto& a = approvalStateOf(m);
  std::lock_guard l(a.mu);
  a.pushCard = std::move(fn);
}

void setAskClock(Manager& m, std::function<steady::time_point()> now) {
  auto& a = approvalStateOf(m);
  std::lock_guard l(a.mu);
  a.now = std::move(now);
}

// The callbacks hold references to the Manager and to windowID, so the inputs must not outlive
// this call. alwaysAllowed takes the approval lock itself, so the caller must not hold it.
GateDecision governorGateFor(Manager& m, const std::string& windowID, const std::string& tool,
                             const std::string& input) {
  auto w = m.get(windowID);
  GateInputs in;
  // An unknown window leaves the folder empty.
  in.dir = w ? w->Dir : "";
  in.neverAsk = [](const std::string& t) { return approvalFree(t); };
  in.bashDeny = [](const std::vector<std::string>& deny, const std::string& command) {
    return matchBashDeny(bashDenyPatterns(deny), command);
  };
  in.alwaysAllowed = [&m, &windowID](const std::string& t) { return isAlwaysAllowed(m, windowID, t); };
  return governorGate(in, tool, input);
}

// --- asks ---

std::pair<approvalDecision, AskOutcome> waitPhone(Manager& m, const base::Context& ctx, const std::string& windowID,
                                                  const std::string& askID, std::chrono::milliseconds wait,
                                                  const protocol::Outbound& frame) {
  auto& a = approvalStateOf(m);
  auto ask = std::make_shared<Approvals::Ask>();
  std::function<void(const std::string&, const std::string&, const std::string&)> push;
  {
    std::lock_guard l(a.mu);
    // Registered before the broadcast, so that even an immediate answer finds the ask. A second
    // ask with the same id replaces the first in both maps.
    a.approvals[askID] = ask;
    a.pendingAsks[askID] = {frame, a.now() + wait, ask};
    // Copied out so that it runs without the lock; the mutex is not recursive, and a callback that
    // came back into the approval state would block itself.
    push = a.pushCard;
  }
  m.broadcast(frame);
  if (push) push(windowID, askID, frame.askKind);

  approvalDecision decision;
  AskOutcome outcome = AskOutcome::kTimedOut;
  {
    // Registered outside the lock: a context that has already ended runs its callback here.
    auto onCtx = ctx.on_done([&a, ask] {
      std::lock_guard l(a.mu);
      ask->ctxDone = true;
      ask->cv.notify_all();
    });
    // The end of the Manager's own context counts as stopping, while the end of the caller's
    // context counts as cancelled.
    auto onBase = m.baseCtx.on_done([&a, ask] {
      std::lock_guard l(a.mu);
      ask->baseDone = true;
      ask->cv.notify_all();
    });
    const auto until = steady::now() + wait;
    std::unique_lock l(a.mu);
    for (;;) {
      // An answer that is already in the queue wins over every other end, also over a
      // time-out that fired at the same moment: it is applied, never dropped.
      if (ask->decision) {
        outcome = AskOutcome::kAnswered;
        decision = *ask->decision;
        break;
      }
      // A stop that came before this ask was registered is seen here on the first pass, so the
      // call ends without waiting.
      if (ask->baseDone || a.stopping) {
        outcome = AskOutcome::kStopping;
        break;
      }
      if (ask->ctxDone) {
        outcome = AskOutcome::kCancelled;
        break;
      }
      if (ask->timerFired || steady::now() >= until) {
        outcome = AskOutcome::kTimedOut;
        break;
      }
      // Waking proves nothing by itself, so the loop checks every end again in the same order. The
      // flags are set under the same lock, so a change cannot slip in between the checks and the
      // wait.
      ask->cv.wait_until(l, until);
    }
    // Cleaned up under the same hold as the last look at the queue, so a later answer
    // finds the ask among the ended ones.
    if (auto it = a.approvals.find(askID); it != a.approvals.end() && it->second == ask) a.approvals.erase(it);
    // The identity check keeps this waiter from removing a newer ask that took over the same id.
    if (auto it = a.pendingAsks.find(askID); it != a.pendingAsks.end() && it->second.ask == ask) a.pendingAsks.erase(it);
    // A repeated id is queued only once; a second copy would later evict the entry too early.
    if (!a.expiredAsks.contains(askID)) a.expiredOrder.push_back(askID);
    a.expiredAsks[askID] = windowID;
    while (a.expiredOrder.size() > kExpiredKept) {
      a.expiredAsks.erase(a.expiredOrder.front());
      a.expiredOrder.pop_front();
    }
    l.unlock();
  }
  protocol::Outbound done;
  done.type = "permissionDone";
  done.reqId = askID;
  done.windowId = windowID;
  m.broadcast(done);
  return {decision, outcome};
}

void noteUnanswered(Manager& m, const std::string& windowID) {
  int n = bumpApprovalStreak(m);
  // Only the step from 1 to 2 gives the notice. Asks already waiting can still time out and raise
  // the count to 3 or more, and they stay silent.
  if (n != 2) return;
  auto w = m.get(windowID);
  if (!w) return;
  addEvent(*w, "status",
                 i18n::T(w->localeOf(), kSkipModeNotice, {int64_t{2}, seconds(askWaits().approval)}));
}

std::vector<protocol::Outbound> PendingAsks(Manager& m) {
  auto& a = approvalStateOf(m);
  std::lock_guard l(a.mu);
  const auto now = a.now();
  std::vector<protocol::Outbound> out;
  out.reserve(a.pendingAsks.size());
  for (const auto& [id, p] : a.pendingAsks) {
    protocol::Outbound f = p.frame;
    // The time left is worked out anew for each call: with 12.3 seconds to go the card shows 13.
    // An ask past its deadline that has not been removed yet shows 1.
    f.ttlSec = p.deadline > now ? ceilSeconds(p.deadline - now) : 1;
    out.push_back(std::move(f));
  }
  return out;
}

void ResolveApprovalWith(Manager& m, const std::string& askID, const std::string& behavior, bool remember,
                         const std::string& updatedInput, const std::string& message) {
  approvalDecision d;
  // Everything except the exact word "allow" becomes a denial, so an unknown or empty behavior
  // never lets a tool run.
  d.behavior = behavior == "allow" ? "allow" : "deny";
  d.remember = remember;
  d.updatedInput = compactJson(updatedInput);
  d.message = message;
  auto& a = approvalStateOf(m);
  std::string ended;  // the window of an ask that has already ended
  bool known = false;
  {
    std::lock_guard l(a.mu);
    // Any answer ends skip mode, a denial or a late one included, since it shows that somebody is
    // there.
    a.streak = 0;
    if (auto it = a.approvals.find(askID); it != a.approvals.end()) {
      // The first answer stays. One that arrives before the waiter has picked up the first falls
      // through and changes nothing.
      if (!it->second->decision) {
        it->second->decision = d;
        it->second->cv.notify_all();
        return;
      }
    }
    if (auto it = a.expiredAsks.find(askID); it != a.expiredAsks.end()) {
      known = true;
      ended = it->second;
    }
  }
  // Only a late "allow" needs a notice, because the user would otherwise believe that the
  // operation ran; a late denial matches what already happened.
  if (!known || d.behavior != "allow") return;
  auto w = m.get(ended);
  if (!w) return;
  addEvent(*w, "error", std::string(kLateAllow));
  protocol::Outbound f;
  f.type = "error";
  f.windowId = ended;
  f.message = std::string(kLateAllow);
  m.broadcast(f);
}

void ResolveApproval(Manager& m, const std::string& askID, const std::string& behavior, bool remember,
                     const std::string& updatedInput) {
  ResolveApprovalWith(m, askID, behavior, remember, updatedInput, "");
}

void installApprovalHooks() {
  turnHooks().requestApproval = [](Manager& m, const std::string& windowId, const std::string& toolUseId,
                                   const std::string& tool, const std::string& input) {
    // The hook's result is a plain yes or no, so the reason and any changed input in the verdict
    // do not reach the engine this way.
    return RequestApproval(m, windowId, toolUseId, tool, input).behavior == "allow";
  };
}

void stopAsks(Manager& m) {
  auto& a = approvalStateOf(m);
  std::lock_guard l(a.mu);
  // The flag is never cleared here, so it also ends asks registered after this call.
  a.stopping = true;
  for (auto& [id, ask] : a.approvals) ask->cv.notify_all();
}

void fireAskTimers(Manager& m) {
  auto& a = approvalStateOf(m);
  std::lock_guard l(a.mu);
  for (auto& [id, ask] : a.approvals) {
    // Marks only the asks waiting now; one registered afterwards still gets its full wait.
    ask->timerFired = true;
    ask->cv.notify_all();
  }
}

ApprovalVerdict RequestApproval(Manager& m, const std::string& windowID, const std::string& askID,
                                const std::string& tool, const std::string& input) {
  const ApprovalVerdict allow{"allow", "", ""};
  // These two tools are settled before the switches below, so turning approvals off neither
  // permits plan mode nor suppresses a question card.
  if (tool == "EnterPlanMode") return {"deny", std::string(kPlanModeRefusal), ""};
  if (tool == "AskUserQuestion") return requestQuestion(m, base::Context::Background(), windowID, askID, input);

  std::function<bool(const std::string&, const std::string&)> lead;
  {
    auto& a = approvalStateOf(m);
    std::lock_guard l(a.mu);
    lead = a.leadTool;
  }
  if (lead && lead(windowID, tool)) return allow;
  // Tested ahead of the governor: with approvals off, or in a window set to bypassPermissions,
  // neither the project rules nor the phone is consulted.
  if (!approvalEnabled(m) || windowSkipsApproval(m, windowID)) return allow;

  GateDecision gate = governorGateFor(m, windowID, tool, input);
  if (gate.decision == "allow") return allow;
  std::string warn = gate.decision == "confirm" ? gate.warning : "";

  const std::string summary = executor::SummarizeTool(tool, input);
  const std::string locale = localeOfWindow(m, windowID);
  // After two unanswered asks a third is denied at once with no card. The window gets an event for
  // each skipped call, so the user can see later what was left out.
  if (approvalStreakSkipping(m)) {
    if (auto w = m.get(windowID)) addEvent(*w, "error", i18n::T(locale, kSkippedEvent, {summary}));
    return {"deny", i18n::T(locale, kSkippedReason), ""};
  }

  const auto wait = askWaits().approval;
  protocol::Outbound f;
  f.type = "permissionAsk";
  f.reqId = askID;
  f.windowId = windowID;
  f.tool = tool;
  f.summary = summary;
  f.input = protocol::RawJson(compactJson(input));
  f.inputText = input;
  f.ttlSec = ceilSeconds(wait);
  f.warn = warn;
  auto [d, outcome] = waitPhone(m, base::Context::Background(), windowID, askID, wait, f);
  switch (outcome) {
    case AskOutcome::kAnswered:
      // Clears whatever another ask's time-out may have added between the answer and this point.
      resetApprovalStreak(m);
      if (d.behavior == "allow") {
        if (d.remember) addAlwaysAllow(m, windowID, tool);
        return {"allow", "", d.updatedInput};
      }
      return {"deny", i18n::T(locale, kDeniedOnPhone), ""};
    case AskOutcome::kTimedOut:
      // Only a time-out counts toward skip mode; a cancelled or stopped ask says nothing about
      // whether the user is there.
      noteUnanswered(m, windowID);
      return {"deny", i18n::T(locale, kTimedOutReason, {seconds(wait)}), ""};
    case AskOutcome::kCancelled:
    case AskOutcome::kStopping:
      break;
  }
  return {"deny", i18n::T(locale, kRestartReason), ""};
}

// --- hook socket ---

std::string hookDecisionLine(const std::string& behavior, const std::string& reason,
                             const std::string& updatedInput) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.key("hookSpecificOutput");
  w.begin_object();
  w.field("hookEventName", "PreToolUse");
  w.field("permissionDecision", behavior);
  w.field("permissionDecisionReason", reason);
  // Changed input goes out only with "allow". Empty or unparsable input leaves the key out, so the
  // raw write below never puts broken JSON into the reply.
  if (behavior == "allow") {
    // Compact, so that the reply stays one line.
    std::string upd = compactJson(updatedInput);
    if (!upd.empty()) {
      w.key("updatedInput");
      w.raw(upd);
    }
  }
  w.end_object();
  w.end_object();
  out += '\n';
  return out;
}

void writeHookDecision(int fd, const std::string& behavior, const std::string& reason,
                       const std::string& updatedInput) {
  const std::string line = hookDecisionLine(behavior, reason, updatedInput);
  size_t off = 0;
  while (off < line.size()) {
    // A send may take only part of the line, so the loop goes on from the offset. MSG_NOSIGNAL
    // turns a peer that hung up into an error return instead of a SIGPIPE that could end the
    // server.
    ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

bool hookPeerAllowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // If the credentials cannot be read, the peer is refused.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::getuid();
}

namespace {

// Leaves the descriptor open for the caller to close. A call that cannot be read still gets a
// proper denial, so the agent is not left without a decision.
void serveHook(Manager& m, int fd, const std::atomic<bool>* stop) {
  std::optional<HookCall> call = readHookCall(fd, hookLimits(), stop);
  if (!call) {
    writeHookDecision(fd, "deny", std::string(kBadHookRequest), "");
    return;
  }
  auto r = RequestApproval(m, call->windowId, call->toolUseId, call->tool, call->toolInput);
  writeHookDecision(fd, r.behavior, r.reason, r.updatedInput);
}

}  // namespace

void ServeHookConn(Manager& m, int fd) {
  serveHook(m, fd, nullptr);
  ::close(fd);
}

// Holds a context callback made in place (the handle cannot be moved here).
struct CtxHook {
  base::Context::Callback cb;
  // Takes a function that makes the callback, not the callback itself: its return value
  // initializes cb directly, with no move.
  template <class F>
  explicit CtxHook(F&& make) : cb(make()) {}
};

// Shared by the server, the acceptor and each connection's closure, so it lasts until the last of
// them is done.
struct HookServer::State {
  State(Manager& m, int fd) : m(m), fd(fd) {}
  Manager& m;
  const int fd;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> active;  // connections being served
  // Falls only after a connection's descriptor is closed; the destructor waits for it to reach 0.
  int running = 0;
  std::thread acceptor;
  std::optional<CtxHook> onDone;
};

HookServer::HookServer(Manager& m, int listenFd, const base::Context& ctx)
    : st_(std::make_shared<State>(m, listenFd)) {
  st_->acceptor = std::thread([s = st_] {
    for (;;) {
      int c = ::accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // Shutting down the listening socket makes accept4 fail, so stop must be set before the
        // shutdown for this check to end the loop quietly.
        if (s->stop.load()) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // The connection is still queued when descriptors or memory run out, so retrying without
          // a pause would spin.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        base::logf("approval hook socket: accept: {}", std::strerror(errno));
        return;
      }
      if (!hookPeerAllowed(c)) {
        base::logf("approval hook socket: refused a connection from another user");
        ::close(c);
        continue;
      }
      {
        std::lock_guard l(s->mu);
        if (s->stop.load()) {
          ::close(c);
          continue;
        }
        s->active.insert(c);
        ++s->running;
      }
      auto end = [s, c] {
        {
          std::lock_guard l(s->mu);
          // Erased before the close: once closed, the number can be given to a new connection,
          // whose entry would then be removed by mistake.
          s->active.erase(c);
        }
        ::close(c);
        std::lock_guard l(s->mu);
        --s->running;
        s->cv.notify_all();
      };
      // No thread to be had: this hook call is refused, the server goes on.
      if (!base::try_go([s, c, end] {
            serveHook(s->m, c, &s->stop);
            end();
          }))
        end();
    }
  });
  // The end of the context only stops the accepting. Asks and connection threads are wound up in
  // the destructor.
  st_->onDone.emplace([&] {
    return ctx.on_done([s = st_.get()] {
      s->stop.store(true);
      ::shutdown(s->fd, SHUT_RDWR);
    });
  });
}

HookServer::~HookServer() {
  // Dropped first, because the callback holds a plain pointer to the state and uses the descriptor
  // closed at the end.
  st_->onDone.reset();
  st_->stop.store(true);
  ::shutdown(st_->fd, SHUT_RDWR);
  // With the acceptor gone no new connection can be counted, so the wait for 0 below is final.
  if (st_->acceptor.joinable()) st_->acceptor.join();
  // Waiting asks end now with the restart reason, which their connections still get.
  stopAsks(st_->m);
  {
    std::unique_lock l(st_->mu);
    // Must come after stopAsks, or this could last as long as the longest waiting ask.
    st_->cv.wait(l, [&] { return st_->running == 0; });
  }
  ::close(st_->fd);
}

}  // namespace zvt::window
