// The shell's wiring of the updates, the login item and the status item.
#include <unistd.h>

#include <chrono>
#include <vector>

#include "app/core/idleinstall.hpp"
#include "app/core/l10n.hpp"
#include "app/core/serverlog.hpp"
#include "app/core/statussummary.hpp"
#include "app/gtk/menupanel.hpp"
#include "app/gtk/shell.hpp"
#include "app/platform/menubaricon.hpp"
#include "base/log.hpp"

namespace orvane::gtk {

namespace base = zvt::base;

Updater::Options Shell::updaterOptions() {
  Updater::Options o;
  o.info = UpdateBundleInfo::read(Bundle::running().dir);
  o.appVersion = appVersion();
  return o;
}

// The autostart entry's state, and its default at the first start from an installed place.
void Shell::startLoginItem() {
  login_.refresh();
  Settings defaults = Settings::load();
  login_.enableOnFirstLaunchIfInstalled(defaults);
}

// Self-update: only for a portable folder with a feed; developer copies only when asked.
void Shell::startUpdates() {
  Settings defaults = Settings::load();
  const bool dev = !config_.extraArgs.empty();
  // Returning here leaves the callbacks and the idle tick below unset too, so a developer copy
  // without the setting gets no updates at all.
  if (dev && !defaults.flag(Settings::kDevUpdates)) return;
  Updater::removeOldFolder(UpdateBundleInfo::read(Bundle::running().dir).folder);
  // The callbacks are set before start(), so they are in place for whatever the updater reports.
  updater_.onInstalled = [this] { delegate_.setQuitWithoutAsking(); };
  updater_.relaunchInto = [this](const std::string& program) {
    delegate_.setQuitWithoutAsking();
    delegate_.startDetached(relaunchCommand(::getpid(), program));
    // Quitting waits for the main loop's next idle moment, so this callback returns to the updater
    // before the app begins to end. The detached command, given this process's id, has been
    // started by then.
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
void Shell::startStatusItem() {
  // The panel opens from an idle callback, after the status item's own handler has returned.
  statusItem_.onActivate = [this](int x, int y) {
    Glib::signal_idle().connect_once([this, x, y] { openPanel(x, y); });
  };
  // Drawn before the item is first shown at the end of this method, then again on each supervisor
  // change.
  drawIcon();
  supervisor_.observe([this] { drawIcon(); });
  auto action = Gio::SimpleAction::create_bool("show-menu-bar-icon", Settings::load().flag(Settings::kShowMenuBarIcon));
  // With a handler connected, GIO no longer stores a requested state itself, so set_state must be
  // called here or the toggle would not change. The action is captured as a raw pointer because a
  // counted reference held by its own handler would keep it alive for good.
  action->signal_change_state().connect([this, a = action.get()](const Glib::VariantBase& v) {
    const bool on = Glib::VariantBase::cast_dynamic<Glib::Variant<bool>>(v).get();
    a->set_state(v);
    Settings defaults = Settings::load();
    (void)defaults.setFlag(Settings::kShowMenuBarIcon, on);
    showStatusItem(on);
  });
  app_->add_action(action);
  // Creating the action with a state does not run the handler, so the saved choice is applied by
  // hand.
  showStatusItem(Settings::load().flag(Settings::kShowMenuBarIcon));
}

void Shell::showStatusItem(bool on) {
  if (on) {
    statusItem_.show();
  } else {
    statusItem_.hide();
    // An open menu goes away with the icon it belongs to.
    dismissMenu();
  }
}

void Shell::drawIcon() {
  statusItem_.setToolTip("Orvane", StatusSummary::make(supervisor_.phase(), supervisor_.status()).title);
  const MenuBarLabel label = MenuBarLabel::of(supervisor_.phase());
  // The tooltip is renewed on every call, the pixmaps just when the label differs from the last
  // one drawn. iconDrawn_ forces the first drawing, even if the label equals icon_'s initial
  // value.
  if (iconDrawn_ && label == icon_) return;
  icon_ = label;
  iconDrawn_ = true;
  std::vector<platform::StatusItem::Pixmap> pixmaps;
  for (int px : {18, 36}) pixmaps.push_back({px, platform::menuBarIconPixels(label.running, label.dimmed, px)});
  statusItem_.setIcon(std::move(pixmaps));
}

void Shell::openPanel(int x, int y) {
  // Built at the first opening and reused after that, so the language choice passed in is the one
  // read at that moment.
  if (!panel_) {
    panel_ = new gtk::MenuPanel(supervisor_, login_, perms_, updater_, delegate_, L10n::isChinese());
    // Kept for the app's life: a close only hides it.
    panel_->set_hide_on_close(true);
    app_->add_window(*panel_);
  }
  panel_->openAt(x, y);
}
}  // namespace orvane::gtk
