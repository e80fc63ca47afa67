// The main window's Settings section: launch at login, the panel icon, keep-awake, file
// access, updates, the data folder and log, and the versions. Every switch acts at once.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/switch.h>
#include <sigc++/connection.h>

#include <functional>

#include "app/core/appactions.hpp"
#include "app/core/loginitem.hpp"
#include "app/core/permissions.hpp"
#include "app/core/supervisor.hpp"
#include "app/core/updater.hpp"

namespace orvane::gtk {

class SettingsPane : public Gtk::Box {
 public:
  struct Deps {
    DaemonSupervisor& sup;
    LoginItem& login;
    Permissions& perms;
    Updater& updater;
    AppActions& actions;
    // The stored "showMenuBarIcon" and its change (stored, and the icon shown or removed).
    std::function<bool()> showMenuBarIcon;
    std::function<void(bool)> setShowMenuBarIcon;
    // The data folder shown selected in the file manager.
    std::function<void(const std::string&)> showInFiles;
  };
  explicit SettingsPane(Deps deps);
  ~SettingsPane() override;

 private:
  void update();
  void updateKeepAwake();
  void updateFileAccess();

  Deps d_;
  int supObserver_ = 0, loginObserver_ = 0, permsObserver_ = 0, updaterObserver_ = 0;
  sigc::connection activeConn_;
  bool updating_ = false;

  Gtk::Switch login_;
  Gtk::Label loginError_;
  Gtk::Label loginApproval_;
  Gtk::Box keepAwake_{Gtk::Orientation::VERTICAL, 4};
  Gtk::Switch* keepAwakeSwitch_ = nullptr;
  Gtk::Label* keepAwakeCaption_ = nullptr;
  Gtk::Box fileAccess_{Gtk::Orientation::VERTICAL};
  FullDiskAccess::Reading shownReading_;
  bool fileAccessBuilt_ = false;
  Gtk::Box checkUpdates_{Gtk::Orientation::HORIZONTAL};
  Gtk::Label* updatesCaption_ = nullptr;
  Gtk::Label updateError_;
  Gtk::Label zvtVersion_;
};

}  // namespace orvane::gtk
