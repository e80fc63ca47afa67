// A window's background tasks: the list its engine reports (live, from a turn's result or
// reconciled against the engine's session file), its expiry while nobody runs a turn, the
// seed of the next turn, and stopping one task.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/window/core/manager.hpp"

namespace zvt::window {

inline constexpr int64_t kBgReconcileTail = 2 * 1024 * 1024;

// --- the list on the window (each takes the window lock) ---
void setBgTasksLive(Window& w, std::vector<protocol::BgTask> list);
// A list from a turn's result or a reconciliation; bgLive is left as it is.
void setBgTasks(Window& w, int64_t count, std::vector<protocol::BgTask> list);
// Clears a list that was not live nor polled and is older than the stale span while the
// window is idle; true when it did.
bool expireIdleBgTasksIfDue(Window& w);
std::vector<protocol::BgTask> bgSeed(const Window& w);
std::pair<std::vector<protocol::BgTask>, bool> bgSeedForTurn(const Window& w);
struct LiveBg {
  int64_t count = 0;
  std::vector<protocol::BgTask> list;
  bool live = false;
};
LiveBg liveBg(const Window& w);

// --- reconciliation against the session file ---
// Drops the tasks whose end the session file records; true when the list changed. A list
// that changed while the file was read is left alone.
bool reconcileBgTasks(Manager& m, Window& w);
// Stores kept only while the window's list is still the one read; true when it did.
bool replaceBgTasksIf(Window& w, int64_t readCount, const std::vector<protocol::BgTask>& read,
                      std::vector<protocol::BgTask> kept);
std::vector<protocol::BgTask> pruneFinishedBgTasks(const std::vector<protocol::BgTask>& list, std::string_view text);
bool taskEndedSince(std::string_view text, std::string_view taskId, int64_t startMs);
// The RFC 3339 "timestamp" of the line holding byte pos, as Unix milliseconds.
std::optional<int64_t> lineTimestamp(std::string_view text, size_t pos);
// The last limit bytes of the file; empty when it cannot be opened.
std::string readFileTail(const std::string& path, int64_t limit);
// "4:05", "1:02:03"; negative counts as 0.
std::string bgClockMs(int64_t ms);

// Asks the engine to stop one task; a refusal answers an error frame through reply.
void StopBgTask(Manager& m, const ReplyFn& reply, const std::string& windowId, const std::string& taskId);

}  // namespace zvt::window
