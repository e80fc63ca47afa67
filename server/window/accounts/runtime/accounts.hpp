// The AI accounts at rest: engines.json beside windows.json, the folder of each account,
// and the links that let every Claude account share the main account's conversations and
// skills. Plain functions without state; the in-memory list belongs to the account runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "server/window/accounts/state/accountstate.hpp"

namespace zvt::window {

// The known engine kinds, in display order.
const std::vector<std::string>& knownEngineKinds();
// Whether `kind` is one of them.
bool isKnownEngineKind(std::string_view kind);
// The executable a kind runs: the ACP table's for an ACP kind, else the kind's own name.
std::string kindExecutable(std::string_view kind);

// engines.json beside the window store's file; empty for an empty store path.
std::string enginesPath(const std::string& storePath);
// The accounts in file order; a missing, unreadable, empty or undecodable file gives none.
std::vector<EngineInstance> LoadEngineInstances(const std::string& storePath);
// The file exists but cannot be read, or holds something other than a list of accounts.
bool engineStoreCorrupt(const std::string& storePath);
// Replaces engines.json (two-space indent, mode 0600) atomically. Callers hold the account
// lock and pass the live list, so saves land in the order of the changes.
base::Status SaveEngineInstances(const std::string& storePath, const std::vector<EngineInstance>& list);
// At start: an engines.json that cannot be read as a list is renamed to engines.json.bad-<time>
// (logged) instead of being replaced by the next save; the new name, or empty.
std::string setAsideBadEngineStore(const std::string& storePath);

std::string engineHomeDir(std::string_view kind, const std::string& accountDir);
bool engineCLIInstalled(std::string_view kind);
std::string slotDir(std::string_view kind, int n);
bool HasClaudeCredentials(const std::string& dir);
std::string canonicalClaudeProjects();
std::string canonicalClaudeSkills();

// Directory links: linkDir makes link point at target; probeLinkDir checks that a link
// can be made inside dir (with a throw-away ".zvt-linkprobe").
base::Status linkDir(const std::string& target, const std::string& link);
base::Status probeLinkDir(const std::string& dir, const std::string& target);

base::Status EnsureSharedMemory(const std::string& accountDir, const std::string& pool);
base::Status EnsureSharedSkills(const std::string& accountDir, const std::string& pool);
base::Status LinkSkillsPerItem(const std::string& skillsDir, const std::string& pool);
// Moves everything in source into target without overwriting: clashes get
// "<base>.orphan-<n><ext>" names.
base::Status mergeInto(const std::string& source, const std::string& target);

}  // namespace zvt::window
