/* The window shared by the drag and drop helpers of the window tests: a
 * titled window of a given size at X, Y holding one labelled event box, which
 * prints "READY" on standard output once shown. */
#ifndef TARNEL_TESTS_DROP_WINDOW_H
#define TARNEL_TESTS_DROP_WINDOW_H

#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static gboolean drop_window_mapped(GtkWidget* widget, GdkEvent* event, gpointer user) {
  (void)widget;
  (void)event;
  (void)user;
  printf("READY\n");
  fflush(stdout);
  return FALSE;
}

/* Makes the window (not yet shown) at the place given as text; answers the
 * event box, the widget that drags or takes drops. */
static GtkWidget* drop_window(const char* title, int width, int height, const char* x, const char* y,
                              const char* label, GtkWidget** window_out) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_move(GTK_WINDOW(window), atoi(x), atoi(y));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new(label));
  g_signal_connect(window, "map-event", G_CALLBACK(drop_window_mapped), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  *window_out = window;
  return box;
}

#endif
