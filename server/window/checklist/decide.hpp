// The supervisor's pure decisions: what follows a turn in the checklist mode, and reading
// the goal review's verdict.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/protocol/records.hpp"

namespace zvt::window {

enum SupOutcome : int {
  kSupContinue = 0,
  kSupCompleted = 1,
  kSupNeedsUser = 2,
  kSupChallenge = 3,
  kSupStuck = 4,
  kSupMaxRounds = 5,
  kSupCancelled = 6,
  kSupNoChecklist = 7,
};

struct supDecision {
  int code = 0;
  int64_t round = 0, stall = 0, lastDone = 0;
};

// The larger of maxRounds and the smaller of the checklist's total and 20.
int64_t supRoundCap(const protocol::SupervisorSettings& s, int64_t total);

supDecision decideSupervisor(int64_t round, int64_t stall, int64_t lastDone, int64_t done, int64_t blocked,
                             int64_t total, const std::string& turnEnd, bool challenged,
                             const protocol::SupervisorSettings& s, bool hadItems, bool fileChanged);

struct supVerdict {
  bool done = false, needsUser = false, progress = true;
  std::string why, next;
  bool ok = false;
};

// The first complete JSON object in text (braces inside strings do not count), or empty.
std::string_view firstJSONObject(std::string_view text);
supVerdict parseSupVerdict(std::string_view text);

}  // namespace zvt::window
