/* A small window that offers files for dragging, as a file manager would
 * (target "text/uri-list"), for the window tests.
 *
 *   drop_source X Y PATH...
 *
 * The window (120 x 80, title "tarnel-drop-source") is placed at X, Y; once it
 * is shown, "READY" goes to standard output. A drag started with the primary
 * button anywhere on it carries the paths as file addresses. */
#include "drop_window.h"

static gchar** uris;

static void on_data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data, guint info,
                        guint time, gpointer user) {
  (void)widget;
  (void)context;
  (void)info;
  (void)time;
  (void)user;
  gtk_selection_data_set_uris(data, uris);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    fprintf(stderr, "usage: drop_source X Y PATH...\n");
    return 2;
  }
  uris = g_new0(gchar*, argc - 2);
  for (int i = 3; i < argc; i++) uris[i - 3] = g_filename_to_uri(argv[i], NULL, NULL);

  GtkWidget* window;
  GtkWidget* box = drop_window("tarnel-drop-source", 120, 80, argv[1], argv[2], "fichiers", &window);

  GtkTargetEntry target = {(gchar*)"text/uri-list", 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  g_strfreev(uris);
  return 0;
}
