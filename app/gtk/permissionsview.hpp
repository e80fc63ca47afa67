// The main window's Remote Desktop section: what this desktop needs for remote desktop, one
// row per permission, re-read when shown and every 1.5 s while shown.
#pragma once

#include <gtkmm/box.h>
#include <sigc++/connection.h>

#include <functional>
#include <optional>
#include <utility>

#include "app/core/permissions.hpp"

namespace orvane::gtk {

class PermissionsView : public Gtk::Box {
 public:
  PermissionsView(Permissions& perms, std::function<void()> relaunch);
  ~PermissionsView() override;

 private:
  void rebuild();

  Permissions& perms_;
  std::function<void()> relaunch_;
  int observer_ = 0;
  sigc::connection timer_;
  Gtk::Box rows_{Gtk::Orientation::VERTICAL, 6};
  // What the rows show: each re-read tells, and rows made anew every 1.5 s churn what a
  // screen reader sees.
  std::optional<std::pair<DesktopPermission, DesktopPermission>> shown_;
  Gtk::Box relaunchBox_{Gtk::Orientation::HORIZONTAL, 12};
};

}  // namespace orvane::gtk
