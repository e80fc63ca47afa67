// The account runtime's state, one per Manager: the registered accounts of engines.json,
// which one is current, and the tables of sign-ins, adds, clean-ups and installs in flight.
// The accounts lock (mu) is held only to copy or change these fields, never while a
// command runs, a file is written or a frame goes out.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "server/executor/executor.hpp"
#include "server/protocol/codec.hpp"

namespace zvt::window {

// One AI account. The main Claude account has the id "claude"; others are slots
// ("claude-2", "codex-3", ...).
struct EngineInstance {
  std::string ID{};
  std::string Kind{};  // claude (also when empty), codex, gemini, grok, copilot
  std::string Label{};
  std::string AccountDir{};  // may begin with "~/"; empty means the engine's default folder
  std::string Bin{};
  std::optional<bool> ShareMemory{};  // absent counts as true
  std::string Token{};  // main entry only: an OAuth token handed to the engine, never logged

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

// Makes the engine of an account; ok false for a kind it cannot build.
struct BuiltEngine {
  std::shared_ptr<executor::Executor> exec;
  executor::Capabilities caps;
  bool ok = false;
};
using EngineBuilder = std::function<BuiltEngine(const EngineInstance&)>;

// What accounts use of the engine registry.
class EngineRegistry {
 public:
  virtual ~EngineRegistry() = default;
  virtual bool Enabled(const std::string& name) const = 0;
  // Replaces an engine of that name; an empty label keeps the one it has.
  virtual void Register(const std::string& name, std::shared_ptr<executor::Executor> exec,
                        executor::Capabilities caps, const std::string& label) = 0;
  virtual void Unregister(const std::string& name) = 0;
};

// Last sign-in status of an account; used for 60 s.
struct EmailCache {
  std::string email;  // the text shown under the account
  bool loggedIn = false;
  std::chrono::steady_clock::time_point at;
};
inline constexpr std::chrono::seconds kEmailCacheTTL{60};

// A sign-in waiting for a code or a device confirmation; the sign-in flows derive from it.
struct PendingLogin {
  virtual ~PendingLogin() = default;
  std::atomic<bool> finished{false};  // its command has ended
};
// The one account add in flight per engine kind; the sign-in flows derive from it.
struct AddFlight {
  virtual ~AddFlight() = default;
};

class AccountState {
 public:
  // --- guarded by mu (the accounts lock) ---
  mutable std::mutex mu;
  std::vector<EngineInstance> instancesList;  // engines.json order
  std::string current;                        // "" means claude
  bool mainRemoved = false;
  std::map<std::string, EmailCache> emailByID;
  std::map<std::string, std::shared_ptr<PendingLogin>> pending;
  std::map<std::string, int> joining;
  std::map<std::string, std::shared_ptr<AddFlight>> adding;
  std::set<std::string> deletingSlots;
  std::set<std::string> installing;
  EngineBuilder build;
  std::shared_ptr<EngineRegistry> registry;

  // Serialises API-key sign-ins; taken before mu.
  std::mutex keyLogin;

  // Each of these takes mu for its own duration.
  std::string getCurrent() const;
  void setCurrent(std::string id);
  void setMainRemoved(bool removed);
  bool isMainRemoved() const;
  // The stored values as config.json records them ("" when none is set).
  std::pair<std::string, bool> recorded() const;
  // mainRemoved with another account current; mu held.
  bool mainHiddenLocked() const;
  bool mainHidden() const;
  // "claude" when none is set.
  std::string currentAccountID() const;
  // The current id when it is a Claude id, else "claude".
  std::string currentClaudeID() const;
  bool isRegistered(const std::string& id) const;
  // The expanded folder of a registered account; "" for "claude" and unknown ids.
  std::string accountDirFor(const std::string& id) const;
  // The registered kind, "claude" when empty or unknown.
  std::string accountKind(const std::string& id) const;
  std::string accountToken(const std::string& id) const;

  void setInstances(std::vector<EngineInstance> list);
  std::vector<EngineInstance> instances() const;

  // Marks a leftover slot's clean-up; false when one is already marked.
  bool beginSlotDelete(const std::string& slot);
  void endSlotDelete(const std::string& slot);
};

// "~", "~/x" and "~\x" relative to the home folder; anything else unchanged.
std::string ExpandHome(const std::string& path);

// A Claude id: "claude" or one that begins with "claude-".
bool isClaudeID(std::string_view id);

}  // namespace zvt::window
