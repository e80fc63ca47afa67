// Locking the screen through the session manager, else the screensaver.
#pragma once

#include <chrono>
#include <memory>

#include "server/desktop/components.hpp"

namespace zvt::desktop {

// Each tool is waited for at most `wait`; only a tool that exits 0 counts as a lock.
std::shared_ptr<Locker> NewSessionLocker(std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace zvt::desktop
