// When a downloaded app update installs by itself: the server's own update request, and the
// 30 s tick that installs once the app-run server has been idle for a minute.
#pragma once

#include "app/core/idlegate.hpp"
#include "app/core/supervisor.hpp"
#include "app/core/updater.hpp"

namespace orvane {

inline constexpr std::chrono::seconds kIdleTickEvery{30};

// No app-run server counts as idle; without a status it is busy; else the server's own
// "updateIdle", or nothing running in any window.
bool serverIdle(const DaemonSupervisor& sup);

// The install request: installs what is downloaded, or checks and installs once verified.
// Nothing without a started updater.
void requestInstall(Updater& updater);

// One tick; true when it started the install.
bool idleInstallTick(Updater& updater, IdleGate& gate, bool idle, IdleGate::Clock::time_point now);

}  // namespace orvane
