// Skills: the Claude Code skill folders (a folder with a SKILL.md in a .claude/skills
// folder) an agent can see, importing them from a repository, pasted text or a checked zip
// archive, removing them, and a playground folder to write a new one in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/protocol/records.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/lifecycle/quickdir.hpp"  // playgroundBase

namespace zvt::window {

// --- names and folders ---

// `<dir>/.claude/skills`, or `~/.claude/skills` for an empty dir; empty without a home.
std::string skillsBase(const std::string& dir);
// Trimmed, "/" and "\" made "-", ".." deleted, dots and blanks trimmed; empty: no name.
std::string safeName(std::string_view text);
// The path exists (links followed) and is not a folder.
bool fileExists(const std::string& path);

struct SkillFront {
  std::string name, description;
};
// The front matter of a SKILL.md; none when the file cannot be opened. The name defaults
// to `folderName`.
std::optional<SkillFront> parseSkillMD(const std::string& path, const std::string& folderName);
// The user's skills, then the folder's own; a name listed once, sorted by name.
std::vector<protocol::SkillInfo> scanSkills(const std::string& dir);
// The skill folders of a cloned repository: the root alone when it holds SKILL.md, else
// its sub-folders with one, then those of skills/. Links are never followed.
std::vector<std::string> findSkillDirs(const std::string& repo);
// The skill name an address's repository gives.
std::string repoName(std::string_view address);

// --- client requests; every answer goes through reply ---

void ListSkills(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
                const std::string& dir);
void RemoveSkill(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& dir,
                 const std::string& title);
void ImportSkill(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& dir,
                 const std::string& address, const std::string& path);
void ImportSkillContent(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& dir,
                        const std::string& title, const std::string& content);
void SkillPlayground(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& name);

// --- skill archives ---

// Adds a host the archives may come from (trimmed, lower-cased; empty ones ignored).
void AllowSkillArchiveHost(std::string_view host);
// The relay's host and every entry of KG_SKILL_HOSTS; called once at start-up.
void allowSkillArchiveHosts(const std::string& relayURL);

struct ArchiveSource {
  std::string url, host, hostPort;  // hostPort: the host with its port when one was given
};
// https from an allowed host (or loopback), http only from loopback; else the refusal.
base::Result<ArchiveSource> skillArchiveURLOK(std::string_view address);
// Unpacks the archive into the staging folder under the archive rules.
base::Status unzipSkill(const std::string& archive, const std::string& staging);

void InstallSkillArchive(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& dir,
                         const std::string& title, int64_t size, const std::string& address,
                         const std::string& sha256);

}  // namespace zvt::window
