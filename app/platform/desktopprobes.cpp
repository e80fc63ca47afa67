/*
 * Takes the environment from the supervisor's cache when it holds one, and asks the X server
 * through a connection opened for that single question.
 */
#include "app/platform/desktopprobes.hpp"

#include <X11/Xlib.h>

namespace orvane {

EnvMap X11DesktopProbes::sessionEnvironment() {
  if (const auto& env = sup_.cachedEnv()) return *env;
  return envMap(zvt::base::Environ::current());
}

std::optional<bool> X11DesktopProbes::hasXTest(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  // No connection leaves the answer unknown, which differs from false.
  if (!dpy) return std::nullopt;
  int opcode = 0, event = 0, error = 0;
  const bool has = XQueryExtension(dpy, "XTEST", &opcode, &event, &error);
  XCloseDisplay(dpy);
  return has;
}

}  // namespace orvane
