// The yardstick for an SSH window: a small titled window, then on every SIGUSR1 one more
// window holding nothing but a VTE terminal running the command line this program was given.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <vte/vte.h>

// Two globals carry the run's inputs: main fills both before the main loop starts, and
// open_terminal reads them each time it is called. activate shows the first window and then
// installs the SIGUSR1 source, so a signal sent before that point ends the process by its default
// action.
static char** command;
static GtkApplication* app;

static gboolean open_terminal(gpointer data) {
  (void)data;
  GtkWidget* term = vte_terminal_new();
  PangoFontDescription* font = pango_font_description_from_string("Monospace 13");
  vte_terminal_set_font(VTE_TERMINAL(term), font);
  pango_font_description_free(font);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Reference Terminal");
  gtk_window_set_default_size(GTK_WINDOW(window), 880, 540);
  gtk_window_set_child(GTK_WINDOW(window), term);
  gtk_window_present(GTK_WINDOW(window));
  char* env[] = {"TERM=xterm-256color", NULL};
  // The flag keeps this program's own variables out, so the child's environment is built from env,
  // not merged with the parent's.
  vte_terminal_spawn_async(VTE_TERMINAL(term), VTE_PTY_DEFAULT, NULL, command, env, VTE_SPAWN_NO_PARENT_ENVV, NULL,
                           NULL, NULL, -1, NULL, NULL, NULL);
  return G_SOURCE_CONTINUE;
}

static void activate(GtkApplication* a, gpointer data) {
  (void)data;
  GtkWidget* window = gtk_application_window_new(a);
  gtk_window_set_title(GTK_WINDOW(window), "Reference Window");
  gtk_window_set_default_size(GTK_WINDOW(window), 860, 600);
  gtk_window_set_child(GTK_WINDOW(window), gtk_label_new("Hello"));
  gtk_window_present(GTK_WINDOW(window));
  g_unix_signal_add(SIGUSR1, open_terminal, NULL);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  command = argv + 1;
  app = gtk_application_new("com.brindle.OrvaneReferenceTerminal", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
  // Passing a count of 1 shows GApplication just the program name, so it does not take the
  // command's words as its own options.
  int status = g_application_run(G_APPLICATION(app), 1, argv);
  g_object_unref(app);
  return status;
}
