/*
 * Draws the AI accounts from a shared store and passes clicks back to it through the model's
 * static helpers. A store change reaches the observer, which queues one idle render; that empties
 * the accounts and error boxes and fills them again, while the widgets around them are built once
 * in the constructor. When a menu choice leaves ui_.confirmLogout set, a modal dialog asks, and
 * its response confirms or dismisses. The queued callbacks and the observer hold a bare this, so
 * the destructor has to cut them.
 */
#include "app/gtk/aiconfigsections.hpp"

#include <gtkmm/adjustment.h>
#include <gtkmm/scrolledwindow.h>

#include <giomm/menu.h>
#include <giomm/simpleactiongroup.h>
#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/spinner.h>
#include <gtkmm/window.h>

#include "app/core/aiconfig/login.hpp"
#include "app/gtk/accessible.hpp"
#include "app/gtk/formparts.hpp"
#include "app/gtk/providersheet.hpp"
#include "app/gtk/servertext.hpp"

namespace orvane::gtk {

namespace {

using form::styled;

// Each rule is scoped by orvane-aiconfig, the class the constructor puts on this box, so general
// names such as error-text don't restyle other panes.
const char* kCss = R"(
.orvane-aiconfig .section-header { font-weight: bold; }
.orvane-aiconfig .kind-claude { color: #3584e4; }
.orvane-aiconfig .kind-other { color: #2ec27e; }
.orvane-aiconfig .current-badge { color: #2ec27e; }
.orvane-aiconfig button.cleanup { color: #ff7800; }
.orvane-aiconfig .error-text, .orvane-aiconfig .error-icon { color: #ff7800; }
)";

// accountRow uses this name twice, to register the action and to build the menu's "account."
// target. Both must come from here, or the menu item finds no action. Names must also differ
// within a row, as a group holds one action per name.
const char* actionName(AccountMenuItem i) {
  switch (i) {
    case AccountMenuItem::setCurrent: return "setCurrent";
    case AccountMenuItem::signOut: return "signOut";
    case AccountMenuItem::remove: return "remove";
    case AccountMenuItem::cannotRemove: return "cannotRemove";
  }
  return "none";
}

}  // namespace

AIConfigSectionsView::AIConfigSectionsView(std::shared_ptr<AIConfigStore> cfg)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 6), cfg_(std::move(cfg)) {
  form::installCss(kCss);
  add_css_class("orvane-aiconfig");
  set_margin_start(24);
  set_margin_end(24);
  set_margin_bottom(24);

  append(*styled(AIConfigSectionsModel::accountsHeader(), {"section-header"}));
  append(accounts_);
  {
    auto actions = Gio::SimpleActionGroup::create();
    auto menu = Gio::Menu::create();
    for (const auto& e : AddAccountMenu::entries()) {
      // kind is copied into the handler because e is gone after the loop, while the action lives
      // on with the button.
      actions->add_action(e.kind, [this, kind = e.kind] { AddAccountMenu::choose(*cfg_, kind); });
      // The "add." prefix is the group name given to insert_action_group below: a kind of "claude"
      // would make the target "add.claude", which resolves to the action "claude" in that group.
      menu->append(e.text, "add." + e.kind);
    }
    auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* plus = Gtk::make_managed<Gtk::Image>();
    decorative(*plus);
    plus->set_from_icon_name("list-add-symbolic");
    inner->append(*plus);
    inner->append(*styled(AddAccountMenu::label()));
    addAccount_.set_child(*inner);
    addAccount_.set_has_frame(false);
    addAccount_.set_halign(Gtk::Align::START);
    addAccount_.set_menu_model(menu);
    addAccount_.insert_action_group("add", actions);
    setAccessibleName(addAccount_, AddAccountMenu::label());
    append(addAccount_);
  }
  // The accounts' errors under the controls that caused them, not below the platforms.
  error_.set_margin_top(4);
  append(error_);
  auto* footer = styled(AIConfigSectionsModel::accountsFooter(), {"dim-label", "caption"});
  footer->set_wrap(true);
  append(*footer);
  append(*Gtk::make_managed<AIProvidersSectionView>(cfg_, ui_));

  // The changed field is ignored: whatever changed, the whole view is drawn again. The returned
  // handle is what the destructor needs to unobserve.
  observer_ = cfg_->observe([this](AIConfigStore::Field) { scheduleRender(); });
  login_ = std::make_unique<LoginSheetPresenter>(cfg_, *this);
  // Read again every time the pane comes on screen.
  signal_map().connect([this] { reload(); });
  // Draws what the store holds already, since the observer only brings later changes.
  render();
}

// The store is shared and may outlive this view, so its callback has to go. The two idle handlers
// capture this without tracking it and would otherwise run on a destroyed view.
AIConfigSectionsView::~AIConfigSectionsView() {
  idle_.disconnect();
  closeIdle_.disconnect();
  cfg_->unobserve(observer_);
  if (dialog_) dialog_->hide();
}

void AIConfigSectionsView::setReveal(bool reveal) {
  if (reveal_ == reveal) return;
  reveal_ = reveal;
  // The flag is only read in accountRow, so the rows must be rebuilt for it to show.
  scheduleRender();
}

void AIConfigSectionsView::reload() { cfg_->reload(); }

void AIConfigSectionsView::scheduleRender() {
  // A pending idle already covers this change: three changes in a row cost one render. Deferring
  // also keeps a row's button alive through its own click handler, as render removes the rows.
  if (idle_.connected()) return;
  idle_ = Glib::signal_idle().connect([this] {
    render();
    return false;
  });
}

// Must run on the main loop, outside the rows' own signals, because it removes the widgets that
// emit them. Rows keep no state between renders; what must last belongs in the store, ui_ or a
// member.
void AIConfigSectionsView::render() {
  while (auto* c = accounts_.get_first_child()) accounts_.remove(*c);
  if (AIConfigSectionsModel::showsLoadingRow(*cfg_)) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* spin = Gtk::make_managed<Gtk::Spinner>();
    spin->start();
    row->append(*spin);
    row->append(*styled(AIConfigSectionsModel::loadingText(), {"dim-label"}));
    accounts_.append(*row);
  }
  for (const auto& a : cfg_->accounts()) accounts_.append(*accountRow(a));
  addAccount_.set_sensitive(AddAccountMenu::enabled(*cfg_));

  while (auto* c = error_.get_first_child()) error_.remove(*c);
  const auto err = AIConfigSectionsModel::errorText(*cfg_);
  // Read before set_visible below, which would make this false every time. Scrolling only on the
  // change from hidden to shown leaves the reader's position alone when a later render repeats the
  // error.
  const bool appeared = err.has_value() && !error_.get_visible();
  error_.set_visible(err.has_value());
  if (appeared) scrollToError();
  if (err) {
    auto* icon = Gtk::make_managed<Gtk::Image>();
    decorative(*icon);
    icon->set_from_icon_name("dialog-warning-symbolic");
    icon->add_css_class("error-icon");
    error_.append(*icon);
    auto* text = styled(*err, {"error-text"});
    text->set_wrap(true);
    error_.append(*text);
  }
}

// The error box is filled after this is called, so it can't be measured yet. A larger number means
// a lower priority in GLib, so redraw work that is ready goes first. The connection isn't kept;
// track_obj is what cancels the call if the view is destroyed before it runs.
void AIConfigSectionsView::scrollToError() {
  // Once laid out: the pane's scroller moves just enough to show the error.
  Glib::signal_idle().connect_once(
      sigc::track_obj(
          [this] {
            // The scroller is an ancestor, not part of this view, so it is looked up on each call;
            // without one nothing moves.
            Gtk::Widget* w = get_parent();
            while (w && !dynamic_cast<Gtk::ScrolledWindow*>(w)) w = w->get_parent();
            auto* scroller = dynamic_cast<Gtk::ScrolledWindow*>(w);
            // The error may have been cleared between queuing and running.
            if (!scroller || !error_.get_visible()) return;
            // Where the error is on the scroller's face, its visible part running 0…height.
            double x = 0, y = 0;
            if (!error_.translate_coordinates(*scroller, 0, 0, x, y)) return;
            auto adj = scroller->get_vadjustment();
            // With a scroller 600 high and a 40 high error at y 580, over is 20 and the view moves
            // down 32, leaving a 12 pixel margin. At y -30 it moves up 42. An error already in
            // full view moves nothing.
            const double over = y + error_.get_height() - scroller->get_height();
            if (over > 0) adj->set_value(adj->get_value() + over + 12);
            else if (y < 0) adj->set_value(adj->get_value() + y - 12);
          },
          *this),
      GDK_PRIORITY_REDRAW + 10);
}

// Returns a managed widget, so the caller must put it in a container, which then owns it. The
// handlers below copy the account, since a may refer to a list entry that is replaced while the
// row is still shown.
Gtk::Widget* AIConfigSectionsView::accountRow(const AIAccount& a) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  row->set_margin_top(2);
  row->set_margin_bottom(2);

  auto* icon = Gtk::make_managed<Gtk::Image>();
  decorative(*icon);
  const bool claude = a.kind == "claude";
  icon->set_from_icon_name(claude ? "starred-symbolic" : "utilities-terminal-symbolic");
  icon->add_css_class(claude ? "kind-claude" : "kind-other");
  icon->set_size_request(20, -1);
  row->append(*icon);

  auto* text = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  text->append(*serverLabel(a.label));
  text->append(*serverLabel(AIConfigSectionsModel::accountLine(a, reveal_), {"dim-label"}));
  text->set_hexpand(true);
  row->append(*text);

  const auto control = AIConfigSectionsModel::statusControl(a);
  switch (control.kind) {
    case AccountStatusControl::cleanUp:
    case AccountStatusControl::use: {
      auto* b = Gtk::make_managed<Gtk::Button>(control.text);
      b->set_has_frame(false);
      if (control.kind == AccountStatusControl::cleanUp) b->add_css_class("cleanup");
      setAccessibleName(*b, control.text);
      // One handler serves both controls: pressStatus is given only the store and the account, not
      // which button was drawn.
      b->signal_clicked().connect([this, a] { AIConfigSectionsModel::pressStatus(*cfg_, a); });
      row->append(*b);
      break;
    }
    case AccountStatusControl::currentBadge: {
      auto* badge = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
      badge->add_css_class("current-badge");
      auto* check = Gtk::make_managed<Gtk::Image>();
      decorative(*check);
      check->set_from_icon_name("emblem-ok-symbolic");
      badge->append(*check);
      badge->append(*styled(control.text));
      row->append(*badge);
      break;
    }
    case AccountStatusControl::none: break;
  }

  if (AIConfigSectionsModel::showsMenu(a)) {
    auto actions = Gio::SimpleActionGroup::create();
    auto menu = Gio::Menu::create();
    for (const auto& e : AIConfigSectionsModel::menuEntries(a)) {
      auto act = actions->add_action(actionName(e.item), [this, a, item = e.item] {
        AIConfigSectionsModel::choose(*cfg_, ui_, a, item);
        // Checked after choose, which gets ui_ to record an account that needs confirming; with
        // none held, no dialog opens.
        if (ui_.confirmLogout) askConfirmation();
      });
      act->set_enabled(e.enabled);
      menu->append(e.text, std::string("account.") + actionName(e.item));
    }
    auto* more = Gtk::make_managed<Gtk::MenuButton>();
    more->set_icon_name("view-more-symbolic");
    more->set_has_frame(false);
    more->set_menu_model(menu);
    // The group sits on this row's button, so "account.remove" reaches this row's account although
    // other rows use the same names.
    more->insert_action_group("account", actions);
    more->set_size_request(24, -1);
    setAccessibleName(*more, AIConfigSectionsModel::menuButtonName(a));
    row->append(*more);
  }
  return row;
}

void AIConfigSectionsView::askConfirmation() {
  if (!ui_.confirmLogout) return;
  // At most one dialog exists; an earlier one is dropped before dialog_ is assigned.
  closeConfirmation();
  const auto c = AIConfigSectionsModel::confirmation(*ui_.confirmLogout);
  // Null when the view isn't inside a window; the dialog then opens without a parent.
  auto* parent = dynamic_cast<Gtk::Window*>(get_root());
  // The false turns markup off, so a "&" or "<" in the title shows as typed; the last argument
  // makes the dialog modal.
  dialog_ = std::make_unique<Gtk::MessageDialog>(c.title, false, Gtk::MessageType::QUESTION, Gtk::ButtonsType::NONE, true);
  if (parent) dialog_->set_transient_for(*parent);
  dialog_->set_secondary_text(c.message);
  boundMessageLabels(GTK_WIDGET(dialog_->gobj()));  // the account's label is the server's
  auto* yes = dialog_->add_button(c.confirmText, Gtk::ResponseType::ACCEPT);
  yes->add_css_class("destructive-action");
  auto* no = dialog_->add_button(c.cancelText, Gtk::ResponseType::CANCEL);
  // The dialog labels its buttons by their text a second time; the name is the text once.
  for (auto [b, text] : {std::pair{yes, c.confirmText}, std::pair{no, c.cancelText}}) {
    gtk_accessible_reset_relation(GTK_ACCESSIBLE(b->gobj()), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
    setAccessibleName(*b, text);
  }
  // Enter therefore cancels, and the destructive button has to be chosen on purpose.
  dialog_->set_default_response(Gtk::ResponseType::CANCEL);
  // Escape and closing answer as a cancel: only the held account is forgotten.
  dialog_->signal_response().connect([this](int response) {
    if (response == Gtk::ResponseType::ACCEPT) AIConfigSectionsModel::confirm(*cfg_, ui_);
    else AIConfigSectionsModel::dismiss(ui_);
    // Not inside the dialog's own signal.
    closeIdle_ = Glib::signal_idle().connect([this] {
      // This destroys the dialog that emitted the response, hence the wait for idle. Keeping the
      // connection in closeIdle_ lets the destructor cancel it.
      closeConfirmation();
      return false;
    });
  });
  dialog_->present();
}

// Does nothing without a dialog, so askConfirmation can call it before opening one. It leaves ui_
// alone: the held account is settled by the response handler.
void AIConfigSectionsView::closeConfirmation() {
  if (!dialog_) return;
  dialog_->hide();
  dialog_.reset();
}

}  // namespace orvane::gtk
