// The Linux inhibitor: logind's sleep lock, taken by a `systemd-inhibit` child that holds it
// for as long as a `tail --pid=<server>` runs, so the lock can never outlive the server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "server/keepawake/controller.hpp"

namespace zvt::keepawake {

struct InhibitOptions {
  std::string program = "systemd-inhibit";  // looked up on PATH
  std::string powerSupplyDir = "/sys/class/power_supply";
  pid_t serverPid = 0;  // 0: this process
  std::string who = "zvt";
  std::string why = "agents are working";
  // A child that ends this soon after its start failed to take the lock.
  std::chrono::milliseconds startGrace{300};
};

std::shared_ptr<Inhibitor> NewInhibitInhibitor(InhibitOptions opts);

// Whether a mains supply (any external supply) is online, or there is no battery at all.
bool OnMainsPower(const std::string& powerSupplyDir);

}  // namespace zvt::keepawake
