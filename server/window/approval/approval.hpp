// Tool approvals: every tool use an agent asks about is weighed against the project's
// rules and, when the decision is the user's, put to every connected client as a
// permissionAsk card; the first answer decides. Question and plan-review cards
// (askcards.hpp) use the same ask machinery.
//
// The approval state is the Manager's, guarded by one lock of its own that is held only
// for map and counter updates; broadcasts, window lookups, the governor and the waits run
// outside it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "server/protocol/outbound.hpp"
#include "server/window/approval/governor.hpp"
#include "server/window/approval/hookrequest.hpp"

namespace zvt::window {

class Manager;

// Tools that never need an approval (the governor allows them, and the hook command lets
// them through on its own when the server cannot be reached).
const std::set<std::string, std::less<>>& approvalFreeTools();
bool approvalFree(std::string_view tool);

// How long each kind of ask waits; tests shorten them.
struct AskWaits {
  std::chrono::milliseconds approval, question, plan;
};
AskWaits& askWaits();

HookLimits& hookLimits();

// One answer from a client.
struct approvalDecision {
  std::string behavior;  // "allow" or "deny"
  bool remember = false;
  std::string updatedInput;  // compact JSON, or empty
  std::string message;
};

enum class AskOutcome { kAnswered, kTimedOut, kCancelled, kStopping };

// What an engine is told about one tool use.
struct ApprovalVerdict {
  std::string behavior;      // "allow" or "deny"
  std::string reason;        // may be empty
  std::string updatedInput;  // compact JSON, or empty
};

// The decision for one tool use; blocks up to the approval wait.
ApprovalVerdict RequestApproval(Manager& m, const std::string& windowID, const std::string& askID,
                                const std::string& tool, const std::string& input);

// Registers the ask, broadcasts its frame and waits for its end. The frame's reqId is the
// ask id. Whatever the outcome, permissionDone is broadcast before it returns.
std::pair<approvalDecision, AskOutcome> waitPhone(Manager& m, const base::Context& ctx, const std::string& windowID,
                                                  const std::string& askID, std::chrono::milliseconds wait,
                                                  const protocol::Outbound& frame);

void noteUnanswered(Manager& m, const std::string& windowID);
bool approvalStreakSkipping(Manager& m);
int bumpApprovalStreak(Manager& m);
void resetApprovalStreak(Manager& m);

// The permissionAsk frames still waiting, each with the seconds it has left.
std::vector<protocol::Outbound> PendingAsks(Manager& m);

void ResolveApprovalWith(Manager& m, const std::string& askID, const std::string& behavior, bool remember,
                         const std::string& updatedInput, const std::string& message);
void ResolveApproval(Manager& m, const std::string& askID, const std::string& behavior, bool remember,
                     const std::string& updatedInput);

void SetApprovalEnabled(Manager& m, bool on);
bool approvalEnabled(Manager& m);
bool isAlwaysAllowed(Manager& m, const std::string& windowID, const std::string& tool);
void addAlwaysAllow(Manager& m, const std::string& windowID, const std::string& tool);

std::string localeOfWindow(const Manager& m, const std::string& windowID);
bool windowSkipsApproval(const Manager& m, const std::string& windowID);

// The governor's verdict for a tool call in a window.
GateDecision governorGateFor(Manager& m, const std::string& windowID, const std::string& tool,
                             const std::string& input);

// Routes the turns' engine permission questions to RequestApproval (start-up).
void installApprovalHooks();

// Ends every waiting ask with the stopping outcome; later asks end at once the same way.
void stopAsks(Manager& m);

// Neighbours that are optional: the group lead's own tools, allowed without asking, and
// push notifications for clients that are not connected. Unset: never / nothing.
void setLeadToolAutoAllow(Manager& m, std::function<bool(const std::string& windowID, const std::string& tool)> fn);
void setPushCard(Manager& m,
                 std::function<void(const std::string& windowID, const std::string& askID, const std::string& kind)> fn);

// Ends every waiting ask as if its wait had run out (tests).
void fireAskTimers(Manager& m);

// The clock of ask deadlines (for the time left in PendingAsks); tests replace it.
void setAskClock(Manager& m, std::function<std::chrono::steady_clock::time_point()> now);

// --- hook socket ---

// The hook reply line: the decision object with its keys in order, and "\n".
std::string hookDecisionLine(const std::string& behavior, const std::string& reason,
                             const std::string& updatedInput);
// Writes the reply in one write; a write error is ignored.
void writeHookDecision(int fd, const std::string& behavior, const std::string& reason,
                       const std::string& updatedInput);
// Serves one accepted hook connection and closes it.
void ServeHookConn(Manager& m, int fd);
// Whether the peer of a local socket runs as this user.
bool hookPeerAllowed(int fd);

// The accept loop of the hook socket: each connection from this user is served on a
// thread of its own. Owns the listening descriptor; stops when ctx ends or on destruction,
// which ends the waiting asks and waits for every connection's thread.
class HookServer {
 public:
  HookServer(Manager& m, int listenFd, const base::Context& ctx);
  ~HookServer();
  HookServer(const HookServer&) = delete;
  HookServer& operator=(const HookServer&) = delete;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace zvt::window
