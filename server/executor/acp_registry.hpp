// The engines the start-up adds to the registry besides claude: codex, the legacy gemini
// engine and the ACP agents found on the search path, and the builders of accounts of those
// kinds.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/executor/codex.hpp"
#include "server/executor/multi.hpp"

namespace zvt::executor {

struct EngineSetup {
  std::string codex_setting;   // the `codex` setting
  std::string gemini_setting;  // the `gemini` setting
  std::string gemini_opt_in;   // KG_ENABLE_GEMINI
  std::string own_bin;         // the server's own executable
  std::string hook_sock;
  EngineRouteFunc route;
  // Whether an executable of that name is on the search path; none: look it up.
  std::function<bool(const std::string&)> on_path;
};

// Registers codex, the legacy gemini engine and the ACP agents, each when it is configured
// or found, and never over an engine of that name already registered.
void RegisterOtherEngines(Multi& m, const EngineSetup& s);

// A codex engine of an account (empty home: the default codex home).
std::shared_ptr<Executor> BuildCodex(const EngineSetup& s, const std::string& id, const std::string& bin,
                                     const std::string& home);
// An ACP engine of an account; null when the kind is not in the ACP table.
std::shared_ptr<Executor> BuildACP(const EngineSetup& s, const std::string& kind, const std::string& id,
                                   const std::string& bin, const std::string& home);

}  // namespace zvt::executor
