/* The floor for bench/startup: a bare GTK window with one web view loading
 * an empty page from a custom scheme, and nothing else. */
#include <webkit2/webkit2.h>

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  static const char page[] = "<!DOCTYPE html><html><head><title>bare</title></head><body></body></html>";
  GInputStream* s = g_memory_input_stream_new_from_data(page, sizeof page - 1, NULL);
  webkit_uri_scheme_request_finish(request, s, sizeof page - 1, "text/html");
  g_object_unref(s);
}

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 101;
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, "bare", serve, NULL, NULL);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "bare");
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 820);
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
