// Controls a person clicks carry their visible text as their accessible name, so the
// accessibility tree (and the GUI tests reading it) finds them by what is shown.
#pragma once

#include <gtk/gtk.h>
#include <gtkmm/widget.h>

#include <string>

namespace orvane::gtk {

inline void setAccessibleName(Gtk::Widget& w, const std::string& name) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(w.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
}

}  // namespace orvane::gtk
