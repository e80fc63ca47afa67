// The main window's "SSH Remote" pane: the hosts the phone synced, each with Connect (an SSH
// terminal window in the app) and a menu item handing its ssh:// address to the desktop.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/scrolledwindow.h>

#include <memory>
#include <optional>

#include "app/core/insights/insightsstore.hpp"
#include "app/core/insights/ssh.hpp"

namespace orvane::gtk {

class SSHPane : public Gtk::Box {
 public:
  SSHPane(std::shared_ptr<InsightsStore> store, Gtk::HeaderBar& header);
  ~SSHPane() override;

 private:
  void scheduleRender();
  void render();
  void build(const SSHPaneModel& m);
  void appear();
  void leave();

  std::shared_ptr<InsightsStore> store_;
  Gtk::HeaderBar& header_;
  int observer_ = 0;
  bool reveal_ = false;
  bool watching_ = false;
  bool inHeader_ = false;
  sigc::connection idle_;
  std::optional<SSHPaneModel> shown_;

  Gtk::ScrolledWindow scroll_;
  Gtk::Box toolbar_{Gtk::Orientation::HORIZONTAL, 4};
  Gtk::Button reveal_button_, refresh_button_;
};

}  // namespace orvane::gtk
