// Controls a person clicks carry their visible text as their accessible name, so the
// accessibility tree (and the GUI tests reading it) finds them by what is shown.
#pragma once

#include <gtk/gtk.h>
#include <gtkmm/widget.h>

#include <string>

namespace orvane::gtk {

inline void setAccessibleName(Gtk::Widget& w, const std::string& name) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(w.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
  // A drop-down is operated through the button inside it, which would be read by its class.
  if (GTK_IS_DROP_DOWN(w.gobj())) {
    for (GtkWidget* c = gtk_widget_get_first_child(w.gobj()); c; c = gtk_widget_get_next_sibling(c)) {
      if (GTK_IS_TOGGLE_BUTTON(c))
        gtk_accessible_update_property(GTK_ACCESSIBLE(c), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
    }
  }
}

// A dialog's button, read once: GTK names it by its label and again by the label inside it.
inline void nameDialogButton(GtkWidget* b, const std::string& name) {
  gtk_accessible_reset_relation(GTK_ACCESSIBLE(b), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
  gtk_accessible_update_property(GTK_ACCESSIBLE(b), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
}

// A picture that only decorates what stands beside it: left out of the accessibility tree, where
// it would be read by its toolkit class.
inline void decorative(Gtk::Widget& w) {
  gtk_accessible_update_state(GTK_ACCESSIBLE(w.gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
}

}  // namespace orvane::gtk
