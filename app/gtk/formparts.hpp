// Small building blocks the panes and sheets share: labels, buttons that act from an idle,
// framed groups and rows, and each one's own stylesheet installed once.
#pragma once

#include <gdkmm/display.h>
#include <glibmm/main.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/frame.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/switch.h>

#include <functional>
#include <initializer_list>
#include <set>
#include <string>

#include "app/gtk/accessible.hpp"

namespace orvane::gtk::form {

// A switch set from the model only when it differs: GtkSwitch's set_active ends a toggle
// animation in progress even for the value it already has, which loses the user's click.
inline void setActive(Gtk::Switch& sw, bool on) {
  if (sw.get_active() == on) return;
  sw.set_active(on);
  gtk_accessible_update_state(GTK_ACCESSIBLE(sw.gobj()), GTK_ACCESSIBLE_STATE_CHECKED, on, -1);
}

inline Gtk::Label* label(const std::string& text, bool wrap = true) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->set_xalign(0);
  l->set_wrap(wrap);
  l->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  return l;
}

// A left-aligned label in one line, with the given style classes.
inline Gtk::Label* styled(const std::string& text, std::initializer_list<const char*> classes = {}) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->set_xalign(0);
  for (const char* c : classes) l->add_css_class(c);
  return l;
}

// How a wrapped label breaks: at most `maxChars` wide, by words (or inside a word too long).
struct Wrap {
  int maxChars;
  Pango::WrapMode mode = Pango::WrapMode::WORD;
};

inline Gtk::Label* wrapped(const std::string& text, Wrap wrap, std::initializer_list<const char*> classes = {}) {
  auto* l = styled(text, classes);
  l->set_wrap(true);
  l->set_wrap_mode(wrap.mode);
  l->set_max_width_chars(wrap.maxChars);
  return l;
}

inline Gtk::Label* caption(const std::string& text) {
  auto* l = label(text);
  l->add_css_class("caption");
  l->add_css_class("dim-label");
  return l;
}

inline Gtk::Button* button(const std::string& text, std::function<void()> fn, bool prominent = false) {
  auto* b = Gtk::make_managed<Gtk::Button>(text);
  if (prominent) b->add_css_class("suggested-action");
  setAccessibleName(*b, text);
  // From an idle: an action may wait on a modal alert, which must not run inside the click's
  // own handler (an accessibility request that pressed it would be left waiting).
  b->signal_clicked().connect(
      [b, fn = std::move(fn)] { Glib::signal_idle().connect_once(sigc::track_obj([fn] { fn(); }, *b)); });
  return b;
}

// A framed column under an optional heading.
inline Gtk::Box* group(Gtk::Box& into, const std::string& heading = "") {
  if (!heading.empty()) {
    auto* h = label(heading, false);
    h->add_css_class("heading");
    h->set_margin_top(6);
    into.append(*h);
  }
  auto* frame = Gtk::make_managed<Gtk::Frame>();
  auto* col = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  col->set_margin(12);
  frame->set_child(*col);
  into.append(*frame);
  return col;
}

inline Gtk::Box* row(Gtk::Box& into, int spacing = 12) {
  auto* r = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, spacing);
  into.append(*r);
  return r;
}

// A framed list of rows that are not selected or activated.
inline Gtk::ListBox* boxedList(Gtk::Box& into) {
  auto* list = Gtk::make_managed<Gtk::ListBox>();
  list->set_selection_mode(Gtk::SelectionMode::NONE);
  list->add_css_class("boxed-list");
  list->add_css_class("frame");
  into.append(*list);
  return list;
}

inline Gtk::ListBoxRow* addRow(Gtk::ListBox& list, Gtk::Widget& content) {
  auto* row = Gtk::make_managed<Gtk::ListBoxRow>();
  row->set_activatable(false);
  content.set_margin(8);
  row->set_child(content);
  list.append(*row);
  return row;
}

// Takes the row's free width; `minWidth` keeps a gap when there is none.
inline void spacer(Gtk::Box& r, int minWidth = 0) {
  auto* s = Gtk::make_managed<Gtk::Box>();
  s->set_hexpand(true);
  if (minWidth > 0) s->set_size_request(minWidth, -1);
  r.append(*s);
}

// Adds a stylesheet to the display, once per text for the process (each pane or window brings
// its own and installs it whenever one is built).
inline void installCss(const std::string& css) {
  static std::set<std::string> done;
  auto display = Gdk::Display::get_default();
  if (!display || done.contains(css)) return;
  done.insert(css);
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(css);
  Gtk::StyleContext::add_provider_for_display(display, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The colours of the marks and notes.
inline void installCss() {
  installCss(".orvane-ok { color: #2ec27e; } .orvane-warn { color: #e66100; } .orvane-error { color: #e01b24; }");
}

// The round status mark: a green check when nothing is missing, else an empty circle.
inline Gtk::Image* mark(bool ok) {
  installCss();
  auto* i = Gtk::make_managed<Gtk::Image>();
  decorative(*i);
  i->set_from_icon_name(ok ? "emblem-ok-symbolic" : "radio-symbolic");
  i->set_pixel_size(24);
  if (ok) i->add_css_class("orvane-ok");
  else i->add_css_class("dim-label");
  return i;
}

}  // namespace orvane::gtk::form
