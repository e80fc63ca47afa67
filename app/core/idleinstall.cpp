/*
 * Keeps the install conditions apart from the updater: idleInstallTick waits on an IdleGate fed
 * with an idle answer such as serverIdle's, while requestInstall acts at once without it.
 */
#include "app/core/idleinstall.hpp"

namespace orvane {

bool serverIdle(const DaemonSupervisor& sup) {
  if (sup.childPid() == 0 && sup.adoptedPid() == 0) return true;
  if (!sup.status()) return false;
  const DaemonStatus& s = *sup.status();
  if (s.updateIdle) return *s.updateIdle;
  return s.running == 0 && s.bgWindows == 0;
}

void requestInstall(Updater& updater) {
  if (!updater.hasController()) return;
  updater.installWhenReady = true;
  // After a failed install the request is a new check, as the user's own would be.
  if (updater.installNow && !updater.installFailed()) {
    updater.installNow();
  } else {
    updater.checkInBackground();
  }
}

bool idleInstallTick(Updater& updater, IdleGate& gate, bool idle, IdleGate::Clock::time_point now) {
  if (!updater.readyVersion || updater.installFailed()) {
    // Idle time counts only while an installable version waits. With 30 s ticks, a fresh gate
    // fires on the third idle tick: 0, 30, 60.
    gate = IdleGate{};
    return false;
  }
  const bool fire = gate.observe(idle, now);
  if (fire && updater.readyVersion && updater.installNow) {
    updater.installNow();
    return true;
  }
  return false;
}

}  // namespace orvane
