// The window supervisor: arming at a user's message, the progress watch while a turn runs,
// the decision after the turn, the switches, and the goal review.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/i18n/args.hpp"
#include "server/window/checklist/decide.hpp"
#include "server/window/checklist/parse.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

// The supervisor's clocks; tests shorten them.
struct SupClocks {
  std::chrono::milliseconds tick{1500};
  std::chrono::milliseconds notice{10 * 60 * 1000};
  std::chrono::milliseconds reread{300};
  std::chrono::milliseconds reviewLimit{5 * 60 * 1000};
  std::chrono::milliseconds janitorFirst{30 * 1000};
  std::chrono::milliseconds janitorEvery{6 * 3600 * 1000};
};
SupClocks& supClocks();

std::string supT(const Window& w, std::string_view key, const i18n::Args& args = {});
void supTranscribeChecklist(Manager& m, Window& w, const std::string& header,
                            const std::vector<protocol::SupItem>& items);
std::string supChecklistPathOf(const Window& w);

void superviseIntake(Manager& m, Window& w, const std::string& text, const std::string& display,
                     std::string& prompt);
void superviseWatch(Manager& m, const std::shared_ptr<Window>& w);
bool superviseAfterTurn(Manager& m, Window& w);
std::string supStallCauseOf(Manager& m, Window& w);

void SetSupervisorGoal(Manager& m, const std::string& mode, const std::string& model, const std::string& criteria);
void SetSupervisor(Manager& m, const ReplyFn& reply, const std::string& reqId, bool enabled, int64_t maxRounds,
                   int64_t stallRounds, bool bgAutoPoll);
void SetWindowSupervise(Manager& m, const std::string& windowId, bool on);
std::pair<protocol::Outbound, bool> supervisorFrame(Manager& m, Window& w);

// Goal mode.
bool goalCapable(Manager& m, Window& w);
std::string armGoalSupervision(Manager& m, Window& w, const std::string& text, const std::string& display,
                               const protocol::SupervisorSettings& s);
struct goalReview {
  supVerdict verdict;
  bool ok = false, superseded = false;
  std::string error;
};
goalReview reviewGoal(Manager& m, Window& w, const std::string& goal, int64_t gen,
                      const protocol::SupervisorSettings& s);
bool superviseGoalAfterTurn(Manager& m, Window& w, int64_t round, int64_t stall);
void supSay(Manager& m, Window& w, const std::string& text);
std::pair<protocol::Outbound, bool> goalFrame(Manager& m, Window& w);
int64_t reviewingWindows(Manager& m);
// The goal joined with a further message, kept to 4000 characters.
std::string supJoinGoal(const std::string& old, const std::string& add);

// The checklist janitor.
void archiveChecklist(Manager& m, Window& w, const std::string& path);
int sweepStaleChecklists(Manager& m, std::chrono::system_clock::time_point now);
void checklistJanitor(Manager& m, const base::Context& ctx);

// Installs the turn runner's supervision hooks and the checklist editor's frame builder.
void installSupervisorHooks(Manager& m);

}  // namespace zvt::window
