/* The reference app_start holds the application against: one GTK window of the main window's size with one
 * WebKitGTK 4.1 view on a persistent web context (as the application's), showing a line of text. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare</title></head>"
    "<body style=\"font: 15px sans-serif; margin: 24px\"><h1>Bare window</h1>"
    "<p>One WebKitGTK view showing a line of text.</p></body></html>";

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    gchar *data = g_build_filename(g_get_user_data_dir(), "bare-webview", NULL);
    gchar *cache = g_build_filename(g_get_user_cache_dir(), "bare-webview", NULL);
    WebKitWebsiteDataManager *manager =
        webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, NULL);
    WebKitWebContext *context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    g_free(data);
    g_free(cache);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
