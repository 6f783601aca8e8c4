/* The peer of the start-up benchmark: a bare WebKitGTK window that loads a small page and prints "ready" once
 * the page has drawn its first frame after DOMContentLoaded (a requestAnimationFrame callback), then quits.
 * Nothing else: no bridge, no custom scheme, no tray, no child process of its own. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static char const PAGE[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>peer</title></head>"
    "<body><div id=\"root\"><h1>Ready</h1><p>A bare window.</p></div></body></html>";

/* Runs before the page's own content, so the listener is in place when the document is parsed. */
static char const PROBE[] =
    "document.addEventListener('DOMContentLoaded', function () {"
    "  requestAnimationFrame(function () { window.webkit.messageHandlers.ready.postMessage('ready'); });"
    "});";

static void on_ready(WebKitUserContentManager *manager, WebKitJavascriptResult *result, gpointer data)
{
    (void)manager;
    (void)result;
    (void)data;
    fputs("ready\n", stdout);
    fflush(stdout);
    gtk_main_quit();
}

int main(int argc, char **argv)
{
    gtk_init(&argc, &argv);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    WebKitUserContentManager *manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-received::ready", G_CALLBACK(on_ready), NULL);
    webkit_user_content_manager_register_script_message_handler(manager, "ready");
    WebKitUserScript *probe = webkit_user_script_new(PROBE, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(manager, probe);
    webkit_user_script_unref(probe);
    GtkWidget *view = webkit_web_view_new_with_user_content_manager(manager);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), PAGE, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
