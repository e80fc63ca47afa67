// What the supervisor says to the agent, in the window's language: the blocks appended to
// a supervised message, the continuation prompts, and the goal review's request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/protocol/records.hpp"

namespace zvt::window {

inline constexpr std::string_view kSupMark = "\n\n【监工模式】";

std::string supLang(const std::string& locale);  // "zh" or "en"
std::string supLangName(const std::string& locale);
std::string supLangDirective(const std::string& locale);
std::vector<std::string> supScenarioBlocks(const std::string& text, const std::string& locale);
std::string supArmInstruction(const std::string& path, const std::string& text, const std::string& locale);
std::string supArmReminder(const std::string& path, const std::string& locale);

std::string supContinuePrompt(const std::string& path, int64_t round, int64_t done, int64_t total, bool empty,
                              const std::string& locale);
// Facts the stall prompt draws on besides the list.
struct stallFacts {
  std::string lastError;  // the latest error text, up to 300 characters
  std::vector<std::string> oddLines;
  bool skipping = false;  // approvals go unanswered
};
std::string supStallNudgeText(int64_t round, int64_t stall, int64_t done, int64_t total,
                              const std::vector<protocol::SupItem>& items, const stallFacts& facts,
                              const std::string& locale);
std::string supChallengePrompt(const std::string& path, int64_t blocked, const std::string& locale);

std::string supGoalArmNote(const std::string& locale, const std::string& criteria);
std::string supGoalReviewPrompt(const std::string& goal, const std::string& criteria, const std::string& locale);
std::string supGoalContinuePrompt(int64_t round, const std::string& why, const std::string& next,
                                  const std::string& criteria, const std::string& locale);

}  // namespace zvt::window
