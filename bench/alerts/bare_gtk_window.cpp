// The reference of the alert benchmark: the least a GTK 3 program does to show a 550 x 370 window
// with one Korean label, so the alerts' own share of start-up time and memory can be told apart.
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 550, 370);
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new("확인"));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
