// Question and plan-review cards: the agent's AskUserQuestion and ExitPlanMode calls
// become permissionAsk cards (askKind "question" / "plan") awaited like tool approvals;
// the user's answer goes back to the engine as the tool's result.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "server/window/approval/approval.hpp"

namespace zvt::window {

// The persistent stream's route for every tool-permission request of the engine. ctx
// ends when the engine withdraws the request.
ApprovalVerdict RequestControl(Manager& m, const base::Context& ctx, const std::string& windowID,
                               const std::string& askID, const std::string& tool, const std::string& input);
ApprovalVerdict requestQuestion(Manager& m, const base::Context& ctx, const std::string& windowID,
                                const std::string& askID, const std::string& input);
ApprovalVerdict requestPlanReview(Manager& m, const base::Context& ctx, const std::string& windowID,
                                  const std::string& askID, const std::string& input);

std::string questionSummary(std::string_view input);
std::string answersSummary(std::string_view updatedInput);
std::string answerText(std::string_view raw);
std::string planText(std::string_view input);

}  // namespace zvt::window
