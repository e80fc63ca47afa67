// `zvt __compact`: the claude agent's compaction hooks. `pre` saves the excerpt of the
// conversation as part files before the agent compacts and prints extra instructions for
// its summary; `part N`, sixteen of them started at once after the compaction, each print
// one saved part, in order. Every way out exits 0: any other code would block compaction.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zvt::cli {

// Package settings of the part step, and how long the hook input may take to arrive.
inline std::chrono::milliseconds kKeepPartWait{4000};
inline std::chrono::milliseconds kKeepPartWaitStep{400};
inline std::chrono::milliseconds kKeepPartPoll{15};
inline std::chrono::milliseconds kKeepPartGap{150};
inline std::chrono::milliseconds kCompactInputWait{5000};
inline constexpr size_t kCompactInputMax = 1 << 20;

// The six lines `pre` prints for the agent's summary.
extern const std::string_view kCompactInstructions;

// args: the words after `__compact`; the hook input is read from inFd.
int compactHookMain(const std::vector<std::string>& args, int inFd, std::ostream& out);
void compactHookPre(const std::vector<std::string>& args, const std::string& sessionId,
                    const std::string& transcript, std::ostream& out);
void compactHookPart(const std::vector<std::string>& args, const std::string& source, std::ostream& out);

}  // namespace zvt::cli
