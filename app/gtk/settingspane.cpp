/*
 * Builds the settings page once, in the constructor, and then keeps its widgets in step with the
 * sources held in d_. User changes go out through d_. Notifications from sup, login and updater
 * lead to update(), and those from perms to updateFileAccess(). The updating_ flag marks the
 * moments when code rather than the user moves the login or keep-awake switch, so a refresh is not
 * written back as a choice. The observers capture the pane, so its destructor removes them.
 */
#include "app/gtk/settingspane.hpp"

#include <gtkmm/grid.h>
#include <gtkmm/linkbutton.h>
#include <gtkmm/root.h>
#include <gtkmm/window.h>

#include <cstdlib>

#include <gio/gio.h>

#include "app/core/l10n.hpp"
#include "app/core/overview.hpp"
#include "app/core/serverlog.hpp"
#include "app/core/settingsfacts.hpp"
#include "app/gtk/formparts.hpp"
#include "app/gtk/fulldiskguide.hpp"

#ifndef ORVANE_SITE_HOST
#define ORVANE_SITE_HOST ""
#endif

namespace orvane::gtk {

namespace {

using form::label;
namespace sf = SettingsFacts;

// Version "1.2" with build "34" gives "1.2 (34)".
std::string appVersionText() { return appVersion() + " (" + appBuild() + ")"; }

// A switch and its title; the switch comes first among the children so a reader of the
// accessibility tree that looks the name up meets the switch, not its label.
Gtk::Grid* switchRow(Gtk::Switch& sw, const std::string& title) {
  auto* grid = Gtk::make_managed<Gtk::Grid>();
  grid->set_column_spacing(12);
  sw.set_valign(Gtk::Align::CENTER);
  setAccessibleName(sw, title);
  // The column numbers set the places, not the order of attaching: the title in column 0 takes the
  // spare width and pushes the switch in column 1 to the right edge.
  grid->attach(sw, 1, 0);
  auto* t = label(title);
  t->set_hexpand(true);
  grid->attach(*t, 0, 0);
  return grid;
}

// A title on the left and its value on the right.
void valueRow(Gtk::Box& into, const std::string& title, Gtk::Label& value) {
  auto* r = form::row(into);
  r->append(*label(title, false));
  form::spacer(*r);
  value.set_selectable(true);
  value.add_css_class("dim-label");
  // The caller's own label goes into the row, so a member such as zvtVersion_ can change its text
  // later without the row being rebuilt.
  r->append(value);
}

std::string homeFolder() {
  const char* h = std::getenv("HOME");
  // getenv gives null when HOME is unset, and a std::string must not be built from null.
  return h ? h : "";
}

}  // namespace

SettingsPane::SettingsPane(Deps deps) : Gtk::Box(Gtk::Orientation::VERTICAL, 6), d_(std::move(deps)) {
  set_margin_start(24);
  set_margin_end(24);
  set_margin_bottom(24);
  const bool zh = L10n::isChinese();

  // General.
  auto* general = form::group(*this, L10n::pick("通用", "General"));
  general->append(*switchRow(login_, L10n::pick("登录时自动启动", "Launch at login")));
  login_.property_active().signal_changed().connect([this] {
    // update() moves this switch too; without the check, showing the stored state would count as a
    // new choice.
    if (updating_) return;
    // Read now, because an update() that runs before the idle callback may already have moved the
    // switch.
    const bool on = login_.get_active();
    // After the switch's own signal: a refusal sets it back, its accessible state with it,
    // which a change made inside that signal would have left checked.
    Glib::signal_idle().connect_once(sigc::track_obj(
        [this, on] {
          // track_obj drops this callback if the pane is destroyed first. The update() that
          // follows shows d_.login.enabled, not `on`, so the switch ends on what was really
          // stored.
          d_.login.set(on);
          update();
        },
        *this));
  });
  loginError_.set_xalign(0);
  loginError_.set_wrap(true);
  form::installCss();
  loginError_.add_css_class("orvane-error");
  general->append(loginError_);
  loginApproval_.set_text(L10n::pick("需要在桌面的「启动应用」设置里允许 Orvane。",
                                     "Allow Orvane in the desktop's startup applications settings."));
  loginApproval_.set_xalign(0);
  loginApproval_.set_wrap(true);
  loginApproval_.add_css_class("orvane-warn");
  general->append(loginApproval_);

  auto* icon = Gtk::make_managed<Gtk::Switch>();
  general->append(*switchRow(*icon, L10n::pick("在面板显示图标", "Show icon in the panel")));
  // Set before the handler is connected, so the initial value is not sent back as a change.
  // update() does not touch this switch.
  form::setActive(*icon, d_.showMenuBarIcon());
  icon->property_active().signal_changed().connect([this, icon] { d_.setShowMenuBarIcon(icon->get_active()); });

  // Added empty to fix its place in the group; updateKeepAwake() fills, empties and hides it.
  general->append(keepAwake_);
  general->append(*form::caption(L10n::pick("关掉窗口后服务照常在后台运行,手机不会掉线;在应用程序菜单里再打开 Orvane 就能回来。",
                                            "Closing the window keeps the service running in the background; open "
                                            "Orvane again from the applications menu to bring it back.")));

  // File Access.
  auto* files = form::group(*this, L10n::pick("文件访问", "File Access"));
  files->append(fileAccess_);

  // Updates.
  auto* updates = form::group(*this, L10n::pick("更新", "Updates"));
  valueRow(*updates, L10n::pick("当前版本", "Current version"), *Gtk::make_managed<Gtk::Label>(appVersionText()));
  // Only where this copy updates itself (a portable folder with a feed).
  updatesCaption_ = form::caption(
      L10n::pick("每天自动检查一次;新版本会在电脑空闲时(没有设备连着、没有任务在跑)自动安装。手机上点「更新电脑端」会马上装。",
                 "Checks daily; new versions install automatically when this computer is idle, or right away when you "
                 "tap \"Update Computer\" on your phone."));
  updates->append(*updatesCaption_);
  updateError_.set_xalign(0);
  updateError_.set_wrap(true);
  updateError_.add_css_class("orvane-error");
  updates->append(updateError_);
  checkUpdates_.append(*form::button(L10n::pick("检查更新…", "Check for Updates…"), [this] {
    d_.actions.checkForUpdatesNow();
  }));
  updates->append(checkUpdates_);

  // Service.
  auto* service = form::group(*this, L10n::pick("服务", "Service"));
  const std::string stateDir = d_.sup.config().stateDir;
  valueRow(*service, L10n::pick("数据目录", "Data folder"),
           *Gtk::make_managed<Gtk::Label>(sf::tildePath(stateDir, homeFolder())));
  auto* buttons = form::row(*service, 8);
  buttons->append(*form::button(L10n::pick("打开日志", "Open Log"), [this] { d_.actions.openLog(); }));
  buttons->append(*form::button(L10n::pick("在文件管理器中显示", "Show in Files"), [this, stateDir] {
    // The button passes the full path, while the row above shows the tildePath form. With no
    // showInFiles set, a click does nothing.
    if (d_.showInFiles) d_.showInFiles(stateDir);
  }));

  // About.
  auto* about = form::group(*this, L10n::pick("关于", "About"));
  valueRow(*about, "Orvane", *Gtk::make_managed<Gtk::Label>(appVersionText()));
  valueRow(*about, "zvt", zvtVersion_);
  if (auto link = sf::makerLink(ORVANE_SITE_HOST)) {
    auto* l = Gtk::make_managed<Gtk::LinkButton>(link->url, link->title);
    l->set_halign(Gtk::Align::START);
    about->append(*l);
    // Opened here rather than by the button, which says nothing when no browser takes it.
    auto* failed = form::label("");
    failed->set_selectable(true);
    failed->add_css_class("orvane-error");
    failed->set_visible(false);
    about->append(*failed);
    // The final `false` connects this ahead of the button's default handler, and returning true
    // stops that handler, so the page is not opened twice.
    l->signal_activate_link().connect(
        [url = link->url, failed] {
          GError* err = nullptr;
          const bool ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err);
          if (err) g_error_free(err);
          failed->set_text(std::string(L10n::pick("这台电脑打不开网页(没有默认浏览器),地址是:",
                                                  "This computer could not open the page (no default browser). It is at: ")) +
                           url);
          // Set on each click, so a later success hides the message left by an earlier failure.
          failed->set_visible(!ok);
          return true;
        },
        false);
  }
  (void)zh;

  // Observing starts after the widgets exist, since update() dereferences updatesCaption_. The ids
  // are kept for the destructor.
  supObserver_ = d_.sup.observe([this] { update(); });
  loginObserver_ = d_.login.observe([this] { update(); });
  permsObserver_ = d_.perms.observe([this] { updateFileAccess(); });
  updaterObserver_ = d_.updater.observe([this] { update(); });
  update();
  updateFileAccess();

  // A fresh file-access reading when shown, and each time the window comes back to the front
  // while shown.
  signal_map().connect([this] {
    d_.perms.refreshFullDisk();
    // Each mapping connects anew, so the old connection goes first; otherwise one activation could
    // trigger several readings.
    activeConn_.disconnect();
    if (auto* w = dynamic_cast<Gtk::Window*>(get_root())) {
      activeConn_ = w->property_is_active().signal_changed().connect([this, w] {
        // The property changes on losing focus as well; only gaining it asks for a reading.
        if (w->is_active()) d_.perms.refreshFullDisk();
      });
    }
  });
  signal_unmap().connect([this] { activeConn_.disconnect(); });
}

SettingsPane::~SettingsPane() {
  // This signal belongs to the window, which can outlive the pane.
  activeConn_.disconnect();
  d_.sup.unobserve(supObserver_);
  d_.login.unobserve(loginObserver_);
  d_.perms.unobserve(permsObserver_);
  d_.updater.unobserve(updaterObserver_);
}

void SettingsPane::update() {
  updating_ = true;
  form::setActive(login_, d_.login.enabled);
  updating_ = false;
  const auto& err = d_.login.error;
  loginError_.set_visible(err.has_value());
  if (err) loginError_.set_text(std::string(L10n::pick("没能设置开机自启:", "Couldn't set Launch at Login: ")) + *err);
  loginApproval_.set_visible(d_.login.needsApproval);
  checkUpdates_.set_visible(d_.updater.enabled);
  updatesCaption_->set_visible(d_.updater.enabled);
  const auto notices = serviceNotices(d_.sup, d_.updater, L10n::isChinese());
  std::string failed;
  // There is no break, so the last matching notice wins: with matching texts "A" then "B", "B" is
  // shown. With no match the text stays empty and the label is hidden.
  for (const auto& n : notices)
    if (n.action == Overview::Action::checkForUpdates) failed = n.text;
  updateError_.set_visible(!failed.empty());
  if (updateError_.get_text().raw() != failed) updateError_.set_text(failed);
  zvtVersion_.set_text(sf::serverVersion(d_.sup.status(), d_.sup.bundledVersion()));
  updateKeepAwake();
}

void SettingsPane::updateKeepAwake() {
  const auto& st = d_.sup.status();
  // Past this test st and its keepAwake are dereferenced unchecked, so showsKeepAwake must be
  // false when either is absent.
  if (!sf::showsKeepAwake(st)) {
    while (auto* c = keepAwake_.get_first_child()) keepAwake_.remove(*c);
    // The removed widgets are managed and go with their removal. A null pointer makes the next
    // call build new ones instead of using the old.
    keepAwakeSwitch_ = nullptr;
    keepAwakeCaption_ = nullptr;
    keepAwake_.set_visible(false);
    return;
  }
  if (!keepAwakeSwitch_) {
    keepAwakeSwitch_ = Gtk::make_managed<Gtk::Switch>();
    keepAwake_.append(*switchRow(*keepAwakeSwitch_, L10n::pick("任务运行时不让电脑睡眠", "Keep this computer awake while tasks run")));
    keepAwakeCaption_ = form::caption("");
    keepAwake_.append(*keepAwakeCaption_);
    keepAwakeSwitch_->property_active().signal_changed().connect([this] {
      if (!updating_ && keepAwakeSwitch_) d_.sup.setKeepAwake(keepAwakeSwitch_->get_active());
    });
  }
  keepAwake_.set_visible(true);
  // update() has already lowered the flag by the time it calls this, so it is raised again around
  // this switch.
  updating_ = true;
  form::setActive(*keepAwakeSwitch_, *st->keepAwake);
  updating_ = false;
  const std::string caption = sf::keepAwakeCaption(*st, L10n::isChinese());
  keepAwakeCaption_->set_text(caption);
  // The whole text, line break included, for a reader of the tree.
  setAccessibleName(*keepAwakeCaption_, caption);
}

void SettingsPane::updateFileAccess() {
  const auto reading = d_.perms.fullDisk();
  // An unchanged reading keeps the present row. The first call always builds one, even if the
  // reading equals the initial shownReading_.
  if (fileAccessBuilt_ && reading == shownReading_) return;
  fileAccessBuilt_ = true;
  shownReading_ = reading;
  while (auto* c = fileAccess_.get_first_child()) fileAccess_.remove(*c);
  // A row is made for one reading, so a new reading replaces the whole row.
  fileAccess_.append(*Gtk::make_managed<FileAccessRow>(
      reading, [this] { d_.actions.showFileAccess(); }, [this] { d_.actions.relaunch(); }));
}

}  // namespace orvane::gtk
