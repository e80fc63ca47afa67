#include "zvt/streamwire.hpp"

#include <shared_mutex>

#include "server/window/approval/askcards.hpp"
#include "server/window/core/services.hpp"
#include "server/window/quota/quota.hpp"
#include "server/window/turn/followup.hpp"
#include "server/window/turn/idleout.hpp"

namespace zvt::cli {

namespace {

struct Target {
  std::shared_mutex mu;
  window::Manager* m = nullptr;
};
Target& target() {
  static auto* t = new Target();
  return *t;
}

// Runs fn with the Manager while it is set; the Manager cannot go away meanwhile.
// A callback that fires inside another one (an engine call made by the first) runs under
// the lock already held, so that a waiting shutdown cannot wedge it.
thread_local int depth = 0;

template <class F>
void withManager(F&& fn) {
  std::shared_lock<std::shared_mutex> l;
  if (depth == 0) l = std::shared_lock(target().mu);
  if (target().m == nullptr) return;
  ++depth;
  fn(*target().m);
  --depth;
}

}  // namespace

void setStreamManager(window::Manager* m) {
  std::unique_lock l(target().mu);
  target().m = m;
}

void bindStreamEngine(executor::StreamClaude& e, const std::string& accountDir) {
  // A self-started turn's output is not relayed: the history is re-read at its end.
  e.OnIdleOutput = nullptr;
  e.OnIdleTurnStart = [](const std::string& id) { withManager([&](window::Manager& m) { window::IdleTurnStart(m, id); }); };
  e.OnIdleTurnDone = [accountDir](const std::string& id, const executor::Result& r) {
    withManager([&](window::Manager& m) { window::IdleTurnDoneOn(m, accountDir, id, r); });
  };
  e.OnFollowUp = [](const std::string& id, const std::string& fu, const std::string& state) {
    withManager([&](window::Manager& m) { window::FollowUpState(m, id, fu, state); });
  };
  e.OnBgTasks = [](const std::string& id, const std::vector<protocol::BgTask>& list) {
    withManager([&](window::Manager& m) { window::BgTasksChanged(m, id, list); });
  };
  // The engine's own tool questions: cards for questions and plans, the approval gate for
  // every other tool.
  e.OnAsk = [](const base::Context& ctx, const std::string& id, const std::string& tool_use_id,
               const std::string& tool, const std::string& input) {
    executor::AskAnswer a;
    a.message = "The service is still starting; try again in a moment.";
    withManager([&](window::Manager& m) {
      const window::ApprovalVerdict v = window::RequestControl(m, ctx, id, tool_use_id, tool, input);
      a.allow = v.behavior == "allow";
      a.message = v.reason;
      a.input = v.updatedInput;
    });
    return a;
  };
  e.AskToolsOff = [] { return window::askToolsOff(); };
}

void bindRateLimit(executor::Claude& e, const std::string& accountDir) {
  e.OnRateLimit = [accountDir](const std::string& id, const std::vector<executor::RateLimitWindow>& windows) {
    withManager([&](window::Manager& m) { window::NoteRateLimit(m, accountDir, id, windows); });
  };
}

}  // namespace zvt::cli
