// Handing a window's engine transcript to the client for download, and placing a saved
// transcript where Claude Code or Codex looks for sessions, tied to a folder the user picks.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "server/window/core/manager.hpp"

namespace zvt::window {

void ExportMemory(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId);
void ImportMemory(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& dir,
                  const std::string& path, const std::string& name);

bool isCodexRollout(std::string_view data);
// (session id, recorded folder) of a Claude transcript.
std::pair<std::string, std::string> sniffSession(std::string_view data);
struct codexSniff {
  std::string id, cwd, title;
};
codexSniff sniffCodexRollout(std::string_view data);
// The first line of the trimmed text, at most n code points.
std::string firstLine(std::string_view text, size_t n);
// Appends one compact line to session_index.jsonl of the Codex home; failures are silent.
void appendCodexIndex(const std::string& codexHome, const std::string& id, const std::string& title, Time at);

}  // namespace zvt::window
