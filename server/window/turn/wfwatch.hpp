// Workflow sub-agents: the Claude engine runs scripted workflows whose sub-agents each keep
// a transcript of their own beside a journal of starts and ends. During a turn a watcher
// reads the session's workflow folders and reports each sub-agent as an agent update; the
// ones still running when the turn ends are followed by a tail until they finish, go quiet,
// or the window starts an own turn again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "server/executor/executor.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/turn/wfread.hpp"

namespace zvt::window {

using FileTime = std::chrono::system_clock::time_point;  // the epoch: unknown

// A sub-agent still running when its turn ended.
struct wfCarry {
  std::string dir, agentID, label, gname;
  int64_t gstart = 0;  // Unix milliseconds the watcher first saw the run folder
  int64_t tokens = 0, in = 0;
};

// Timings of the watcher and the tail; tests shorten them.
struct WorkflowSettings {
  std::chrono::milliseconds scan{1000};          // between two scans, and two tail passes
  std::chrono::milliseconds activeSlack{3000};   // a run folder active this long before the turn counts
  std::chrono::milliseconds settledDir{120'000};  // a folder's scan is reused once its agents are this old
  std::chrono::milliseconds quiet{120'000};       // a carried sub-agent this quiet has ended
};
WorkflowSettings& workflowSettings();

// Scans the turn's workflow folders every period on the shared timers until turnCtx ends,
// then once more; sub-agents still running then pass to the tail, and finished is called.
void startWorkflowWatch(Manager& m, const base::Context& turnCtx, const std::shared_ptr<Window>& w,
                        const std::string& sessionID, const std::string& locale,
                        std::function<void(const executor::AgentEvent&)> onAgent, std::function<void()> finished);
// Starts the window's tail unless one runs; a second call's carries are dropped.
void continueWorkflowTail(Manager& m, const std::shared_ptr<Window>& w, const std::string& locale,
                          std::vector<wfCarry> carries);

// --- the engine's files ---
std::vector<std::string> findActiveWorkflowDirs(const std::string& home, const std::string& sessionID, FileTime since);
FileTime dirLastActivity(const std::string& dir);
FileTime statMod(const std::string& path);
std::string workflowName(const std::string& dir);
FileTime agentLastActivity(const std::string& dir, const std::string& agentID, FileTime journalMod);
}  // namespace zvt::window
