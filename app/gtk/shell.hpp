// The desktop shell: the one `AppShell` of a running app. It owns the supervisor, the
// updater, the login item, the status item and every window; its parts sit in files named
// for them (windowfactory, shellalerts, shellopen, shellwiring).
#pragma once

#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include <memory>
#include <set>
#include <string>

#include "app/core/aiconfig/store.hpp"
#include "app/core/appactions.hpp"
#include "app/core/daemonconfig.hpp"
#include "app/core/idlegate.hpp"
#include "app/core/insights/insightsstore.hpp"
#include "app/core/loginitem.hpp"
#include "app/core/mainmodel.hpp"
#include "app/core/menupanel.hpp"
#include "app/core/permissions.hpp"
#include "app/core/settings.hpp"
#include "app/core/supervisor.hpp"
#include "app/core/updater.hpp"
#include "app/core/windows.hpp"
#include "app/gtk/windowkeys.hpp"
#include "app/platform/glibloop.hpp"
#include "app/platform/sni.hpp"

namespace orvane::gtk {

class MenuPanel;

std::string homeFolder();

class Shell : public AppShell {
 public:
  Shell(Glib::RefPtr<Gtk::Application> app, DaemonConfig config, bool loginItem, EarlyStatus firstStatus);

  // After GTK started: the signal source, the server, the app's actions.
  void startup();
  // The first activation is the launch itself; later ones are a second start (reopen).
  void activate();

  // AppShell.
  bool ask(const Alert& a) override;
  void dismissMenu() override;
  void showUpdateCheck() override;
  void showWindow(const WindowKind& kind) override;
  void showFileAccessGuide() override;
  bool openFile(const std::string& path) override;
  bool revealFolder(const std::string& path) override;
  void terminate() override;
  void replyToTerminate(bool quit) override;

  void stopServerBeforeExit();

 private:
  // The one AI configuration store, made when a pane first asks for it.
  std::shared_ptr<AIConfigStore> aiConfig();
  // The one insights store, made when a pane first asks for it.
  std::shared_ptr<InsightsStore> insights();

  // shellwiring.cpp: the updates, the login item and the status item.
  static Updater::Options updaterOptions();
  void startLoginItem();
  void startUpdates();
  void startStatusItem();
  void showStatusItem(bool on);
  void drawIcon();
  void openPanel(int x, int y);

  static gboolean onSigterm(gpointer self);
  void answer(TerminateReply r);
  void finish();

  // windowfactory.cpp: every window kind, and the tracking of the open ones.
  Gtk::Window* build(const WindowKind& k);
  Gtk::Window* track(const std::string& id, Gtk::Window* w, gtk::CloseKeys keys = gtk::CloseKeys::window);

  Glib::RefPtr<Gtk::Application> app_;
  EarlyStatus firstStatus_;
  GlibMainLoop loop_;
  DaemonConfig config_;
  bool loginItem_;
  DaemonSupervisor supervisor_;
  MainWindowModel model_;
  LoginItem login_;
  Updater updater_;
  AppDelegate delegate_;
  Permissions perms_;
  // Read afresh each time: another copy of the app may have written it.
  std::string settingsPath_ = Settings::defaultPath();
  platform::StatusItem statusItem_;
  gtk::MenuPanel* panel_ = nullptr;
  IdleGate idleGate_;
  MenuBarLabel icon_;
  bool iconDrawn_ = false;
  WindowFrames frames_;
  WindowRegistry<Gtk::Window*> windows_;
  std::set<Gtk::Window*> open_;  // tracked windows not yet closed or hidden
  guint sigterm_ = 0;
  bool activated_ = false;
  bool finished_ = false;
  std::shared_ptr<AIConfigStore> aiConfig_;
  std::shared_ptr<InsightsStore> insights_;
};

}  // namespace orvane::gtk
