// The engines' own session files: where Claude Code keeps a session and where Codex keeps
// a rollout, and how their lines become chat events. The server never owns these files; it
// only reads them here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/protocol/outbound.hpp"

namespace zvt::window {

class Manager;
class Window;

inline constexpr size_t kEventTextRunes = 8000;
inline constexpr size_t kTitleRunes = 80;
inline constexpr size_t kTranscriptEvents = 600;
inline constexpr int64_t kTranscriptBytes = 614400;
inline constexpr int64_t kSessionTailBytes = 1 << 20;

// --- engine kinds and ids ---
std::string baseKind(std::string_view engine);
std::string escapeProjectDir(std::string_view dir);
std::string newSessionID();

// --- texts ---
// The first n code points and "…" when the text has more.
std::string truncateRunes(std::string_view s, size_t n);
// The user-visible part of a user text; empty for command and system records.
std::string cleanTitle(std::string_view text);
// The supervisor's prompt parts removed.
std::string supStripPrompt(std::string_view text);
int64_t parseTsMs(std::string_view ts);
// The text the history shows for one main-chain assistant record; empty for anything else.
std::string assistantEventText(std::string_view record);
std::string messageText(std::string_view messageJson);
std::string queuedCommandText(std::string_view attachmentJson);

struct TailKept {
  std::vector<protocol::Event> events;
  bool cut = false;
};
// The newest events within 600 events and 600 KiB of text; the newest always.
TailKept tailUnderBudget(std::vector<protocol::Event> events);

// --- readers ---
struct SessionTail {
  std::string cwd, title;
  std::vector<protocol::Event> events;
  bool truncated = false;
};
SessionTail parseSessionTail(const std::string& path, int64_t maxBytes);
SessionTail parseCodexEvents(const std::string& path);  // truncated unused

struct Transcript {
  std::string cwd, title;
  std::vector<protocol::Event> events;
  bool more = false;
};
Transcript readSessionTranscript(const std::string& path);
Transcript readCodexTranscript(const std::string& path);

// --- finding files ---
std::vector<std::string> ownProjectDirs(const std::string& dir);
std::string claudeProjectsRoot();
std::string findSessionIn(const std::string& id, const std::string& dir);
std::string pickSessionFile(const std::vector<std::string>& paths, const std::string& dir);
// Every "rollout-*.jsonl" three folder levels below the home's `sessions`, each level in
// ascending name order.
std::vector<std::string> codexRolloutFiles(const std::string& home);
std::string findCodexRollout(const std::string& home, const std::string& id);
// The Codex home of one engine instance: its account folder, else ~/.codex.
std::string codexHome(const Manager& m, const std::string& engine);
struct CodexRoot {
  std::string folder, engine;
};
// Every Codex home to scan: ~/.codex first, then each Codex account's folder; the first owner
// of a folder wins.
std::vector<CodexRoot> codexRoots(const Manager& m);
// The rollout of a Codex session under any Codex home.
std::string findCodexSession(const Manager& m, const std::string& id);
std::string windowSessionPath(const Manager& m, const Window& w);

// A window's history from its engine's file, merged with the window's message ledger.
struct WindowTranscript {
  std::vector<protocol::Event> events;
  bool more = false;
};
WindowTranscript readWindowTranscriptAt(Manager& m, Window& w, const std::string& path);
WindowTranscript readWindowTranscript(Manager& m, Window& w);

}  // namespace zvt::window
