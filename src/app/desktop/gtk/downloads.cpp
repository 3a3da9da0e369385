// Downloads: where they are saved (app/desktop/downloads.hpp picks the folder and the name) and
// which a page may start by itself (DownloadGate). A download the gate holds waits, without a
// destination, for the user's answer to one non-blocking question next to the window; "Block"
// is the safe answer, also when the question is closed.
#include "app/desktop/gtk/downloads.hpp"
#include "common/i18n.hpp"

#include "app/desktop/downloads.hpp"
#include "common/gobject_ptr.hpp"

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

namespace tessary::gtk {

namespace {

constexpr const char* destination_key = "tessary-destination";
constexpr const char* question_key = "tessary-question";

// Saves under a name made for the download in the user's download folder. The empty file created
// there holds the name until WebKit replaces it with the download.
void save_download(WebKitDownload* download, const std::string& suggested) {
    const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    auto path =
        create_download_file(download_folder(configured ? configured : "", g_get_home_dir()),
                             download_file_name(suggested));
    g_autofree gchar* uri = path ? g_filename_to_uri(path->c_str(), nullptr, nullptr) : nullptr;
    if (!uri) {
        if (path)
            g_unlink(path->c_str());
        std::fprintf(
            stderr, "%s\n",
            tr_format(_("Tessary could not save a download: {reason}"),
                      {{"reason", path ? _("the file name cannot be used") : path.error()}})
                .c_str());
        webkit_download_cancel(download);
        return;
    }
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_object_set_data_full(G_OBJECT(download), destination_key, g_strdup(path->c_str()), g_free);
}

// The host the user sees for a download: the page's, else the download's own.
std::string host_of_download(WebKitWebView* view, WebKitDownload* download) {
    for (const char* uri : {webkit_web_view_get_uri(view),
                            webkit_uri_request_get_uri(webkit_download_get_request(download))}) {
        g_autoptr(GUri) parsed = g_uri_parse(uri ? uri : "", G_URI_FLAGS_NONE, nullptr);
        if (parsed && g_uri_get_host(parsed) && *g_uri_get_host(parsed))
            return g_uri_get_host(parsed);
    }
    return _("This page");
}

// The question about one host, with the download that raised it.
struct DownloadQuestion {
    Shell* shell;
    std::string host;
    GObjectPtr<WebKitDownload> download;
    std::string suggested;
};

void on_download_answer(GtkDialog* dialog, gint response, gpointer) {
    auto* question =
        static_cast<DownloadQuestion*>(g_object_get_data(G_OBJECT(dialog), question_key));
    const bool allowed = response == GTK_RESPONSE_ACCEPT;
    question->shell->download_gate.answer(question->host, allowed);
    if (allowed)
        save_download(question->download.get(), question->suggested);
    else
        webkit_download_cancel(question->download.get());
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void ask_about_downloads(Shell& shell, WebKitWebView* view, WebKitDownload* download,
                         std::string suggested, std::string host) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, GTK_DIALOG_MODAL,
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
        tr_format(_("{host} wants to download several files. Allow?"), {{"host", host}}).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Tessary");
    // "Block" comes first and takes the focus, so Enter alone never allows.
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), _("Block"), GTK_RESPONSE_REJECT, _("Allow"),
                           GTK_RESPONSE_ACCEPT, nullptr);
    attach_record(dialog, question_key,
                  std::make_unique<DownloadQuestion>(DownloadQuestion{
                      &shell, std::move(host),
                      GObjectPtr<WebKitDownload>(WEBKIT_DOWNLOAD(g_object_ref(download))),
                      std::move(suggested)}));
    g_signal_connect(dialog, "response", G_CALLBACK(on_download_answer), nullptr);
    gtk_widget_show_all(dialog);
    if (GtkWidget* block =
            gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT))
        gtk_widget_grab_focus(block);
}

gboolean decide_download_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    const std::string name = suggested ? suggested : "";
    WebKitWebView* view = webkit_download_get_web_view(download);
    // Not started by a page (none such exist today): nothing to ask.
    if (!view) {
        save_download(download, name);
        return TRUE;
    }
    const std::string host = host_of_download(view, download);
    switch (shell.download_gate.decide(view, host)) {
    case DownloadGate::Verdict::save:
        save_download(download, name);
        break;
    case DownloadGate::Verdict::cancel:
        webkit_download_cancel(download);
        break;
    case DownloadGate::Verdict::ask:
        // Held: the download waits for its destination until the user answers.
        ask_about_downloads(shell, view, download, name, host);
        break;
    }
    return TRUE;
}

// A download that fails or is cancelled leaves no empty file behind under the name it held.
void on_download_failed(WebKitDownload* download, GError*, gpointer) {
    auto* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), destination_key));
    GStatBuf info;
    if (path && g_lstat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0)
        g_unlink(path);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(decide_download_destination), data);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
}

gboolean on_gesture(GtkWidget* view, GdkEvent*, gpointer data) {
    static_cast<Shell*>(data)->download_gate.note_user_gesture(view);
    return FALSE;
}

void on_view_destroyed(GtkWidget* view, gpointer data) {
    static_cast<Shell*>(data)->download_gate.forget(view);
}

} // namespace

void handle_downloads(Shell& shell) {
    g_signal_connect(shell.context, "download-started", G_CALLBACK(on_download_started), &shell);
}

void watch_download_gestures(Shell& shell, WebKitWebView* view) {
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_gesture), &shell);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_gesture), &shell);
    g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), &shell);
}

void note_download_gesture(Shell& shell, WebKitWebView* view) {
    shell.download_gate.note_user_gesture(view);
}

} // namespace tessary::gtk
