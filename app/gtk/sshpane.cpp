/*
 * Builds a scrollable list of SSH hosts from a model made out of the store's state, and rebuilds
 * it when that model changes. Store notifications and the reveal button both end in one idle
 * callback, which makes a new model, compares it with the one on screen and replaces the widgets
 * only if they differ. Mapping the pane puts its buttons in the header and starts the store's
 * watching; unmapping undoes both. The destructor still uses the header, so the header must
 * outlive the pane.
 */
#include "app/gtk/sshpane.hpp"

#include <gio/gio.h>
#include <giomm/menu.h>
#include <giomm/simpleaction.h>
#include <giomm/simpleactiongroup.h>
#include <glibmm/main.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/popovermenu.h>
#include <gtkmm/spinner.h>

#include "app/core/l10n.hpp"
#include "app/gtk/accessible.hpp"
#include "app/gtk/formparts.hpp"
#include "app/gtk/sshwindow.hpp"
#include "app/gtk/servertext.hpp"

namespace orvane::gtk {

namespace {

using form::addRow;
using form::boxedList;
using form::styled;
using form::wrapped;

constexpr form::Wrap kWrap{60, Pango::WrapMode::WORD_CHAR};

// The theme has no accent class without libadwaita, nor a size between body and caption.
constexpr const char* kCss =
    ".orvane-ssh-host-icon { color: #3584e4; }"
    ".orvane-callout { font-size: 92%; }";

// One host: icon, title over the subtitle, Connect; its context menu hands the ssh:// address on.
Gtk::Widget* hostRow(const SSHHostRowView& r) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  box->set_margin_top(2);
  box->set_margin_bottom(2);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  decorative(*icon);
  icon->set_from_icon_name("network-server-symbolic");
  icon->set_pixel_size(20);
  icon->add_css_class("orvane-ssh-host-icon");
  box->append(*icon);
  auto* text = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  text->append(*serverLabel(r.title));
  text->append(*serverLabel(r.subtitle, {"monospace", "orvane-callout", "dim-label"}));
  text->set_hexpand(true);
  text->set_valign(Gtk::Align::CENTER);
  box->append(*text);
  auto* connect = Gtk::make_managed<Gtk::Button>(L10n::pick("连接", "Connect"));
  connect->set_valign(Gtk::Align::CENTER);
  connect->set_sensitive(r.canConnect);
  // Named for its host: every row's button reads "Connect" on screen.
  setAccessibleName(*connect, L10n::pick("连接 ", "Connect to ") + r.title);
  // The host is copied, since the handler runs long after the reference r is gone.
  connect->signal_clicked().connect([host = r.host] { SSHTerminalWindows::shared().open(host); });
  box->append(*connect);

  auto actions = Gio::SimpleActionGroup::create();
  auto openURL = actions->add_action("open-url", [host = r.host, box] {
    auto url = SSHLauncher::url(host);
    if (!url) return;
    GError* err = nullptr;
    // True means an application took the address; otherwise the error is freed here and the dialog
    // shows the address instead.
    if (g_app_info_launch_default_for_uri(url->c_str(), nullptr, &err)) return;
    if (err) g_error_free(err);
    // Said, not swallowed: nothing on this desktop takes ssh:// addresses.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    auto* dialog = new Gtk::MessageDialog(L10n::pick("打不开终端", "Couldn't open a terminal"), false,
                                          Gtk::MessageType::WARNING, Gtk::ButtonsType::NONE, true);
    setAccessibleName(*dialog->add_button(L10n::pick("好", "OK"), Gtk::ResponseType::OK), L10n::pick("好", "OK"));
    dialog->set_secondary_text(std::string(L10n::pick("这台电脑上没有程序能打开 ssh:// 地址。地址是:\n",
                                                      "No application on this computer opens ssh:// addresses. The "
                                                      "address is:\n")) +
                               *url);
    // Looked up when the action runs, because the row joins a window only after this function
    // returns. Without a window the dialog just has no parent.
    if (auto* root = dynamic_cast<Gtk::Window*>(box->get_root())) dialog->set_transient_for(*root);
    dialog->set_modal(true);
    dialog->signal_response().connect([dialog](int) {
      dialog->set_visible(false);
      // Deleted from an idle callback, as the dialog is still emitting its response signal here.
      Glib::signal_idle().connect_once([dialog] { delete dialog; });
    });
    dialog->present();
    G_GNUC_END_IGNORE_DEPRECATIONS
  });
  openURL->set_enabled(r.canOpenURL);
  // The menu's "host.open-url" is this group's prefix plus the action's name. The popover finds
  // the group through its parent, the box, so each row's menu acts on its own host.
  box->insert_action_group("host", actions);
  auto menu = Gio::Menu::create();
  menu->append(L10n::pick("用「终端」App 打开", "Open in Terminal App"), "host.open-url");
  auto* popover = Gtk::make_managed<Gtk::PopoverMenu>(menu);
  popover->set_parent(*box);
  popover->set_has_arrow(false);
  auto click = Gtk::GestureClick::create();
  // Button 3 is the secondary (right) mouse button.
  click->set_button(3);
  click->signal_pressed().connect([popover](int, double x, double y) {
    // The click's coordinates are relative to the box, which is also the popover's parent, so they
    // need no translation.
    popover->set_pointing_to(Gdk::Rectangle(static_cast<int>(x), static_cast<int>(y), 1, 1));
    popover->popup();
  });
  box->add_controller(click);
  // A popover attached with set_parent has to be detached by hand before its parent is finalized.
  box->signal_unrealize().connect([popover] { popover->unparent(); });
  return box;
}

}  // namespace

SSHPane::SSHPane(std::shared_ptr<InsightsStore> store, Gtk::HeaderBar& header)
    : Gtk::Box(Gtk::Orientation::VERTICAL), store_(std::move(store)), header_(header) {
  form::installCss(kCss);
  scroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll_.set_vexpand(true);
  append(scroll_);
  reveal_button_.signal_clicked().connect([this] {
    reveal_ = !reveal_;
    scheduleRender();
  });
  refresh_button_.signal_clicked().connect([this] { store_->refresh(); });
  toolbar_.append(reveal_button_);
  toolbar_.append(refresh_button_);
  observer_ = store_->observe([this](const InsightsStore::State&) { scheduleRender(); });
  signal_map().connect([this] { appear(); });
  signal_unmap().connect([this] { leave(); });
  // Drawn at once rather than through the idle callback, so the pane has content before it is
  // first mapped.
  render();
}

// The pending render and the store's callback both capture this, so they go first. leave() then
// takes the toolbar, a member of the pane, out of the header before it is destroyed.
SSHPane::~SSHPane() {
  idle_.disconnect();
  store_->unobserve(observer_);
  leave();
}

// The two flags make a repeated call harmless and pair each startWatching with one stopWatching.
void SSHPane::appear() {
  if (!inHeader_) {
    header_.pack_end(toolbar_);
    inHeader_ = true;
  }
  if (!watching_) {
    watching_ = true;
    store_->startWatching();
  }
}

// Runs on unmap and again from the destructor; the second run finds both flags false and does
// nothing.
void SSHPane::leave() {
  if (inHeader_) {
    header_.remove(toolbar_);
    inHeader_ = false;
  }
  if (watching_) {
    watching_ = false;
    store_->stopWatching();
  }
}

// Merges bursts: three notifications before the loop turns idle give one render, which reads the
// state as it is by then. Returning false removes the source, so idle_ reads as disconnected and
// the next call can schedule again.
void SSHPane::scheduleRender() {
  if (idle_.connected()) return;
  idle_ = Glib::signal_idle().connect([this] {
    render();
    return false;
  });
}

void SSHPane::render() {
  SSHPaneModel m = SSHPaneModel::make(store_->state(), reveal_);
  // An equal model keeps the present widgets, so a notification that changes nothing visible does
  // not close an open context menu or drop the focus. On the first call shown_ is empty and the
  // build always happens.
  if (shown_ && *shown_ == m) return;
  const auto& t = m.toolbar;
  reveal_button_.set_icon_name(t.revealIcon);
  reveal_button_.set_tooltip_text(t.revealHelp);
  setAccessibleName(reveal_button_, t.revealHelp);
  refresh_button_.set_icon_name(t.refreshIcon);
  refresh_button_.set_tooltip_text(t.refreshHelp);
  setAccessibleName(refresh_button_, t.refreshHelp);
  build(m);
  // Moved last, because t refers into m and build() reads it.
  shown_ = std::move(m);
}

void SSHPane::build(const SSHPaneModel& m) {
  // The whole form is replaced below, so the scroll offset is read first and set again at the end.
  const double at = scroll_.get_vadjustment()->get_value();
  auto* form = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  form->set_margin_start(24);
  form->set_margin_end(24);
  form->set_margin_bottom(24);
  // The state row and the hosts section are independent: either, both or neither may appear.
  if (m.state) {
    auto* list = boxedList(*form);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    if (m.state->spinner) {
      auto* spin = Gtk::make_managed<Gtk::Spinner>();
      spin->start();
      row->append(*spin);
    }
    row->append(*wrapped(m.state->text, kWrap));
    addRow(*list, *row);
  }
  if (m.hosts) {
    form->append(*styled(m.hosts->header, {"heading"}));
    if (m.hosts->emptyText) form->append(*wrapped(*m.hosts->emptyText, kWrap, {"dim-label"}));
    // With no rows the list is left out, so no empty frame is drawn; the header and footer still
    // show.
    if (!m.hosts->rows.empty()) {
      auto* list = boxedList(*form);
      for (const auto& r : m.hosts->rows) addRow(*list, *hostRow(r));
    }
    auto* footer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    if (m.hosts->syncedLine) footer->append(*wrapped(*m.hosts->syncedLine, kWrap, {"dim-label", "caption"}));
    footer->append(*wrapped(m.hosts->footer, kWrap, {"dim-label", "caption"}));
    form->append(*footer);
  }
  scroll_.set_child(*form);
  scroll_.get_vadjustment()->set_value(at);
}

}  // namespace orvane::gtk
