// The app's alerts: a modal message dialog whose answer the caller waits for.
#include <gtk/gtk.h>

#include "app/gtk/accessible.hpp"
#include "app/gtk/shell.hpp"
#include "base/log.hpp"

namespace orvane::gtk {

namespace base = zvt::base;

bool Shell::ask(const Alert& a) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWindow* parent = app_->get_active_window() ? app_->get_active_window()->gobj() : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                             a.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", a.text.c_str());
  // Cancel at the start, the action at the end, as GNOME places them; each read once. A
  // notice has its one button only.
  if (!a.cancel.empty())
    gtk::nameDialogButton(gtk_dialog_add_button(GTK_DIALOG(dialog), a.cancel.c_str(), GTK_RESPONSE_CANCEL), a.cancel);
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), a.ok.c_str(), GTK_RESPONSE_ACCEPT);
  gtk::nameDialogButton(ok, a.ok);
  gtk_widget_add_css_class(ok, a.destructive ? "destructive-action" : "suggested-action");
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_focus(GTK_WINDOW(dialog), ok);
  gtk_window_set_title(GTK_WINDOW(dialog), a.title.c_str());
  struct Wait {
    GMainLoop* loop;
    int response = GTK_RESPONSE_CANCEL;
  } wait{g_main_loop_new(nullptr, FALSE)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer w) {
                     auto* wt = static_cast<Wait*>(w);
                     wt->response = response;
                     g_main_loop_quit(wt->loop);
                   }),
                   &wait);
  gtk_window_present(GTK_WINDOW(dialog));
  // Modal: the caller waits for the answer; the loop keeps running (polls, the quit reply).
  g_main_loop_run(wait.loop);
  g_main_loop_unref(wait.loop);
  gtk_window_destroy(GTK_WINDOW(dialog));
  G_GNUC_END_IGNORE_DEPRECATIONS
  base::logf("alert \"{}\": {}", a.title, wait.response == GTK_RESPONSE_ACCEPT ? a.ok : a.cancel);
  return wait.response == GTK_RESPONSE_ACCEPT;
}
}  // namespace orvane::gtk
