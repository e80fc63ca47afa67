// The main window's first section: the service's state with its buttons, the notices that
// ask the user to act, the connection and window counts and the versions. It keeps no state
// of its own and is rebuilt whenever the supervisor publishes.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <optional>

#include "app/core/appactions.hpp"
#include "app/core/mainmodel.hpp"
#include "app/core/overview.hpp"
#include "app/core/supervisor.hpp"
#include "app/core/updater.hpp"

namespace orvane::gtk {

class OverviewPane : public Gtk::ScrolledWindow {
 public:
  OverviewPane(DaemonSupervisor& sup, const Updater& updater, AppActions& actions,
               std::function<void(MainSection)> goTo);
  ~OverviewPane() override;

 private:
  void rebuild();

  DaemonSupervisor& sup_;
  const Updater& updater_;
  AppActions& actions_;
  std::function<void(MainSection)> goTo_;
  int observer_ = 0;
  Gtk::Box* content_ = nullptr;
  std::optional<Overview> shown_;  // what content_ shows
  sigc::connection pending_;
};

}  // namespace orvane::gtk
