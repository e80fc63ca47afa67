// Accepting a user's message: acknowledge it, refuse duplicates, build the prompt, then
// hand it to the running turn as a follow-up, start a turn with it, or queue it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/window/core/manager.hpp"

namespace zvt::window {

struct Composed {
  std::string display, prompt;
};
Composed composeTurn(const std::string& text, const std::vector<std::string>& attachments);

struct CommandRequest {
  std::string windowId, text;
  std::vector<std::string> attachments;
  std::string cmdID, consent;
  bool followUp = false;
};
void CommandOpts(Manager& m, const ReplyFn& reply, const CommandRequest& req);

// Starts the window's queue when no own turn runs.
void runQueuedIfIdle(Manager& m, const std::shared_ptr<Window>& w);

// The turn start sequence for a message whose turn was just begun with tryBeginTurn.
void startTurnWith(Manager& m, const std::shared_ptr<Window>& w, pendingMsg msg);

// The window's windowState frame, message empty.
protocol::Outbound windowStateFrame(const Window& w);

}  // namespace zvt::window
