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
#include "server/protocol/codec.hpp"

namespace zvt::window {

// One AI account. The main Claude account has the id "claude"; others are slots
// ("claude-2", "codex-3", ...).
struct EngineInstance {
  std::string ID;
  std::string Kind;  // claude (also when empty), codex, gemini, grok, copilot
  std::string Label;
  std::string AccountDir;  // may begin with "~/"; empty means the engine's default folder
  std::string Bin;
  std::optional<bool> ShareMemory;  // absent counts as true
  std::string Token;  // main entry only: an OAuth token handed to the engine, never logged

  static constexpr std::string_view kName = "EngineInstance";
  static constexpr bool kLocal = true;
  bool operator==(const EngineInstance&) const = default;
  static constexpr auto fields() {
    using protocol::Rule;
    using protocol::field;
    using E = EngineInstance;
    return std::tuple{
        field("id", &E::ID, Rule::kKeep),
        field("kind", &E::Kind, Rule::kKeep),
        field("label", &E::Label, Rule::kKeep),
        field("accountDir", &E::AccountDir, Rule::kKeep),
        field("bin", &E::Bin, Rule::kOmit),
        field("shareMemory", &E::ShareMemory, Rule::kOmit),
        field("token", &E::Token, Rule::kOmit),
    };
  }
};

// The known engine kinds, in display order.
const std::vector<std::string>& knownEngineKinds();
// The executable a kind runs: the ACP table's for an ACP kind, else the kind's own name.
std::string kindExecutable(std::string_view kind);

// engines.json beside the window store's file; empty for an empty store path.
std::string enginesPath(const std::string& storePath);
// The accounts in file order; a missing, unreadable, empty or undecodable file gives none.
std::vector<EngineInstance> LoadEngineInstances(const std::string& storePath);
// The file exists but cannot be read, or holds something other than a list of accounts.
bool engineStoreCorrupt(const std::string& storePath);
// Replaces engines.json (two-space indent, mode 0600) through engines.json.tmp.
base::Status SaveEngineInstances(const std::string& storePath, const std::vector<EngineInstance>& list);

// "~", "~/x" and "~\x" relative to the home folder; anything else unchanged.
std::string ExpandHome(const std::string& path);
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
