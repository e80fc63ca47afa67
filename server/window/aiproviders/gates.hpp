// The consent gates of engines that send the conversation to an outside company (AI
// providers and ACP agents): one in front of every user message, one in front of every
// turn, and the withdrawal of a consent key.
#pragma once

#include <string>

#include "server/window/core/manager.hpp"

namespace zvt::window {

// True when the message may go on; otherwise the window's error has been sent.
bool commandProviderGate(Manager& m, const ReplyFn& reply, Window& w, const std::string& consent);
// "" when a turn may run on the window's engine, else the reason in the window's locale.
std::string providerTurnBlock(Manager& m, Window& w);

// Installs both gates into the turn hooks; start-up calls it once before any client connects.
void installProviderGates();

}  // namespace zvt::window
