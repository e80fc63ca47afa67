/*
 * Shows a small undecorated popup at a click point and fills it from a list of menu elements
 * computed out of the supervisor, login item, updater and actions. Opening stores the click point,
 * refreshes the sources, builds the widgets and then presents the window. While it is visible,
 * notices from the observed sources queue one rebuild on the idle loop, which compares a text
 * signature of the content before it replaces widgets. Escape, loss of focus or a closing button
 * hides the panel; the object and its observers live on for the next opening.
 */
#include "app/gtk/menupanel.hpp"

#include "app/core/l10n.hpp"

#include <gdk/x11/gdkx.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/separator.h>
#include <glibmm/main.h>
#include <glibmm/markup.h>

#include <X11/Xlib.h>

#include "app/core/menupanel.hpp"
#include "app/gtk/accessible.hpp"
#include "app/gtk/formparts.hpp"

namespace orvane::gtk {

namespace {

// The caller passes uninitialised doubles, so a new tone needs a case here that sets all three.
// Components run from 0 to 1, as cairo expects.
void rgbOf(StatusSummary::Tone t, double& r, double& g, double& b) {
  switch (t) {
    case StatusSummary::Tone::ok: r = 0.20, g = 0.70, b = 0.30; return;
    case StatusSummary::Tone::busy: r = 0.95, g = 0.80, b = 0.10; return;
    case StatusSummary::Tone::warn: r = 1.00, g = 0.55, b = 0.00; return;
    case StatusSummary::Tone::error: r = 0.90, g = 0.15, b = 0.15; return;
    case StatusSummary::Tone::idle: r = 0.55, g = 0.55, b = 0.55; return;
  }
}

// Returns a managed label that its container owns once appended. `cls` may be null, which leaves
// the plain caption style.
Gtk::Label* caption(const std::string& text, const char* cls) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->set_xalign(0);
  l->set_wrap(true);
  // Natural width small: the panel's 310 px decide where the text wraps.
  l->set_max_width_chars(1);
  l->add_css_class("caption");
  if (cls) l->add_css_class(cls);
  return l;
}

Gtk::Widget* header(const StatusSummary& s) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
  row->set_margin_start(10);
  row->set_margin_end(10);
  row->set_margin_top(6);
  auto* dot = Gtk::make_managed<Gtk::DrawingArea>();
  dot->set_content_width(10);
  dot->set_content_height(10);
  dot->set_valign(Gtk::Align::START);
  dot->set_margin_top(4);
  // Copied out because the draw function runs on later frames, when the summary that `s` refers to
  // is gone with the rebuild's local content.
  const auto tone = s.tone;
  dot->set_draw_func([tone](const Cairo::RefPtr<Cairo::Context>& cr, int w, int h) {
    double r, g, b;
    rgbOf(tone, r, g, b);
    cr->set_source_rgb(r, g, b);
    cr->arc(w / 2.0, h / 2.0, std::min(w, h) / 2.0, 0, 2 * M_PI);
    cr->fill();
  });
  row->append(*dot);
  auto* text = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
  auto* title = Gtk::make_managed<Gtk::Label>(s.title);
  title->set_xalign(0);
  title->add_css_class("heading");
  text->append(*title);
  for (const auto& line : s.lines) text->append(*caption(line, "dim-label"));
  row->append(*text);
  return row;
}

Gtk::Widget* divider() {
  auto* sep = Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL);
  sep->set_margin_top(5);
  sep->set_margin_bottom(5);
  return sep;
}

}  // namespace

const char* MenuPanel::title() { return L10n::pick("Orvane 菜单", "Orvane Menu"); }

// The sources are held by reference and must outlive the panel, since the destructor still calls
// three of them to unobserve.
MenuPanel::MenuPanel(DaemonSupervisor& sup, LoginItem& login, Permissions& perms, Updater& updater,
                     AppActions& actions, bool chinese)
    : sup_(sup), login_(login), perms_(perms), updater_(updater), actions_(actions), zh_(chinese) {
  set_title(title());
  set_decorated(false);
  set_resizable(false);
  // The width is fixed and -1 leaves the height to the content, so the panel is as tall as its
  // rows need.
  set_default_size(kWidth, -1);
  set_size_request(kWidth, -1);
  box_.set_margin(8);
  set_child(box_);
  form::installCss(
      ".orvane-row { padding: 5px 10px; border-radius: 5px; }"
      ".orvane-row:hover:not(:disabled) { background: @accent_bg_color; color: white; }"
      ".orvane-row:disabled { opacity: 0.4; }"
      ".orvane-card { padding: 8px; border-radius: 6px; background: alpha(currentColor, 0.06); }"
      ".orvane-red { color: #d22; } .orvane-orange { color: #e80; }");
  auto keys = Gtk::EventControllerKey::create();
  // Connected to run before the default handling; returning true stops the key there, while other
  // keys pass on to the focused widget.
  keys->signal_key_pressed().connect(
      [this](guint key, guint, Gdk::ModifierType) {
        if (key != GDK_KEY_Escape) return false;
        dismiss();
        return true;
      },
      false);
  add_controller(keys);
  // Losing focus, as on a click elsewhere, closes the panel. Hiding also ends the active state, so
  // the visibility check keeps this from answering its own hide.
  property_is_active().signal_changed().connect([this] {
    if (!is_active() && get_visible()) dismiss();
  });
  // Several notices before the loop goes idle cost one rebuild. The flag is cleared before
  // rebuilding, so a notice that arrives during the rebuild queues another. A hidden panel skips
  // the work, because openAt() rebuilds anyway.
  auto queue = [this] {
    if (rebuildQueued_) return;
    rebuildQueued_ = true;
    Glib::signal_idle().connect_once([this] {
      rebuildQueued_ = false;
      if (get_visible()) rebuild();
    });
  };
  supObs_ = sup_.observe(queue);
  loginObs_ = login_.observe(queue);
  updObs_ = updater_.observe(queue);
  // The surface exists from realize on, but the panel may have no size yet. Placing again on map,
  // and once more after present(), lets the real width and height replace the fallbacks.
  signal_realize().connect([this] { place(); });
  signal_map().connect([this] { place(); });
}

MenuPanel::~MenuPanel() {
  sup_.unobserve(supObs_);
  login_.unobserve(loginObs_);
  updater_.unobserve(updObs_);
}

// The click point must be stored before present(), because the realize and map handlers read it
// through place(). Rebuilding first means the panel does not appear with the content of its last
// opening.
void MenuPanel::openAt(int x, int y) {
  x_ = x;
  y_ = y;
  sup_.refresh();
  perms_.refresh();
  login_.refresh();
  rebuild();
  present();
  place();
}

void MenuPanel::dismiss() {
  if (get_visible()) hide();
}

// X11 only: GTK places no window itself. The panel hangs below the click point and stays on
// the screen.
void MenuPanel::place() {
  auto surface = get_surface();
  if (!surface) return;
  GdkSurface* s = surface->gobj();
  if (!GDK_IS_X11_SURFACE(s)) return;
  Display* dpy = GDK_SURFACE_XDISPLAY(s);
  const ::Window xid = gdk_x11_surface_get_xid(s);
  const int screenW = DisplayWidth(dpy, DefaultScreen(dpy));
  const int screenH = DisplayHeight(dpy, DefaultScreen(dpy));
  int w = get_width() > 0 ? get_width() : kWidth;
  int h = get_height() > 0 ? get_height() : 400;
  // Centred on the click, then kept inside the screen. With a width of 310 on a 1920 screen, a
  // click at 1900 gives 1745, cut to 1610. The outer max wins if the panel is wider than the
  // screen.
  int x = std::max(0, std::min(x_ - w / 2, screenW - w));
  int y = y_;
  // With no room below, the panel goes above the click: at y 1060 on a 1080 screen, a height of
  // 400 would reach 1460, so the top moves to 660.
  if (y + h > screenH) y = std::max(0, y_ - h);
  XMoveWindow(dpy, xid, x, y);
  XFlush(dpy);
}

void MenuPanel::rebuild() {
  auto content = MenuContent::make(sup_, login_, updater_, actions_, [this](bool on) { login_.set(on); }, zh_);
  // Every status poll publishes; the widgets are replaced only when what they show changed,
  // so a row under the pointer (or being clicked) stays put.
  std::string shown;
  for (const auto& e : content.elements) {
    shown += std::to_string(e.kind) + "|" + e.summary.title + "|" + e.notice.text + "|" + e.button.title + "|" +
             (e.button.enabled ? "1" : "0") + (e.on ? "1" : "0") + "|" + e.text + "|" +
             std::to_string(static_cast<int>(e.summary.tone));
    for (const auto& l : e.summary.lines) shown += "|" + l;
    shown += "\n";
  }
  // The child check forces the first build, when the stored signature is still empty.
  if (shown == shown_ && box_.get_first_child()) return;
  shown_ = shown;
  while (auto* c = box_.get_first_child()) box_.remove(*c);
  for (auto& e : content.elements) {
    switch (e.kind) {
      case MenuElement::header:
        box_.append(*header(e.summary));
        break;
      case MenuElement::noticeCard: {
        // A notice without a button has nothing to press, so it becomes a plain red line instead
        // of a card.
        if (e.notice.button.empty()) {
          auto* l = caption(e.notice.text, "orvane-red");
          l->set_margin_start(10);
          l->set_margin_end(10);
          l->set_margin_top(4);
          box_.append(*l);
          break;
        }
        auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
        card->add_css_class("orvane-card");
        card->set_margin_start(6);
        card->set_margin_end(6);
        card->set_margin_top(8);
        card->append(*caption(e.notice.text, "dim-label"));
        auto* b = Gtk::make_managed<Gtk::Button>(e.notice.button);
        b->set_halign(Gtk::Align::START);
        b->add_css_class("small");
        setAccessibleName(*b, e.notice.button);
        // Copied into the closure, since the element list ends with this function and the click
        // comes later.
        auto action = e.notice.action;
        b->signal_clicked().connect([this, action] {
          dismiss();
          if (action) action();
        });
        card->append(*b);
        box_.append(*card);
        break;
      }
      case MenuElement::divider:
        box_.append(*divider());
        break;
      case MenuElement::row: {
        auto* b = Gtk::make_managed<Gtk::Button>();
        b->set_has_frame(false);
        b->add_css_class("orvane-row");
        auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        auto* icon = Gtk::make_managed<Gtk::Image>();
        decorative(*icon);
        icon->set_from_icon_name(e.button.icon);
        icon->set_size_request(16, -1);
        inner->append(*icon);
        auto* l = Gtk::make_managed<Gtk::Label>(e.button.title);
        l->set_xalign(0);
        l->set_hexpand(true);
        inner->append(*l);
        b->set_child(*inner);
        setAccessibleName(*b, e.button.title);
        b->set_sensitive(e.button.enabled);
        auto action = e.button.action;
        const bool closes = e.button.closesPanel;
        // The panel hides before the action runs. A row that does not close it stays open, and a
        // resulting change reaches it through the observers.
        b->signal_clicked().connect([this, action, closes] {
          if (closes) dismiss();
          if (action) action();
        });
        box_.append(*b);
        break;
      }
      case MenuElement::toggle: {
        auto* t = Gtk::make_managed<Gtk::CheckButton>(e.button.title);
        // Set before the handler is connected, so showing the current state does not count as the
        // user's choice.
        t->set_active(e.on);
        t->set_margin_start(10);
        t->set_margin_end(10);
        t->set_margin_top(4);
        t->set_margin_bottom(4);
        setAccessibleName(*t, e.button.title);
        t->signal_toggled().connect([this, t] {
          // Read now and passed by value, because the button may no longer exist when the idle
          // call runs.
          const bool on = t->get_active();
          // After the signal: the rebuild replaces this very button.
          Glib::signal_idle().connect_once([this, on] { login_.set(on); });
        });
        box_.append(*t);
        break;
      }
      case MenuElement::errorText:
      case MenuElement::approvalText: {
        auto* l = caption(e.text, e.kind == MenuElement::errorText ? "orvane-red" : "orvane-orange");
        l->set_margin_start(10);
        l->set_margin_end(10);
        box_.append(*l);
        break;
      }
      case MenuElement::versionLine: {
        auto* l = Gtk::make_managed<Gtk::Label>();
        // Lines break only between the " · " parts, never inside a version or a folder name.
        std::string markup;
        // For "1.2 · x" the first part ends at 3 and the next starts at 7, as the separator is
        // four bytes in UTF-8. After the last part `at` passes the size and the loop ends. Empty
        // text still makes one empty span.
        for (size_t at = 0; at <= e.text.size();) {
          size_t end = e.text.find(" · ", at);
          if (end == std::string::npos) end = e.text.size();
          if (!markup.empty()) markup += " · ";
          // Escaped because set_markup() parses the string, and a bare & or < in a part would
          // break it.
          markup += "<span allow_breaks=\"false\">" + Glib::Markup::escape_text(e.text.substr(at, end - at)).raw() +
                    "</span>";
          at = end + std::string_view(" · ").size();
        }
        l->set_markup(markup);
        l->set_xalign(0);
        l->set_selectable(true);
        l->set_wrap(true);
        l->set_wrap_mode(Pango::WrapMode::WORD);
        l->set_max_width_chars(1);
        l->add_css_class("caption");
        l->add_css_class("dim-label");
        l->set_opacity(0.7);
        l->set_margin_start(10);
        l->set_margin_end(10);
        l->set_margin_top(4);
        box_.append(*l);
        break;
      }
    }
  }
}

}  // namespace orvane::gtk
