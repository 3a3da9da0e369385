/* The benchmark's baseline: a bare WebKitGTK window (1180x820, titled like the application) showing
 * a page from a file, with a minimal script standing in for the desktop shell's bridge so the page
 * reaches the same screen as tessary-desktop with an empty home.
 * Usage: bare_window file:///.../index.html */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char* fake_bridge =
    "window.tessaryDesktop = { invoke(command) { return Promise.resolve("
    "command === 'discover_local_instances' ? [] : command === 'host_os' ? 'linux' : null); },"
    "onDragDrop() {} };";

static const char* page;

static void activate(GtkApplication* app, gpointer data) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(fake_bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, script);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tessary");
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_application_add_window(app, GTK_WINDOW(window));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page);
    gtk_widget_show_all(window);
}

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    page = argv[1];
    GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
    return g_application_run(G_APPLICATION(app), 1, argv);
}
