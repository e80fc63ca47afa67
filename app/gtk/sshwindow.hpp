// The app's SSH terminal windows: each runs the computer's own ssh to one host in a
// terminal view, shows how ssh ended, and ends ssh when it closes. VTE is used only here.
#pragma once

#include <gtkmm/window.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "app/core/insights/overview.hpp"

namespace orvane::gtk {

class SSHTerminalWindows {
 public:
  static SSHTerminalWindows& shared();

  // A new window running ssh to the host, or nothing for a host ssh is never handed.
  Gtk::Window* open(const SSHHostData& host);
  // Ends every session and closes its window; at the app's exit.
  void closeAll();
  size_t count() const { return sessions_.size(); }

  // The running ssh, reached only through a pidfd opened as soon as it was spawned, so a
  // signal can never hit a reused pid.
  struct Child {
    int pidfd = -1;
    bool ended = false;  // terminated: later terminates do nothing
    void terminate();
    ~Child();
  };

 private:
  struct Session {
    std::unique_ptr<Gtk::Window> window;
    std::shared_ptr<Child> child;
    uint64_t serial = 0;  // tells a later window at the same address apart
  };
  void closed(Gtk::Window* w);
  void place(Gtk::Window& w);

  static constexpr int kWidth = 880, kHeight = 540, kCascade = 24;

  std::map<Gtk::Window*, Session> sessions_;
  std::optional<std::pair<int, int>> lastTopLeft_;  // the last window's, in the monitor's pixels
  uint64_t serial_ = 0;
};

}  // namespace orvane::gtk
