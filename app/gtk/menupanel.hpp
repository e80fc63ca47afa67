// The panel the status icon opens: an undecorated 310 px window at the click point, rebuilt
// from the panel's content whenever the supervisor, the login item or the updater changes;
// closed on focus loss, Escape, or when the app dismisses it.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/window.h>

#include <functional>
#include <string>

#include "app/core/appactions.hpp"
#include "app/core/loginitem.hpp"
#include "app/core/permissions.hpp"
#include "app/core/supervisor.hpp"
#include "app/core/updater.hpp"

namespace orvane::gtk {

class MenuPanel : public Gtk::Window {
 public:
  static constexpr int kWidth = 310;
  // The panel window's title, in the interface language.
  static const char* title();

  MenuPanel(DaemonSupervisor& sup, LoginItem& login, Permissions& perms, Updater& updater, AppActions& actions,
            bool chinese);
  ~MenuPanel() override;

  // Opens at the screen point (x, y) after the refreshes of an opening: one status poll, the
  // permissions and the login item.
  void openAt(int x, int y);
  void dismiss();

 private:
  void rebuild();
  void place();

  DaemonSupervisor& sup_;
  LoginItem& login_;
  Permissions& perms_;
  Updater& updater_;
  AppActions& actions_;
  bool zh_;
  Gtk::Box box_{Gtk::Orientation::VERTICAL, 1};
  int x_ = 0, y_ = 0;
  int supObs_ = 0, loginObs_ = 0, updObs_ = 0;
  bool rebuildQueued_ = false;
  std::string shown_;
};

}  // namespace orvane::gtk
