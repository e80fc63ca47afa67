// Making an account current, removing one, and logging one out without losing a
// conversation file: conversations move into the shared pools first, and only the
// account's own slot folder is ever deleted.
#pragma once

#include <string>

#include "base/error.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

void SetCurrentAccount(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& id);
void RemoveAccount(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& id);
void LogoutAccount(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& id);

// Clears a stored main-account token and rebuilds the main engine without it.
bool clearMainAccountToken(Manager& m);
// Moves the folder's conversations ("sessions" for codex, else "projects") into the pool.
base::Status rescueSlotData(const std::string& folder, const std::string& kind);
base::Status rescueRealDir(const std::string& source, const std::string& pool);
// Conversation files (.jsonl) left under the folder's conversations, links not followed.
int sessionFilesUnderDir(const std::string& folder, const std::string& kind);
// The folder is the account's own: ~/.<kind>-<n> of its id, or accounts/<id> in the state
// folder, and a real folder (not a link).
bool ownAccountDir(const Manager& m, const std::string& id, const std::string& folder);

// The shared Codex sessions pool ~/.codex/sessions; "" without a home folder.
std::string CanonicalCodexSessions();
// Links the Codex folder's sessions to the pool unless it has its own.
base::Status EnsureCodexSharedSessions(const std::string& home, const std::string& pool);
// Deletes an API-key account's key file.
void removeACPKeyAccount(const std::string& folder);
// The engine's own log-out of a default account; false when it replied with a refusal.
bool logoutEngine(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& id);
bool logoutACP(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& kind);

}  // namespace zvt::window
