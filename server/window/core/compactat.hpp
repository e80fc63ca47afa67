// When the claude engine compacts its context, and how much of the conversation the
// compaction keep puts back: the global and per-window thresholds (in units of 10,000
// tokens) and the two values each turn request carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/executor/executor.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

inline constexpr int64_t kKeepWanDefault = 8;

// Stores the normalised global threshold, saves config.json, answers the requester and
// tells every client.
void SetCompactAt(Manager& m, const ReplyFn& reply, const std::string& reqId, int64_t wan);
// Sets (enabled) or clears the window's own threshold; an unknown window is ignored.
void SetWindowCompactAt(Manager& m, const std::string& windowId, bool enabled, int64_t wan);

// The engine's compaction window in tokens for the window's next turn; 0 = engine default.
int64_t compactWindowFor(const Manager& m, const Window& w);
// True when ZVT_COMPACT_KEEP switches the keep off ("0", "no", "off", "false").
bool compactKeepOffByEnv();
// The keep folder and token budget for the window's next turn; empty when off.
executor::CompactKeep compactKeepFor(const Manager& m, const Window& w);
// The window's folder name inside compactkeep/: an id of ASCII letters, digits, "-" and "_"
// as it is; otherwise each other character as one "_", then "." and 16 hex digits of the
// id's hash, so ids that map alike still get folders of their own.
std::string keepDirName(std::string_view windowId);
// The window's keep folder; empty when the server keeps no state directory.
std::string keepDirOf(const Manager& m, std::string_view windowId);

}  // namespace zvt::window
