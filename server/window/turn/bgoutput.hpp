// A client's look at one background task's recent output: the last lines of its output
// file, or, for a sub-agent whose output file links to its transcript, what it last said
// and which tools it used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/window/core/manager.hpp"

namespace zvt::window {

inline constexpr int64_t kBgOutputBytes = 16384;
inline constexpr size_t kBgOutputLines = 60;
inline constexpr int64_t kAgentProgressBytes = 65536;
inline constexpr size_t kAgentProgressEntries = 16;

// Replies exactly one frame: bgOutput with state "gone", "none", "ok" or "empty", or the
// error of a missing window.
void BgOutput(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
              const std::string& taskId);

struct OutputRead {
  std::string text;
  bool truncated = false;
  int64_t ms = 0;
};
// The last lines of a plain output file (never through a link); none when it is not the
// user's own regular file.
std::optional<OutputRead> readBgOutput(const std::string& path);
// A sub-agent transcript's recent text and tool lines; path must hold no links.
std::optional<OutputRead> readAgentProgress(const std::string& path);
// The name ends in ".jsonl" and its folder is named "subagents".
bool isAgentTranscript(const std::string& path);

}  // namespace zvt::window
