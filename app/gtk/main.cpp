// orvane: the desktop app. One copy runs per session; it adopts or launches the server at
// start, shows the chat window (not at a login launch), and stops the server it runs before
// it ends.
#include <gdkmm/display.h>
#include <gdkmm/monitor.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/headerbar.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/core/aiconfig/store.hpp"
#include "app/core/appactions.hpp"
#include "app/core/daemonconfig.hpp"
#include "app/core/idleinstall.hpp"
#include "app/core/loginitem.hpp"
#include "app/core/menupanel.hpp"
#include "app/core/insights/insightsstore.hpp"
#include "app/core/l10n.hpp"
#include "app/core/mainmodel.hpp"
#include "app/core/permissions.hpp"
#include "app/core/serverlog.hpp"
#include "app/core/settings.hpp"
#include "app/core/statussummary.hpp"
#include "app/core/supervisor.hpp"
#include "app/core/updater.hpp"
#include "app/core/windows.hpp"
#include "app/gtk/accessible.hpp"
#include "app/gtk/chatwindow.hpp"
#include "app/gtk/fulldiskguide.hpp"
#include "app/gtk/mainwindow.hpp"
#include "app/gtk/menupanel.hpp"
#include "app/gtk/updatecheck.hpp"
#include "app/gtk/overviewpane.hpp"
#include "app/gtk/permissionsview.hpp"
#include "app/gtk/settingspane.hpp"
#include "app/gtk/sshwindow.hpp"
#include "app/gtk/windowkeys.hpp"
#include "app/platform/glibloop.hpp"
#include "app/platform/menubaricon.hpp"
#include "app/platform/sni.hpp"
#include "base/log.hpp"

// Last: Xlib's macros (Status, None) would otherwise rename the names above.
#include <gdk/x11/gdkx.h>

namespace {

using namespace orvane;
namespace base = zvt::base;

std::string homeFolder() {
  const char* h = std::getenv("HOME");
  return h && *h ? h : "/";
}

// The first monitor; the centred default is taken on it.
Glib::RefPtr<Gdk::Monitor> firstMonitor() {
  auto display = Gdk::Display::get_default();
  if (!display) return {};
  auto monitors = display->get_monitors();
  if (!monitors || monitors->get_n_items() == 0) return {};
  return std::dynamic_pointer_cast<Gdk::Monitor>(monitors->get_object(0));
}

Size screenSize() {
  auto monitor = firstMonitor();
  if (!monitor) return {};
  Gdk::Rectangle r;
  monitor->get_geometry(r);
  return {r.get_width(), r.get_height()};
}

// What a window may cover of the first monitor (without the desktop's panels on X11), in the
// same scaled units as a window's size.
Size workArea() {
  auto monitor = firstMonitor();
  if (!monitor) return {};
  if (GDK_IS_X11_MONITOR(monitor->gobj())) {
    GdkRectangle r{};
    gdk_x11_monitor_get_workarea(monitor->gobj(), &r);
    if (r.width > 0 && r.height > 0) return {r.width, r.height};
  }
  return screenSize();
}

std::string fileUri(const std::string& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

bool sessionBusReachable() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (err) g_error_free(err);
  if (!bus) return false;
  g_object_unref(bus);
  return true;
}

class Shell : public AppShell {
 public:
  Shell(Glib::RefPtr<Gtk::Application> app, DaemonConfig config, bool loginItem, EarlyStatus firstStatus)
      : app_(std::move(app)),
        firstStatus_(std::move(firstStatus)),
        config_(std::move(config)),
        loginItem_(loginItem),
        supervisor_(loop_, config_),
        updater_(loop_, updaterOptions()),
        delegate_(loop_, supervisor_, model_, updater_, *this, L10n::isChinese()),
        perms_(
            loop_, [this] { return supervisor_.status(); },
            [home = homeFolder()] { return FullDiskAccess::readPlatform(home); }) {}

  // After GTK started: the signal source, the server, the app's actions.
  void startup() {
    // The app lives on with every window closed; it ends only through the quit path.
    app_->hold();
    sigterm_ = g_unix_signal_add(SIGTERM, &Shell::onSigterm, this);
    auto quit = Gio::SimpleAction::create("quit");
    // From an idle: the alert's modal wait must not run inside the caller's D-Bus request.
    quit->signal_activate().connect(
        [this](const Glib::VariantBase&) { Glib::signal_idle().connect_once([this] { delegate_.quit(); }); });
    app_->add_action(quit);
    app_->set_accels_for_action("app.quit", {"<Control>q"});
    auto settings = Gio::SimpleAction::create("settings");
    settings->signal_activate().connect([this](const Glib::VariantBase&) { delegate_.showMain(MainSection::settings); });
    app_->add_action(settings);
    app_->set_accels_for_action("app.settings", {"<Control>comma"});
    // A session end ends the app without asking, and still stops the server first.
    g_signal_connect(app_->gobj(), "query-end", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                       static_cast<Shell*>(self)->answer(static_cast<Shell*>(self)->delegate_.shouldTerminate(
                           QuitReason::sessionEnd));
                     }),
                     this);
    startLoginItem();
    perms_.refresh();
    startUpdates();
    startStatusItem();
    // Last, with the update hook set: a status already in is taken at once, so the chat
    // window opening next can start its page before it is first drawn.
    supervisor_.boot(std::move(firstStatus_));
  }

  // The first activation is the launch itself; later ones are a second start (reopen).
  void activate() {
    const bool first = !activated_;
    activated_ = true;
    if (first && loginItem_) {
      // A login launch starts with only the panel icon; with no panel to show it, the main
      // window stands in.
      loop_.after(std::chrono::seconds(3), [this] {
        if (!statusItem_.available()) delegate_.showMain(std::nullopt);
      });
      return;
    }
    delegate_.showChat();
    offerFileAccessOnce(
        loop_, perms_, !config_.extraArgs.empty(),
        [this] { return Settings::load(settingsPath_).flag(Settings::kFullDiskGuideOffered); },
        [this] {
          Settings stored = Settings::load(settingsPath_);
          (void)stored.setFlag(Settings::kFullDiskGuideOffered, true);
        },
        [this] { delegate_.showFileAccess(); });
  }

  // AppShell.
  bool ask(const Alert& a) override {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWindow* parent = app_->get_active_window() ? app_->get_active_window()->gobj() : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                               a.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", a.text.c_str());
    // Cancel at the start, the action at the end, as GNOME places them; each read once. A
    // notice has its one button only.
    if (!a.cancel.empty())
      gtk::nameDialogButton(gtk_dialog_add_button(GTK_DIALOG(dialog), a.cancel.c_str(), GTK_RESPONSE_CANCEL), a.cancel);
    GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), a.ok.c_str(), GTK_RESPONSE_ACCEPT);
    gtk::nameDialogButton(ok, a.ok);
    gtk_widget_add_css_class(ok, a.destructive ? "destructive-action" : "suggested-action");
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_focus(GTK_WINDOW(dialog), ok);
    gtk_window_set_title(GTK_WINDOW(dialog), a.title.c_str());
    struct Wait {
      GMainLoop* loop;
      int response = GTK_RESPONSE_CANCEL;
    } wait{g_main_loop_new(nullptr, FALSE)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer w) {
                       auto* wt = static_cast<Wait*>(w);
                       wt->response = response;
                       g_main_loop_quit(wt->loop);
                     }),
                     &wait);
    gtk_window_present(GTK_WINDOW(dialog));
    // Modal: the caller waits for the answer; the loop keeps running (polls, the quit reply).
    g_main_loop_run(wait.loop);
    g_main_loop_unref(wait.loop);
    gtk_window_destroy(GTK_WINDOW(dialog));
    G_GNUC_END_IGNORE_DEPRECATIONS
    base::logf("alert \"{}\": {}", a.title, wait.response == GTK_RESPONSE_ACCEPT ? a.ok : a.cancel);
    return wait.response == GTK_RESPONSE_ACCEPT;
  }

  void dismissMenu() override {
    if (panel_) panel_->dismiss();
  }

  void showUpdateCheck() override {
    gtk::showUpdateCheck(app_, updater_, delegate_, L10n::isChinese());
  }

  void showWindow(const WindowKind& kind) override {
    windows_.show(
        kind, [this](const WindowKind& k) { return build(k); },
        [](Gtk::Window*& w) {
          w->unminimize();
          w->present();
        });
  }

  void showFileAccessGuide() override { showWindow(fileAccessWindowKind(L10n::isChinese())); }

  bool openFile(const std::string& path) override {
    GError* err = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(fileUri(path).c_str(), nullptr, &err);
    if (err) {
      base::logf("openLog: {}", err->message);
      g_error_free(err);
    }
    return ok;
  }

  bool revealFolder(const std::string& path) override {
    const std::string uri = fileUri(path);
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = nullptr;
    if (bus) {
      const char* uris[] = {uri.c_str(), nullptr};
      reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                          "org.freedesktop.FileManager1", "ShowItems",
                                          g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                          nullptr, &err);
      g_object_unref(bus);
    }
    if (reply) {
      g_variant_unref(reply);
      return true;
    }
    if (err) g_error_free(err);
    // No file manager on the bus: the folder itself.
    err = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return true;
    base::logf("show folder: {}", err ? err->message : "no handler");
    if (err) g_error_free(err);
    return false;
  }

  void stopServerBeforeExit() { delegate_.stopServerBeforeExit(); }

  void terminate() override { answer(delegate_.shouldTerminate(QuitReason::app)); }
  void replyToTerminate(bool quit) override {
    if (quit) finish();
  }

 private:
  // The one AI configuration store, made when a pane first asks for it.
  std::shared_ptr<AIConfigStore> aiConfig() {
    if (!aiConfig_) aiConfig_ = std::make_shared<AIConfigStore>(loop_, config_.ctlSocket());
    return aiConfig_;
  }

  // The one insights store, made when a pane first asks for it.
  std::shared_ptr<InsightsStore> insights() {
    if (!insights_) insights_ = InsightsStore::create(loop_, config_.ctlSocket());
    return insights_;
  }


  static Updater::Options updaterOptions() {
    Updater::Options o;
    o.info = UpdateBundleInfo::read(Bundle::running().dir);
    o.appVersion = appVersion();
    return o;
  }

  // The autostart entry's state, and its default at the first start from an installed place.
  void startLoginItem() {
    login_.refresh();
    Settings defaults = Settings::load();
    login_.enableOnFirstLaunchIfInstalled(defaults);
  }

  // Self-update: only for a portable folder with a feed; developer copies only when asked.
  void startUpdates() {
    Settings defaults = Settings::load();
    const bool dev = !config_.extraArgs.empty();
    if (dev && !defaults.flag(Settings::kDevUpdates)) return;
    Updater::removeOldFolder(UpdateBundleInfo::read(Bundle::running().dir).folder);
    updater_.onInstalled = [this] { delegate_.setQuitWithoutAsking(); };
    updater_.relaunchInto = [this](const std::string& program) {
      delegate_.setQuitWithoutAsking();
      delegate_.startDetached(relaunchCommand(::getpid(), program));
      Glib::signal_idle().connect_once([this] { terminate(); });
    };
    if (!dev) {
      updater_.start(std::nullopt);
    } else {
      updater_.start(defaults.text(Settings::kDevFeedURL));
      if (defaults.flag(Settings::kDevUpdateNow))
        loop_.after(std::chrono::seconds(5), [this] { requestInstall(updater_); });
    }
    supervisor_.onUpdateRequested = [this] { requestInstall(updater_); };
    loop_.every(kIdleTickEvery, [this] {
      if (idleInstallTick(updater_, idleGate_, serverIdle(supervisor_), loop_.now()))
        base::logf("updates: installing {} while idle", updater_.readyVersion.value_or(""));
    });
  }

  // The panel icon; "showMenuBarIcon" off keeps it off the bus.
  void startStatusItem() {
    statusItem_.onActivate = [this](int x, int y) {
      Glib::signal_idle().connect_once([this, x, y] { openPanel(x, y); });
    };
    drawIcon();
    supervisor_.observe([this] { drawIcon(); });
    auto action = Gio::SimpleAction::create_bool("show-menu-bar-icon", Settings::load().flag(Settings::kShowMenuBarIcon));
    action->signal_change_state().connect([this, a = action.get()](const Glib::VariantBase& v) {
      const bool on = Glib::VariantBase::cast_dynamic<Glib::Variant<bool>>(v).get();
      a->set_state(v);
      Settings defaults = Settings::load();
      (void)defaults.setFlag(Settings::kShowMenuBarIcon, on);
      showStatusItem(on);
    });
    app_->add_action(action);
    showStatusItem(Settings::load().flag(Settings::kShowMenuBarIcon));
  }

  void showStatusItem(bool on) {
    if (on) {
      statusItem_.show();
    } else {
      statusItem_.hide();
      dismissMenu();
    }
  }

  void drawIcon() {
    statusItem_.setToolTip("Orvane", StatusSummary::make(supervisor_.phase(), supervisor_.status()).title);
    const MenuBarLabel label = MenuBarLabel::of(supervisor_.phase());
    if (iconDrawn_ && label == icon_) return;
    icon_ = label;
    iconDrawn_ = true;
    std::vector<platform::StatusItem::Pixmap> pixmaps;
    for (int px : {18, 36}) pixmaps.push_back({px, platform::menuBarIconPixels(label.running, label.dimmed, px)});
    statusItem_.setIcon(std::move(pixmaps));
  }

  void openPanel(int x, int y) {
    if (!panel_) {
      panel_ = new gtk::MenuPanel(supervisor_, login_, perms_, updater_, delegate_, L10n::isChinese());
      // Kept for the app's life: a close only hides it.
      panel_->set_hide_on_close(true);
      app_->add_window(*panel_);
    }
    panel_->openAt(x, y);
  }

  static gboolean onSigterm(gpointer self) {
    static_cast<Shell*>(self)->delegate_.terminateBySignal();
    return G_SOURCE_CONTINUE;
  }

  void answer(TerminateReply r) {
    // `later`: the app stays held until the shutdown's reply.
    if (r == TerminateReply::now) finish();
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    base::logf("quit");
    for (auto* w : app_->get_windows()) w->hide();
    app_->release();
    app_->quit();
  }

  Gtk::Window* build(const WindowKind& k) {
    if (k.id == "main") {
      const Frame frame =
          fitted(initialFrame(k, screenSize(), frames_, Size{MainWindowLayout::kWidth, MainWindowLayout::kHeight}),
                 workArea());
      auto* w = new gtk::MainWindow(
          model_, k, frame, {},
          [this, k](Size size) {
            // GTK has no window position to read back; the centred one is kept with the size.
            const Frame centre = centred(size, screenSize());
            (void)frames_.save(k.autosaveName(), Frame{centre.x, centre.y, size.width, size.height});
          },
          [this]() -> Gtk::Widget* {
            return Gtk::make_managed<gtk::OverviewPane>(supervisor_, updater_, delegate_,
                                                        [this](MainSection s) { model_.setSection(s); });
          });
      w->setAIConfig([this] { return aiConfig(); });
      w->setInsights([this] { return insights(); });
      w->setSupervisor(&supervisor_);
      w->setPane(MainSection::desktop, [this]() -> Gtk::Widget* {
        return Gtk::make_managed<gtk::PermissionsView>(perms_, [this] { delegate_.relaunch(); });
      });
      w->setPane(MainSection::settings, [this]() -> Gtk::Widget* {
        return Gtk::make_managed<gtk::SettingsPane>(gtk::SettingsPane::Deps{
            supervisor_, login_, perms_, updater_, delegate_,
            [this] { return Settings::load(settingsPath_).flag(Settings::kShowMenuBarIcon); },
            // Through the app's action, which stores it and shows or removes the icon.
            [this](bool on) { app_->change_action_state("show-menu-bar-icon", Glib::Variant<bool>::create(on)); },
            [this](const std::string& dir) { delegate_.showFolder(dir); }});
      });
      w->signal_show().connect([this] {
        supervisor_.refresh();  // one poll now rather than at the next tick
        perms_.refresh();
        login_.refresh();
      });
      return track(k.id, w);
    }
    if (k.id == "fileAccess") {
      auto* w = new gtk::FileAccessGuideWindow(
          loop_, perms_, [this] { return Settings::load(settingsPath_).flag(Settings::kFullDiskSettingsOpened); },
          [this] { delegate_.relaunch(); }, k.title);
      return track(k.id, w, gtk::CloseKeys::sheet);
    }
    // The chat window, kept at the size the user leaves it.
    const Frame frame = fitted(initialFrame(k, screenSize(), frames_, Size{1280, 820}), workArea());
    auto* w = new gtk::ChatWindow(supervisor_, delegate_, L10n::isChinese(), k, frame, [this, k](Size size) {
      const Frame centre = centred(size, screenSize());
      (void)frames_.save(k.autosaveName(), Frame{centre.x, centre.y, size.width, size.height});
    });
    return track(k.id, w);
  }

  // GTK's close destroys a window without hiding it, which left the registry holding a dead
  // one. A tracked window's close is taken here instead: it is forgotten and deleted at once,
  // which destroys it (a window hidden first would linger in the toplevel list, where the
  // accessibility bus can still reach it). A window hidden by code (at quit) goes the same way.
  Gtk::Window* track(const std::string& id, Gtk::Window* w, gtk::CloseKeys keys = gtk::CloseKeys::window) {
    app_->add_window(*w);
    gtk::closeOnKeys(*w, keys);
    // Connected after the window's own close handlers (its frame is saved first).
    w->signal_close_request().connect(
        [this, w, id] {
          open_.erase(w);
          windows_.closed(id);
          delete w;
          return true;
        },
        false);
    open_.insert(w);
    w->signal_hide().connect([this, w, id] {
      if (!open_.erase(w)) return;
      windows_.closed(id);
      Glib::signal_idle().connect_once([w] { delete w; });
    });
    w->present();
    return w;
  }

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

}  // namespace

int main(int argc, char** argv) {
  // Answered before GTK starts: the package checks and the self-update ask it without a display or bus.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Orvane %s (%s)\n", orvane::appVersion().c_str(), orvane::appBuild().c_str());
      return 0;
    }
  }
  // "--login-item" (the autostart entry) is ours; GTK would refuse an option it does not know.
  bool loginItem = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--login-item") == 0) {
      loginItem = true;
      continue;
    }
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  int n = static_cast<int>(args.size()) - 1;

  DaemonConfig config = DaemonConfig::current(Bundle::running(), Settings::load(), homeFolder());
  auto flags = Gio::Application::Flags::NONE;
  if (!config.extraArgs.empty()) {
    flags = Gio::Application::Flags::NON_UNIQUE;  // developer copies run side by side
  } else if (!sessionBusReachable()) {
    base::logf("no session bus: another copy of Orvane may run beside this one");
    flags = Gio::Application::Flags::NON_UNIQUE;
  }
  // The server's status is asked now, while the toolkit starts.
  EarlyStatus firstStatus = requestStatusEarly(config);
  auto app = Gtk::Application::create("com.brindle.Orvane", flags);
  g_object_set(app->gobj(), "register-session", TRUE, nullptr);
  // The shell lives as long as the process: work on the background pool may still post to
  // its loop while the program ends.
  static Shell* shell = nullptr;
  const bool onlyCopy = flags == Gio::Application::Flags::NONE;
  app->signal_startup().connect([app, config, loginItem, firstStatus, onlyCopy] {
    // The one running copy: no save of another copy can own these any more.
    if (onlyCopy) Settings::removeTemporaries(Settings::defaultPath());
    shell = new Shell(app, config, loginItem, firstStatus);
    shell->startup();
  });
  app->signal_activate().connect([] { shell->activate(); });
  // Every SSH window's ssh ends with the app.
  app->signal_shutdown().connect([] { orvane::gtk::SSHTerminalWindows::shared().closeAll(); });
  const int status = app->run(n, args.data());
  // A session manager's Stop ends the loop without the quit decision; the server the app
  // runs still stops before the process does.
  if (shell != nullptr) shell->stopServerBeforeExit();
  return status;
}
