// The desktop's answers for the remote-desktop permission decision: the environment the
// server runs with (the supervisor's, else the app's own) and XTEST on the X display.
#pragma once

#include <optional>
#include <string>

#include "app/core/permissions.hpp"
#include "app/core/supervisor.hpp"

namespace orvane {

class X11DesktopProbes : public DesktopProbes {
 public:
  explicit X11DesktopProbes(const DaemonSupervisor& sup) : sup_(sup) {}
  EnvMap sessionEnvironment() override;
  std::optional<bool> hasXTest(const std::string& display) override;

 private:
  const DaemonSupervisor& sup_;
};

}  // namespace orvane
