// The keys that close a window, the same in every window of the app: Ctrl+W closes the
// focused window, Escape a sheet too. The close goes through "window.close", so a window's own
// close request (a sheet's cancel, a frame saved) runs as for its close button.
#pragma once

#include <gtk/gtk.h>
#include <gtkmm/window.h>

namespace orvane::gtk {

enum class CloseKeys {
  window,    // Ctrl+W, before the focused view (a web page) can take it
  sheet,     // Ctrl+W and Escape, after the focused control (an open list closes first)
  terminal,  // Ctrl+Shift+W, as a terminal leaves Ctrl+W to the program in it
};

inline void closeOnKeys(Gtk::Window& w, CloseKeys keys) {
  GtkEventController* c = gtk_shortcut_controller_new();
  gtk_event_controller_set_propagation_phase(c, keys == CloseKeys::sheet ? GTK_PHASE_BUBBLE : GTK_PHASE_CAPTURE);
  auto add = [c](const char* trigger) {
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(c),
                                         gtk_shortcut_new(gtk_shortcut_trigger_parse_string(trigger),
                                                          gtk_named_action_new("window.close")));
  };
  if (keys == CloseKeys::terminal) {
    add("<Control><Shift>w");
  } else {
    add("<Control>w");
    if (keys == CloseKeys::sheet) add("Escape");
  }
  gtk_widget_add_controller(GTK_WIDGET(w.gobj()), c);
}

}  // namespace orvane::gtk
