/* The bare reference for app_chat_bench: one GTK 4 window holding a WebKitGTK 6.0 web view
   that loads the URL given as its argument, nothing else. */
#include <gtk/gtk.h>
#include <webkit/webkit.h>

static const char* url;

static void activate(GtkApplication* app, gpointer data) {
  (void)data;
  GtkWidget* win = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(win), "Reference Web View");
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 820);
  GtkWidget* view = webkit_web_view_new();
  gtk_window_set_child(GTK_WINDOW(win), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_window_present(GTK_WINDOW(win));
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  url = argv[1];
  GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
  char* args[] = {argv[0], NULL};
  int rc = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  return rc;
}
