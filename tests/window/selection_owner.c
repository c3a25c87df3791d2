/* Holds two different texts in the X selections, as another application
 * would, for the window tests.
 *
 *   selection_owner PRIMARY-TEXT CLIPBOARD-TEXT
 *
 * Once both are owned, "READY" goes to standard output; the program ends
 * when its standard input closes (the selections go with it). */
#include <gtk/gtk.h>
#include <stdio.h>

static gboolean on_input(GIOChannel* source, GIOCondition condition, gpointer user) {
  (void)source;
  (void)condition;
  (void)user;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 3) {
    fprintf(stderr, "usage: selection_owner PRIMARY-TEXT CLIPBOARD-TEXT\n");
    return 2;
  }
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), argv[1], -1);
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), argv[2], -1);
  /* The X server has taken both ownerships before anyone is told. */
  gdk_display_sync(gdk_display_get_default());
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_input, NULL);
  printf("READY\n");
  fflush(stdout);
  gtk_main();
  g_io_channel_unref(in);
  return 0;
}
