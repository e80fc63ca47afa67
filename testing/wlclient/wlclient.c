// A full-screen GTK 4 window of four coloured quarters. Commands on standard input change it
// and use the clipboard; what it gets is written to standard output, one line each:
//   "ready" once drawn; "click BUTTON X Y"; "key NAME"; "drawn" after "color";
//   "copied" after "copy TEXT"; "paste TEXT" after "paste".
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

// Red, green and blue from 0 to 1, in the order top left, top right, bottom left, bottom right.
static double colors[4][3] = {{0.8, 0.2, 0.2}, {0.2, 0.8, 0.2}, {0.2, 0.2, 0.8}, {0.9, 0.9, 0.9}};
static GtkWidget* area;
static gboolean announced, changed;

static void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  // Output to a pipe is block buffered, so without the flush a waiting reader would not see the
  // line.
  fflush(stdout);
}

static void draw(GtkDrawingArea* a, cairo_t* cr, int w, int h, gpointer data) {
  (void)a, (void)data;
  for (int i = 0; i < 4; i++) {
    cairo_set_source_rgb(cr, colors[i][0], colors[i][1], colors[i][2]);
    // i % 2 picks the column and i / 2 the row: at 1280 by 720, quarter 3 starts at 640, 360. The
    // extra pixel covers the seam, and later quarters paint over the overlap.
    cairo_rectangle(cr, (i % 2) * w / 2.0, (i / 2) * h / 2.0, w / 2.0 + 1, h / 2.0 + 1);
    cairo_fill(cr);
  }
  if (!announced && w > 0) {
    announced = TRUE;
    say("ready %d %d", w, h);
  }
  // Said from the draw function, so the answer follows the painting and not just the command.
  // Several colour commands before one redraw share a single "drawn".
  if (changed) {
    changed = FALSE;
    say("drawn");
  }
}

static void pressed(GtkGestureClick* g, int n, double x, double y, gpointer data) {
  (void)n, (void)data;
  say("click %u %d %d", gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(g)), (int)x, (int)y);
}

static gboolean keyed(GtkEventControllerKey* k, guint keyval, guint code, GdkModifierType mods, gpointer data) {
  (void)k, (void)code, (void)mods, (void)data;
  const char* name = gdk_keyval_name(keyval);
  say("key %s", name ? name : "?");
  // TRUE marks the key as handled, so GTK does not act on it further.
  return TRUE;
}

static void pasted(GObject* src, GAsyncResult* res, gpointer data) {
  (void)data;
  char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(src), res, NULL);
  // A failed read or a clipboard without text still gets an answer, with nothing after "paste ".
  say("paste %s", text ? text : "");
  g_free(text);
}

static gboolean command(GIOChannel* ch, GIOCondition cond, gpointer data) {
  (void)cond, (void)data;
  char* line = NULL;
  gsize len = 0;
  // End of input or a read error quits the application, so the client ends when its parent closes
  // the pipe. FALSE removes the watch.
  if (g_io_channel_read_line(ch, &line, &len, NULL, NULL) != G_IO_STATUS_NORMAL) {
    g_application_quit(g_application_get_default());
    return FALSE;
  }
  // Cuts the newline, without which "paste" would not compare equal, and also any other trailing
  // whitespace.
  g_strchomp(line);
  GdkClipboard* clip = gdk_display_get_clipboard(gdk_display_get_default());
  unsigned c[4];
  if (sscanf(line, "color %x %x %x %x", &c[0], &c[1], &c[2], &c[3]) == 4) {
    // Each value is read as 0xRRGGBB: cc3333 gives 204, 51 and 51, which become 0.8, 0.2 and 0.2.
    for (int i = 0; i < 4; i++)
      for (int k = 0; k < 3; k++) colors[i][k] = ((c[i] >> (16 - 8 * k)) & 0xff) / 255.0;
    changed = TRUE;
    gtk_widget_queue_draw(area);
  } else if (strncmp(line, "copy ", 5) == 0) {
    gdk_clipboard_set_text(clip, line + 5);
    say("copied");
  } else if (strcmp(line, "paste") == 0) {
    // The text arrives later through pasted(), so the main loop stays free to serve the clipboard
    // meanwhile.
    gdk_clipboard_read_text_async(clip, NULL, pasted, NULL);
  }
  g_free(line);
  return TRUE;
}

static void activate(GtkApplication* app, gpointer data) {
  (void)data;
  GtkWidget* win = gtk_application_window_new(app);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  area = gtk_drawing_area_new();
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area), draw, NULL, NULL);
  gtk_widget_set_focusable(area, TRUE);
  GtkGesture* click = gtk_gesture_click_new();
  // Button 0 means any button; the gesture would otherwise report the primary one alone.
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), 0);
  g_signal_connect(click, "pressed", G_CALLBACK(pressed), NULL);
  gtk_widget_add_controller(area, GTK_EVENT_CONTROLLER(click));
  GtkEventController* keys = gtk_event_controller_key_new();
  g_signal_connect(keys, "key-pressed", G_CALLBACK(keyed), NULL);
  // Keys are caught on the window, clicks on the drawing area, so click positions are relative to
  // the area.
  gtk_widget_add_controller(win, keys);
  gtk_window_set_child(GTK_WINDOW(win), area);
  gtk_window_fullscreen(GTK_WINDOW(win));
  gtk_window_present(GTK_WINDOW(win));
  GIOChannel* in = g_io_channel_unix_new(0);
  // Commands run on the main loop, like drawing, so the shared colours and flags need no lock.
  // G_IO_HUP also wakes command() when the other end closes.
  g_io_add_watch(in, G_IO_IN | G_IO_HUP, command, NULL);
}

int main(int argc, char** argv) {
  // Without uniqueness each start opens its own window instead of passing the activation to an
  // instance already running.
  GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
  int rc = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return rc;
}
