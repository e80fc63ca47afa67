// Small building blocks the settings-like panes share: wrapped labels, buttons that act from
// an idle, framed groups and rows.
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

#include <functional>
#include <string>

#include "app/gtk/accessible.hpp"

namespace orvane::gtk::form {

inline Gtk::Label* label(const std::string& text, bool wrap = true) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->set_xalign(0);
  l->set_wrap(wrap);
  l->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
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

inline void spacer(Gtk::Box& r) {
  auto* s = Gtk::make_managed<Gtk::Box>();
  s->set_hexpand(true);
  r.append(*s);
}

// The colours of the marks and notes, installed once per process.
inline void installCss() {
  static bool done = false;
  if (done || !Gdk::Display::get_default()) return;
  done = true;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(".orvane-ok { color: #2ec27e; } .orvane-warn { color: #e66100; } "
                           ".orvane-error { color: #e01b24; }");
  Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), provider,
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The round status mark: a green check when nothing is missing, else an empty circle.
inline Gtk::Image* mark(bool ok) {
  installCss();
  auto* i = Gtk::make_managed<Gtk::Image>();
  i->set_from_icon_name(ok ? "emblem-ok-symbolic" : "radio-symbolic");
  i->set_pixel_size(24);
  if (ok) i->add_css_class("orvane-ok");
  else i->add_css_class("dim-label");
  return i;
}

}  // namespace orvane::gtk::form
