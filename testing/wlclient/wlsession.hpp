// A Wayland desktop of the tests' own: a session bus that starts no services, PipeWire with
// WirePlumber and a headless mutter with one 1280×720 virtual monitor, all under a private
// runtime folder, and the test client drawing on it. Each process ends with the object.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/xrecorder/xprocs.hpp"

namespace zvt::testing {

class WaylandDesktop {
 public:
  static constexpr const char* kDisplay = "wl-zvt-desktop";

  // Why it cannot run here, or "".
  static std::string unavailable() {
    for (const char* tool : {"dbus-daemon", "gdbus", "mutter", "pipewire", "wireplumber"})
      if (!base::look_path(tool)) return std::string(tool) + " is not installed";
    return "";
  }

  WaylandDesktop() {
    runtime_ = home_.path() + "/run";
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    const std::string conf = home_.path() + "/bus.conf";
    // The one service the bus can start is the accessibility bus, for a portal's dialog.
    const std::string services = home_.path() + "/bus-services";
    std::filesystem::create_directories(services);
    if (!base::write_file_atomic(services + "/org.a11y.Bus.service",
                                 "[D-BUS Service]\nName=org.a11y.Bus\nExec=/usr/libexec/at-spi-bus-launcher\n", 0600))
      return;
    if (!base::write_file_atomic(conf,
                                 "<busconfig><type>session</type><listen>unix:tmpdir=" + runtime_ +
                                     "</listen><servicedir>" + services +
                                     "</servicedir><auth>EXTERNAL</auth><policy context=\"default\">"
                                     "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                     "<allow own=\"*\"/></policy></busconfig>\n",
                                 0600))
      return;
    base::ProcessSpec bus;
    bus.argv = {"dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"};
    bus.in = base::Stdio::Null;
    bus_ = std::make_unique<LineChild>(bus);
    auto addr = bus_->line(std::chrono::seconds(20));
    if (!addr || addr->empty()) return;
    bus_addr_ = *addr;
    pipewire_ = child({"pipewire"});
    wireplumber_ = child({"wireplumber"});
    mutter_ = child({"mutter", "--headless", "--virtual-monitor", "1280x720", std::string("--wayland-display=") + kDisplay,
                     "--no-x11"});
    for (int i = 0; i < 200 && !up_; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      up_ = hasOwner("org.gnome.Mutter.ScreenCast") && hasOwner("org.gnome.Mutter.RemoteDesktop") &&
            std::filesystem::exists(runtime_ + "/" + kDisplay) && std::filesystem::exists(runtime_ + "/pipewire-0");
    }
  }

  // mutter is on the bus with its interfaces, PipeWire listens.
  bool up() const { return up_; }
  const std::string& busAddress() const { return bus_addr_; }
  const std::string& runtimeDir() const { return runtime_; }

  // The session's variables on env.
  void apply(base::Environ& env) const {
    env.unset("DISPLAY");
    env.set("WAYLAND_DISPLAY", kDisplay);
    env.set("XDG_RUNTIME_DIR", runtime_);
    env.set("XDG_SESSION_TYPE", "wayland");
    env.set("DBUS_SESSION_BUS_ADDRESS", bus_addr_);
    env.set("GSK_RENDERER", "cairo");
    env.set("GDK_BACKEND", "wayland");
    env.set("GTK_A11Y", "none");
  }
  // The same on this process.
  void applyHere() const {
    ::unsetenv("DISPLAY");
    ::setenv("WAYLAND_DISPLAY", kDisplay, 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_addr_.c_str(), 1);
  }

  // The test client (its program's path), full screen; null when it said nothing in time.
  std::unique_ptr<LineChild> client(const std::string& program) const {
    base::ProcessSpec invocation;
    invocation.argv = {program};
    base::Environ env = base::Environ::current();
    apply(env);
    invocation.env = std::move(env);
    invocation.in = base::Stdio::Pipe;
    invocation.err = base::Stdio::Null;
    auto c = std::make_unique<LineChild>(invocation);
    auto first = c->line(std::chrono::seconds(20));
    if (!first || first->rfind("ready ", 0) != 0) return nullptr;
    return c;
  }

  // The desktop portal with its GNOME backend and permission store on this desktop, their
  // widgets on the accessibility bus so a test can answer the share dialog. False when one
  // of them did not take its name in time.
  static std::string portalUnavailable() {
    for (const char* p : {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gnome",
                          "/usr/libexec/xdg-permission-store", "/usr/libexec/at-spi-bus-launcher"})
      if (!std::filesystem::exists(p)) return std::string(p) + " is not installed";
    return "";
  }
  bool startPortal() {
    auto portalChild = [&](const std::string& program) {
      base::ProcessSpec invocation;
      invocation.argv = {program};
      base::Environ env = base::Environ::current();
      apply(env);
      env.set("XDG_CURRENT_DESKTOP", "GNOME");
      env.set("GSETTINGS_BACKEND", "memory");
      env.set("HOME", home_.path());
      env.set("XDG_DATA_HOME", home_.path() + "/data");
      env.unset("GTK_A11Y");
      env.unset("NO_AT_BRIDGE");
      invocation.env = std::move(env);
      invocation.in = base::Stdio::Null;
      invocation.err = base::Stdio::Null;
      return std::make_unique<LineChild>(invocation);
    };
    store_ = portalChild("/usr/libexec/xdg-permission-store");
    if (!waitOwner("org.freedesktop.impl.portal.PermissionStore")) return false;
    portalImpl_ = portalChild("/usr/libexec/xdg-desktop-portal-gnome");
    if (!waitOwner("org.freedesktop.impl.portal.desktop.gnome")) return false;
    portal_ = portalChild("/usr/libexec/xdg-desktop-portal");
    return waitOwner("org.freedesktop.portal.Desktop");
  }
  // A bus address that sees this desktop as one without mutter's interfaces would: a
  // filtering proxy that lets its clients talk to the portal alone. "" when it did not start.
  std::string portalOnlyBus() {
    if (!base::look_path("xdg-dbus-proxy")) return "";
    const std::string sock = runtime_ + "/portal-only-bus";
    base::ProcessSpec invocation;
    invocation.argv = {"xdg-dbus-proxy", bus_addr_, sock, "--filter", "--talk=org.freedesktop.portal.Desktop"};
    invocation.in = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    proxy_ = std::make_unique<LineChild>(invocation);
    for (int i = 0; i < 100 && !std::filesystem::exists(sock); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return std::filesystem::exists(sock) ? "unix:path=" + sock : "";
  }

  // Ends the portal (a session it holds closes with it).
  void stopPortal() {
    portal_.reset();
    portalImpl_.reset();
    store_.reset();
  }

  bool waitOwner(const std::string& name) const {
    for (int i = 0; i < 200; i++) {
      if (hasOwner(name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Ends the compositor (and the client with it), as when the session ends.
  void stopCompositor() { mutter_.reset(); }

  bool hasOwner(const std::string& name) const {
    base::ProcessSpec ask;
    ask.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                "--method", "org.freedesktop.DBus.NameHasOwner", name};
    base::Environ env = base::Environ::current();
    env.set("DBUS_SESSION_BUS_ADDRESS", bus_addr_);
    ask.env = std::move(env);
    ask.in = base::Stdio::Null;
    auto out = base::run_process(base::Context::Background(), ask);
    return out && out->out.find("true") != std::string::npos;
  }

 private:
  std::unique_ptr<LineChild> child(std::vector<std::string> argv) const {
    base::ProcessSpec invocation;
    invocation.argv = std::move(argv);
    base::Environ env = base::Environ::current();
    apply(env);
    invocation.env = std::move(env);
    invocation.in = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    return std::make_unique<LineChild>(invocation);
  }

  TempHome home_;
  std::string runtime_, bus_addr_;
  // Ended in the reverse order: the client and mutter before PipeWire and the bus.
  std::unique_ptr<LineChild> bus_, pipewire_, wireplumber_, mutter_, store_, portalImpl_, portal_, proxy_;
  bool up_ = false;
};

}  // namespace zvt::testing
