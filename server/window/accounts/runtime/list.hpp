// The account list the clients show: one row per account with its sign-in state, the
// default accounts of installed engines, leftover slot folders, and each engine's install
// state. Sign-in states are asked of the engines (through each account's route) and kept
// for 60 s.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "server/window/core/manager.hpp"

namespace zvt::window {

// Sorted by kind, then id, as byte strings.
std::vector<protocol::AiAccount> aiAccountList(Manager& m);
// Leftover slot folders (~/.<kind>-<n> that no account or sign-in uses), none when
// engines.json is corrupt. A folder that is a link is never one.
std::vector<protocol::AiAccount> orphanSlots(Manager& m);
// The folder of a leftover slot id that exists now.
std::pair<std::string, bool> orphanSlotDir(Manager& m, const std::string& id);
std::vector<protocol::EngineStatus> engineStates(Manager& m);
protocol::Outbound aiAccountsMsg(Manager& m, const std::string& reqId);
void ListAiAccounts(Manager& m, const ReplyFn& reply, const std::string& reqId);

struct AuthStatus {
  std::string email;  // the text shown under the account
  bool loggedIn = false;
  bool ran = false;  // the status command could be started
};
// A Claude account through the cache; a token is tried only when the folder's own
// sign-in says no.
std::pair<std::string, bool> accountEmail(Manager& m, const std::string& id, const std::string& folder,
                                          const std::string& token);
// One `claude auth status`; the token goes only into the child's environment.
AuthStatus claudeAuthEmail(const std::string& id, const std::string& folder, const std::string& token);
// A Codex or ACP account through the cache.
std::pair<std::string, bool> kindAuthStatusForID(Manager& m, const std::string& id, const std::string& kind,
                                                 const std::string& folder);
std::pair<std::string, bool> codexAuthStatus(const std::string& id, const std::string& folder);
std::pair<std::string, bool> acpAuthStatus(const std::string& kind, const std::string& keyFolder);
std::pair<std::string, bool> copilotAuthStatus(const std::string& folder);
// The Secret Service holds a copilot-cli item; no secret is read.
bool copilotKeychainLogin();
// A sign-in for the id is pending and its command has not finished.
bool loginWaiting(Manager& m, const std::string& id);

// The label of an engine's default account.
std::string kindLabel(std::string_view kind);

}  // namespace zvt::window
