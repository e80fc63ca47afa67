// The memory library: copies of agent conversations (Claude Code transcripts and Codex
// rollouts) kept as `<name>.jsonl` files in `memories/` of the state folder, which clients
// list, save into, rename, delete to the trash and upload into.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

// The library folder beside windows.json; empty without a store path.
std::string MemLibDir(const Manager& m);
bool validMemLibName(std::string_view name);
// `<name>.jsonl` in the library for a valid name; empty otherwise.
std::string memLibPath(const Manager& m, std::string_view name);
bool isPlainFile(const std::string& path);
// Serialises the names and the sniff cache of the library.
std::mutex& memLibMu(const Manager& m);

// A client's title or file name made into an entry name (may come out empty).
std::string cleanMemName(std::string_view text);
// The base, else base-1, base-2, …: the first whose file is free; none after many tries.
std::optional<std::string> uniqueMemName(const std::string& folder, const std::string& base);

struct memSniff {
  std::string engine;  // "claude", "codex" or empty: not a transcript
  std::string cwd;
};
memSniff sniffMemReader(std::string_view data);
memSniff sniffMemFile(const std::string& path);

// Copies up to the last complete line, creating `to` exclusively with mode 0600.
base::Status copyMemFile(const std::string& from, const std::string& to);

void sendMemLib(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& changed);
std::vector<protocol::MemoryEntry> memLibEntries(Manager& m);
void cleanMemLibUploads(const Manager& m);
// Accepts an absolute path only when it lies in the library once links are resolved.
base::Result<std::string> resolveInMemLib(const Manager& m, const std::string& path);

void MemoryList(Manager& m, const ReplyFn& reply, const std::string& reqId);
void MemorySave(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId);
void MemoryRename(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& name,
                  const std::string& newName);
void MemoryDelete(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& name);
void MemoryAdd(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& path,
               const std::string& name);

}  // namespace zvt::window
