// Opening a window for a client, and creating a window that takes another one's place.
#pragma once

#include <string>

#include "server/window/lifecycle/create.hpp"

namespace zvt::window {

// The newWindow request; `replaces` names the window whose place the new one takes.
void NewWindowReplacing(Manager& m, const CreateDeps& deps, const ReplyFn& reply, NewWindowRequest req,
                        const std::string& replaces);

struct OpenOptions {
  std::string histSig, leafUid, clientId;
  bool resume = false;
};
// Sends the asking client the window's history, state, sub-agents and dev process.
void OpenWindowWith(Manager& m, const ReplyFn& reply, const std::string& windowId, const OpenOptions& opts);

}  // namespace zvt::window
