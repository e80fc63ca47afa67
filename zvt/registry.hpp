// Assembly of the engine registry from the accounts of engines.json.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/executor/executor.hpp"
#include "server/executor/multi.hpp"
#include "server/window/accounts/runtime/accounts.hpp"

namespace zvt::cli {

// Builds the claude engine of one account: engine name, executable, account folder, token.
using ClaudeBuilder = std::function<std::shared_ptr<executor::Executor>(
    const std::string& name, const std::string& bin, const std::string& dir, const std::string& token)>;

// Builds the engine of an account of another kind, with its capabilities.
struct KindBuilder {
  std::function<std::shared_ptr<executor::Executor>(const window::EngineInstance& account)> build;
  executor::Capabilities caps;
};

// The first pass over the accounts: the main account's label and token, then every claude
// account (its memory linked to the shared pool). Returns every account of the file.
std::vector<window::EngineInstance> registerClaudeAccounts(executor::Multi& m, const std::string& storePath,
                                                           const ClaudeBuilder& build);

// The last pass: accounts of other kinds not registered yet, built by their kind's builder;
// a kind without one is skipped with a log line.
void registerOtherAccounts(executor::Multi& m, const std::vector<window::EngineInstance>& accounts,
                           const std::map<std::string, KindBuilder>& builders);

}  // namespace zvt::cli
