// The engine binding of a window: which fields an engine or account change replaces, the
// transcript handed to a new engine, the provider consent and the resumed session id.
#pragma once

#include <optional>
#include <string>

#include "server/window/core/window.hpp"

namespace zvt::window {

void switchEngine(Window& w, std::string engine, std::optional<protocol::Capabilities> caps, std::string handoff);
void switchEngineKeeping(Window& w, std::string engine, std::optional<protocol::Capabilities> caps,
                         std::string session);
void switchAccount(Window& w, std::string engine, std::optional<protocol::Capabilities> caps);
void setProviderDefaults(Window& w, std::string model);
std::string providerConsentOf(const Window& w);
void setProviderConsent(Window& w, std::string consent);
std::string takeHandoff(Window& w);
std::string peekHandoff(const Window& w);
// An empty id changes nothing.
void setSession(Window& w, const std::string& id);
std::string session(const Window& w);

}  // namespace zvt::window
