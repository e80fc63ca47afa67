// Moving a window to another engine: the consent some engines need before a window may
// send them the conversation, the split of the engine list that carries the disclosure
// texts, and the switch itself, which decides whether the engine session carries over.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/providers/runtime/state.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

// Copies or reuses a window's engine session for a new engine; "" when it cannot be carried.
using SessionCarrier = std::function<std::string(Window& w, const std::string& oldEngine, const std::string& newEngine)>;
void setSessionCarrier(SessionCarrier fn);

struct ConsentGate {
  bool needs = false, exists = false;
  std::string key, name;
};
ConsentGate consentGateOf(const Manager& m, const std::string& engine);

// "provider:<name>" for provider engines, otherwise the engine kind.
std::string switchClass(const std::string& engine);

// The agents spoken to over the Agent Client Protocol.
struct ACPAgent {
  std::string_view kind, label, product, company;
  bool aggregator;
};
const ACPAgent* acpAgent(const std::string& engine);

// Own engines first, then those that need a disclosure (with it attached); order kept.
std::pair<std::vector<protocol::EngineInfo>, std::vector<protocol::EngineInfo>> splitEngines(
    std::vector<protocol::EngineInfo> list);

// The main account was removed and another account is current.
bool mainAccountHidden(const Manager& m);
// The engine a window runs on: its engine setting resolved through the account runtime.
std::string effectiveEngine(Manager& m, const Window& w);

void SetWindowEngineWithConsent(Manager& m, const ReplyFn& reply, const std::string& reqId,
                                const std::string& windowId, const std::string& engine,
                                const std::string& handoff, const std::string& consent);

}  // namespace zvt::window

namespace zvt::window {
// The user withdrew a consent: every window holding it loses it, stops supervision, has
// its turn cancelled and its engine process closed.
void RevokeProviderConsent(Manager& m, const std::string& consent);
}  // namespace zvt::window
