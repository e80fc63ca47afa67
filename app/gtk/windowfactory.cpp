// The window factory: every window kind the shell shows, and the tracking of the open ones.
#include <gdkmm/display.h>
#include <gdkmm/monitor.h>

#include "app/core/l10n.hpp"
#include "app/gtk/chatwindow.hpp"
#include "app/gtk/fulldiskguide.hpp"
#include "app/gtk/mainwindow.hpp"
#include "app/gtk/overviewpane.hpp"
#include "app/gtk/permissionsview.hpp"
#include "app/gtk/settingspane.hpp"
#include "app/gtk/shell.hpp"

// Last: Xlib's macros (Status, None) would otherwise rename the names above.
#include <gdk/x11/gdkx.h>

namespace orvane::gtk {

namespace {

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

}  // namespace

Gtk::Window* Shell::build(const WindowKind& k) {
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
Gtk::Window* Shell::track(const std::string& id, Gtk::Window* w, gtk::CloseKeys keys) {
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
}  // namespace orvane::gtk
