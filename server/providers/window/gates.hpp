// The consent gates of engines that send the conversation to an outside company (AI
// providers and ACP agents): one in front of every user message and one in front of every
// turn; and the rest of what a turn asks of providers.
#pragma once

#include <string>

#include "server/window/core/manager.hpp"

namespace zvt::window {

// True when the message may go on; otherwise the window's error has been sent.
bool commandProviderGate(Manager& m, const ReplyFn& reply, Window& w, const std::string& consent);
// "" when a turn may run on the window's engine, else the reason in the window's locale.
std::string providerTurnBlock(Manager& m, Window& w);

// Installs the gates, the key-refusal text, the key masking of error texts and the
// after-turn record (provider sessions, usage totals) into the turn hooks; start-up calls
// it once before any client connects.
void installProviderHooks();

}  // namespace zvt::window
