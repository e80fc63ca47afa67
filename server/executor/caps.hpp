// What each engine family can do, and the table of agents that speak the Agent Client
// Protocol.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/executor/executor.hpp"

namespace zvt::executor {

// Capability records by family, as the start-up registers them.
Capabilities ClaudeCaps();
// An AI provider runs the claude agent, without effort levels or cost in dollars.
Capabilities ProviderCaps();
Capabilities CodexCaps();
Capabilities GeminiCaps();  // the legacy gemini engine
Capabilities ACPCaps();

// One agent of the ACP table.
struct ACPSpec {
  std::string_view Label;
  std::string_view Product;
  std::string_view Bin;
  std::vector<std::string_view> Env;  // extra entries for its commands
  std::string_view LoginCmd;
};

// The table entry of an engine kind; null when the kind is not an ACP engine.
const ACPSpec* LookupACP(std::string_view kind);
bool IsACPKind(std::string_view kind);

}  // namespace zvt::executor
