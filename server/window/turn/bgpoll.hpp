// Automatic progress polls: while a window's background tasks run and nothing else
// happens in it, the engine is asked for a progress report every 45 s, at most 12 times in
// a row, as an own turn of the window.
#pragma once

#include <chrono>
#include <memory>

#include "server/window/core/manager.hpp"

namespace zvt::window {

struct BgPollSettings {
  std::chrono::milliseconds period{45'000};
  int maxPolls = 12;
};
// Tests shorten the period.
BgPollSettings& bgPollSettings();

// Starts the window's poll loop when the setting is on, tasks are listed, the engine is not
// held back and no loop runs yet. The loop holds no thread between polls.
void maybeStartBgPoll(Manager& m, const std::shared_ptr<Window>& w);
// Lets the run loop start polls when its queue runs out.
void installBgPollHooks();

}  // namespace zvt::window
