/* A small window that accepts files dropped on it, as a file manager would
 * (target "text/uri-list"), for the window tests.
 *
 *   drop_target X Y
 *
 * The window (200 x 160, title "tarnel-drop-target") is placed at X, Y; once
 * it is shown, "READY" goes to standard output. The first time a drag passes
 * over it, "OVER" is printed; a drop prints "DROP" followed by the addresses
 * received, one per line, then "END". */
#include "drop_window.h"

static gboolean over_seen = FALSE;

static gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                          gpointer user) {
  (void)widget;
  (void)x;
  (void)y;
  (void)user;
  if (!over_seen) {
    over_seen = TRUE;
    printf("OVER\n");
    fflush(stdout);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

static void on_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
                        guint info, guint time, gpointer user) {
  (void)widget;
  (void)context;
  (void)x;
  (void)y;
  (void)info;
  (void)time;
  (void)user;
  gchar** uris = gtk_selection_data_get_uris(data);
  printf("DROP\n");
  for (gchar** u = uris; u && *u; u++) printf("%s\n", *u);
  printf("END\n");
  fflush(stdout);
  g_strfreev(uris);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 3) {
    fprintf(stderr, "usage: drop_target X Y\n");
    return 2;
  }
  GtkWidget* window;
  GtkWidget* box = drop_window("tarnel-drop-target", 200, 160, argv[1], argv[2], "déposer ici", &window);

  /* Motion is answered here (to report the first pass); the drop asks for
   * the data and finishes the drag. */
  GtkTargetEntry target = {(gchar*)"text/uri-list", 0, 0};
  gtk_drag_dest_set(box, GTK_DEST_DEFAULT_DROP, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-motion", G_CALLBACK(on_motion), NULL);
  g_signal_connect(box, "drag-data-received", G_CALLBACK(on_received), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
