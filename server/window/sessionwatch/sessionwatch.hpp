// Watching a window's engine session file for activity outside the server's own turns (the
// same conversation continued in a terminal): while it grows with conversation the window
// shows as running and its history follows the file; when it falls quiet the window is
// idle again. A viewer's watcher also keeps the background tasks' output tails fresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

struct MirrorSettings {
  std::chrono::milliseconds poll{1500};         // a viewer's watcher and the orphan mirror
  std::chrono::milliseconds quiet{15'000};      // a viewer's mirror ends after this quiet
  std::chrono::milliseconds handOver{30'000};   // talk younger than this outlives the viewer
  std::chrono::milliseconds orphanQuiet{30'000};
};
// Tests shorten the spans.
MirrorSettings& mirrorSettings();

inline constexpr int64_t kGrowthExamined = 4 * 1024 * 1024;

// One viewer's watch of a window, until ctx ends; returns at once for an unknown window or
// one whose engine keeps no session file the server reads.
void WatchWindow(Manager& m, const base::Context& ctx, const std::string& windowId);
// Runs WatchWindow on a task of its own that also ends with the Manager.
void StartWatchWindow(Manager& m, const base::Context& ctx, const std::string& windowId);
// Keeps a mirror that lost its last viewer in step with the file until it goes quiet; at
// most one per window.
void orphanMirror(Manager& m, const std::string& windowId, const std::string& path, int64_t size);

// Whether the part of the file between the two sizes holds conversation; anything that
// cannot be checked line by line counts as conversation.
bool sessionGrowthIsTalk(const std::string& engine, const std::string& path, int64_t oldSize, int64_t newSize);

// The sweeper: every sessionWatchEvery while a client is subscribed, a history frame for each
// window whose session file changed into a different history.
void StartSessionWatch(Manager& m);
void sweepSessions(Manager& m);
bool pushIfSessionChanged(Manager& m, Window& w, const std::string& path);
// "<mtime ns>:<size>"; none for an empty path, a file that cannot be examined or a folder.
std::optional<std::string> sessionStampOf(const std::string& path);
void rememberSig(Manager& m, const std::string& windowId, const std::string& sig);

}  // namespace zvt::window
