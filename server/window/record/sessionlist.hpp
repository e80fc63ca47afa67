// Browsing the engines' past sessions (list, open, delete) and paging back through a
// window's older history. The session files are read through sessions.hpp; two caches keep
// the summaries of Claude session files and the parsed events of the most recently paged
// files for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/window/core/manager.hpp"

namespace zvt::window {

inline constexpr size_t kSessionListMax = 300;          // sessions listed, and Codex rollouts summarized
inline constexpr int kSummaryLines = 80;                // lines a summary reads at most
inline constexpr size_t kPagedEvents = 1500;            // events a window can page through
inline constexpr size_t kPreviewRunes = 120;            // anchor previews
inline constexpr size_t kOlderPageEvents = 40;          // events of one older page
inline constexpr size_t kPagedFilesCached = 4;          // parsed Claude files kept for paging
inline constexpr int64_t kPagingTailStart = 16 << 20;   // first tail read for paging
inline constexpr int64_t kPagingTailMax = 256 << 20;    // largest tail read for paging
inline constexpr size_t kLooseAnchorReach = 5;          // events a later anchor may lie after the one before

// --- summaries ---

struct SessionSummary {
  protocol::SessionInfo info;
  bool ok = false;  // the file yielded a summary
};
// One Claude session file: its folder and first real user text from at most 80 lines.
SessionSummary summarizeSession(const std::string& path);
// The same through the summary cache (a hit needs the same modification time and size).
SessionSummary summarizeSessionCached(const std::string& path);
// Drops the cached summaries of every path not in seen.
void pruneSessionSummaries(const std::set<std::string>& seen);
// One Codex rollout; the summary carries the engine that owns its Codex home.
SessionSummary summarizeCodexSession(const std::string& path, const std::string& engine);

// The provider engine recorded for a Claude session id ("" when none). The provider-session
// registry installs its look-up here; without one no engine is reported.
using SessionEngineFn = std::function<std::string(const std::string& sessionId)>;
void setSessionEngineLookup(SessionEngineFn fn);

// --- paging ---

struct SessionEvents {
  std::vector<protocol::Event> events;
  std::vector<std::string> prefixes;  // one preview per event
};
// Shared read-only; never null.
using SessionEventsPtr = std::shared_ptr<const SessionEvents>;

// The first n code points, without "…".
std::string firstRunes(std::string_view text, size_t n);
// The text trimmed of surrounding white space, then its first 120 code points.
std::string anchorPreview(std::string_view text);

SessionEventsPtr windowSessionEvents(Manager& m, Window& w);
// The last 1500 events of a Codex rollout.
SessionEventsPtr codexSessionEvents(const std::string& path);
// The last 1500 events of a Claude session file, through the event cache.
SessionEventsPtr cachedSessionEvents(const std::string& path);
// The last `want` events of a Claude session file, reading a tail of `start` bytes and
// growing it fourfold up to `max` while it holds fewer than `want` events.
std::vector<protocol::Event> readSessionEventsAdaptive(const std::string& path, int64_t start, int64_t max,
                                                       size_t want);

// Where the client's anchors begin among the events, or -1.
int64_t matchAnchors(const std::vector<protocol::Event>& events, const std::vector<std::string>& prefixes,
                     const std::vector<std::string>& anchors);
// The needle stands at the very start of the text or right after a line feed.
bool containsAtLineStart(std::string_view text, std::string_view needle);

// --- requests (each answers through reply only) ---

// "sessionList": every resumable Claude and Codex session, newest first.
void ListSessions(Manager& m, const ReplyFn& reply, const std::string& reqId);
// "sessionTranscript" of one session, or "找不到会话".
void OpenSession(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& id);
// Removes the session's file and answers with a fresh listing.
void DeleteSession(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& id);
// "historyPage": up to 40 events just before the client's anchors.
void LoadOlder(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
               const std::string& anchor, const std::vector<std::string>& anchors);

// The session file of an id a client sent, only when it lies inside the Claude projects
// folder or the sessions folder of a Codex home once every link is resolved; "" otherwise.
std::string clientSessionFile(const Manager& m, const std::string& id);

}  // namespace zvt::window
