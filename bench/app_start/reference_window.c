// The yardstick for orvane's start: the smallest GTK 4 program that opens a titled window
// with a line of text, as a person would write it.
#include <gtk/gtk.h>

static void activate(GtkApplication* app, gpointer data) {
  (void)data;
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Reference Window");
  gtk_window_set_default_size(GTK_WINDOW(window), 860, 600);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GtkWidget* list = gtk_list_box_new();
  gtk_list_box_append(GTK_LIST_BOX(list), gtk_label_new("One"));
  gtk_list_box_append(GTK_LIST_BOX(list), gtk_label_new("Two"));
  gtk_box_append(GTK_BOX(box), list);
  gtk_box_append(GTK_BOX(box), gtk_label_new("Hello"));
  gtk_window_set_child(GTK_WINDOW(window), box);
  gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char** argv) {
  GtkApplication* app = gtk_application_new("com.brindle.OrvaneReference", G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
