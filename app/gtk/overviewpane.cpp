/*
 * Shows the service's state as one scrolling column: a header with status and service buttons,
 * then notices, the last error, connection and window rows, and versions. An Overview value
 * computed from the supervisor and the updater decides what appears; rebuild() compares it with
 * the one on screen and builds a whole new widget tree when they differ. The pane observes only
 * the supervisor, so a change in the updater shows at the supervisor's next notification. Clicks
 * go out through actions_ or goTo_ and change nothing here directly.
 */
#include "app/gtk/overviewpane.hpp"

#include <gdkmm/display.h>
#include <gtkmm/button.h>
#include <gtkmm/frame.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <glibmm/main.h>
#include <gtkmm/spinner.h>

#include "app/core/l10n.hpp"
#include "app/core/overview.hpp"
#include "app/gtk/accessible.hpp"
#include "app/gtk/formparts.hpp"

namespace orvane::gtk {

namespace {

using form::button;
using form::group;
using form::label;
using form::row;
using form::spacer;

// The result goes straight into Pango markup in rebuild(), so each string must be a colour Pango
// can parse.
const char* toneColour(StatusSummary::Tone t) {
  switch (t) {
    case StatusSummary::Tone::ok: return "#34c759";
    case StatusSummary::Tone::busy: return "#ffcc00";
    case StatusSummary::Tone::warn: return "#ff9500";
    case StatusSummary::Tone::error: return "#ff3b30";
    case StatusSummary::Tone::idle: return "#8e8e93";
  }
  // Reached only by a value outside the enumerators; it gets the same grey as idle.
  return "#8e8e93";
}

// Only the value is selectable, so it can be copied without its label.
void valueRow(Gtk::Box& into, const Overview::Row& item) {
  auto* r = row(into);
  r->append(*label(item.label, false));
  spacer(*r, 12);
  auto* v = label(item.value, false);
  v->set_selectable(true);
  r->append(*v);
}

}  // namespace

OverviewPane::OverviewPane(DaemonSupervisor& sup, const Updater& updater, AppActions& actions,
                           std::function<void(MainSection)> goTo)
    : sup_(sup), updater_(updater), actions_(actions), goTo_(std::move(goTo)) {
  // With no horizontal scrolling, the content's minimum width becomes the pane's; extra height
  // scrolls.
  set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  set_vexpand(true);
  // Called directly so that the pane has content before the first notification.
  rebuild();
  // Rebuilt once per burst of changes, outside the handler that caused them (a button's
  // own click may change the phase).
  observer_ = sup_.observe([this] {
    // Returning false ends the idle source, which makes connected() false again. Three
    // notifications before the loop goes idle therefore give one rebuild, and a fourth after it
    // queues another.
    if (!pending_.connected()) pending_ = Glib::signal_idle().connect([this] {
      rebuild();
      return false;
    });
  });
}

OverviewPane::~OverviewPane() {
  // A queued rebuild and the observer both capture this, so both must be gone before the members
  // are destroyed.
  pending_.disconnect();
  sup_.unobserve(observer_);
}

void OverviewPane::rebuild() {
  const bool zh = L10n::isChinese();
  Overview o = Overview::of(sup_, updater_, zh);
  // Every poll publishes; rebuilding unchanged content would replace a button under the
  // pointer and lose the click being made on it.
  if (content_ != nullptr && shown_ == o) return;
  shown_ = o;
  // The old tree stays on screen while this one is filled; set_child() at the end swaps them.
  content_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
  content_->set_margin(20);

  // Header.
  auto* head = group(*content_);
  auto* top = row(*head);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  decorative(*icon);
  auto theme = Gtk::IconTheme::get_for_display(Gdk::Display::get_default());
  // Falls back to a generic icon when the theme lacks the app's own.
  icon->set_from_icon_name(theme && theme->has_icon("com.brindle.Orvane") ? "com.brindle.Orvane"
                                                                           : "application-x-executable");
  icon->set_pixel_size(60);
  icon->set_size_request(60, 60);
  icon->set_valign(Gtk::Align::CENTER);
  top->append(*icon);
  auto* col = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  col->set_valign(Gtk::Align::CENTER);
  col->set_hexpand(true);
  auto* titleRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto* dot = Gtk::make_managed<Gtk::Label>();
  dot->set_markup(std::string("<span foreground=\"") + toneColour(o.summary.tone) + "\">●</span>");
  dot->set_size_request(10, 10);
  // Its colour repeats the title beside it; a name would read out the style ("tone ok").
  decorative(*dot);
  titleRow->append(*dot);
  auto* title = label(o.summary.title, false);
  title->add_css_class("title-2");
  titleRow->append(*title);
  col->append(*titleRow);
  for (const auto& line : o.summary.lines) {
    auto* l = label(line);
    l->add_css_class("dim-label");
    col->append(*l);
  }
  top->append(*col);
  switch (o.buttons) {
    case Overview::Buttons::restartStop:
      top->append(*button(OverviewTexts::restart(zh), [this] { actions_.restart(); }));
      top->append(*button(OverviewTexts::stop(zh), [this] { actions_.stop(); }));
      break;
    case Overview::Buttons::spinner: {
      auto* sp = Gtk::make_managed<Gtk::Spinner>();
      // A GtkSpinner stands still until it is started.
      sp->start();
      top->append(*sp);
      break;
    }
    case Overview::Buttons::start:
      top->append(*button(OverviewTexts::startService(zh), [this] { actions_.startService(); }, true));
      break;
    case Overview::Buttons::none: break;
  }

  // The notices, then the last error.
  for (const auto& n : o.notices) {
    auto* box = group(*content_);
    // The action is copied because n belongs to the local Overview, which is gone by the time of a
    // click.
    auto act = [this, a = n.action] {
      switch (a) {
        case Overview::Action::takeOver: actions_.takeOver(); break;
        case Overview::Action::removeLaunchAgent: actions_.removeLaunchAgent(); break;
        case Overview::Action::restart: actions_.restart(); break;
        case Overview::Action::installUpdate: actions_.installUpdate(); break;
        case Overview::Action::checkForUpdates: actions_.checkForUpdatesNow(); break;
      }
    };
    // Taking over carries an extra note, so its parts are stacked; other notices fit one row and
    // their note is not shown.
    if (n.action == Overview::Action::takeOver) {
      box->append(*label(n.text));
      auto* note = label(n.note);
      note->add_css_class("dim-label");
      box->append(*note);
      auto* b = button(n.button, act, true);
      b->set_halign(Gtk::Align::START);
      box->append(*b);
    } else {
      auto* r = row(*box);
      auto* t = label(n.text);
      t->set_hexpand(true);
      r->append(*t);
      r->append(*button(n.button, act));
    }
  }
  if (o.lastError) {
    auto* box = group(*content_);
    auto* e = label(*o.lastError);
    e->add_css_class("error");  // the theme's red
    box->append(*e);
  }

  // An empty connection list also hides the windows group and the pairing row.
  if (!o.connection.empty()) {
    auto* conn = group(*content_, OverviewTexts::connection(zh));
    for (const auto& r : o.connection) valueRow(*conn, r);
    // The pairing button's handlers copy goTo_ instead of capturing this, since the idle call may
    // run after the pane is gone.
    if (o.noPhone) {
      auto* r = row(*conn);
      auto* t = label(OverviewTexts::noPhone(zh));
      t->add_css_class("dim-label");
      t->set_hexpand(true);
      r->append(*t);
      // After the click: switching the section takes this pane (and the button) down.
      r->append(*button(OverviewTexts::pairPhone(zh), [goTo = goTo_] {
        if (goTo) Glib::signal_idle().connect_once([goTo] { goTo(MainSection::pairing); });
      }));
    }
    auto* win = group(*content_, OverviewTexts::windows(zh));
    for (const auto& r : o.windows) valueRow(*win, r);
  }
  // Versions are shown in every state, even with no connection rows.
  auto* ver = group(*content_, OverviewTexts::version(zh));
  for (const auto& r : o.versions) valueRow(*ver, r);

  set_child(*content_);
}

}  // namespace orvane::gtk
