// One-line labels for texts of the server (account labels and e-mails, platform titles and
// lines, preset names, model ids): ellipsized at the end and never wider than a bound, with the
// whole text as tooltip and accessible description, so no such text widens a window (or, long
// enough, makes it larger than the display allows).
#pragma once

#include <gtk/gtk.h>
#include <gtkmm/label.h>

#include <initializer_list>
#include <string>

#include "app/core/insights/pagepanels.hpp"
#include "app/gtk/formparts.hpp"

namespace orvane::gtk {

inline constexpr int kServerTextChars = 48;

// Makes `label` show `text` so; for labels that are members or made elsewhere.
inline void fitServerText(Gtk::Label& label, const std::string& text, int maxChars = kServerTextChars) {
  // What a screen can hold of it; the tooltip wraps, so its lines are bounded too.
  const std::string whole = ChatPanels::shown(text, 2000, 20);
  label.set_text(ChatPanels::shown(text, 1000, 1));
  label.set_single_line_mode(true);
  label.set_ellipsize(Pango::EllipsizeMode::END);
  label.set_max_width_chars(maxChars);
  label.set_tooltip_text(whole);
  gtk_accessible_update_property(GTK_ACCESSIBLE(label.gobj()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, whole.c_str(), -1);
}

inline Gtk::Label* serverLabel(const std::string& text, std::initializer_list<const char*> classes = {},
                               int maxChars = kServerTextChars) {
  auto* l = form::styled(text, classes);
  fitServerText(*l, text, maxChars);
  return l;
}

// A message dialog's texts (holding a page's or the server's text) break inside long words
// too and wrap at a dialog's width, so the dialog stays on screen.
inline void boundMessageLabels(GtkWidget* messageDialog) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(messageDialog));
  G_GNUC_END_IGNORE_DEPRECATIONS
  for (GtkWidget* c = gtk_widget_get_first_child(area); c; c = gtk_widget_get_next_sibling(c)) {
    if (!GTK_IS_LABEL(c)) continue;
    gtk_label_set_wrap(GTK_LABEL(c), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(c), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(c), 60);
  }
}

}  // namespace orvane::gtk
