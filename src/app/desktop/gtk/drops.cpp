// Files dragged onto the main view from other applications. Such drags are handled here and
// never reach WebKit, so a dropped file cannot make the view navigate; the page hears of them as
// "enter", "over" (at most every 100 ms), "leave" and "drop" events with the full local paths
// (a path that is not UTF-8 as its file URI, so staging gets the very bytes back). Drags that
// start inside the page, or that carry no uri-list, are left to WebKit.
//
// GTK 3 sends drag-leave just before drag-drop, so "leave" waits 50 ms and a drop cancels it.
//
// Files opened from the command line take the same road as one "drop" event, once the page has
// loaded and its listener is registered.
#include "app/desktop/gtk/drops.hpp"
#include "app/desktop/gtk/windows.hpp"

#include "app/desktop/drop_paths.hpp"
#include "common/gobject_ptr.hpp"

#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace tessary::gtk {

namespace {

constexpr gint64 over_interval_us = 100'000;
// Set on the main view while the page it shows has finished loading.
constexpr const char* page_ready_key = "tessary-page-ready";
constexpr guint leave_delay_ms = 50;

struct DropState {
    GtkWidget* view = nullptr;
    GObjectPtr<GdkDragContext> drag; // the external file drag in progress
    bool have_paths = false;
    bool drop_pending = false;
    guint drop_time = 0;
    gint64 last_event_us = 0;
    guint leave_timer = 0;
    std::vector<std::string> paths;

    ~DropState() {
        cancel_leave();
        forget();
    }
    void cancel_leave() {
        if (leave_timer)
            g_source_remove(leave_timer);
        leave_timer = 0;
    }
    void forget() {
        drag.reset();
        have_paths = drop_pending = false;
        paths.clear();
    }
};

GdkAtom uri_list_atom() {
    return gdk_atom_intern_static_string("text/uri-list");
}

bool is_external_file_drag(GdkDragContext* drag) {
    if (gtk_drag_get_source_widget(drag))
        return false;
    for (GList* item = gdk_drag_context_list_targets(drag); item; item = item->next) {
        if (GDK_POINTER_TO_ATOM(item->data) == uri_list_atom())
            return true;
    }
    return false;
}

void send_event(WebKitWebView* view, std::string_view type, const std::vector<std::string>& paths) {
    std::string script = "window.__tessaryDragDrop && window.__tessaryDragDrop(" +
                         drag_drop_event_json(type, paths) + ")";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

void tell_page(DropState& state, std::string_view type, const std::vector<std::string>& paths) {
    send_event(WEBKIT_WEB_VIEW(state.view), type, paths);
}

void deliver_waiting_files(Shell& shell) {
    if (shell.files_for_page.empty())
        return;
    GtkWindow* window = find_window(shell.application, main_window_label);
    WebKitWebView* view = window ? window_view(window) : nullptr;
    if (!view || !g_object_get_data(G_OBJECT(view), page_ready_key))
        return;
    send_event(view, "drop", shell.files_for_page);
    shell.files_for_page.clear();
}

void on_page_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // A page that starts loading again (a reload after a crash) has no listener until it ends.
    g_object_set_data(G_OBJECT(view), page_ready_key,
                      GINT_TO_POINTER(event == WEBKIT_LOAD_FINISHED));
    if (event == WEBKIT_LOAD_FINISHED)
        deliver_waiting_files(*static_cast<Shell*>(data));
}

void finish_drop(DropState& state, GdkDragContext* drag, guint time) {
    // A drop that names no local file stages nothing; it only ends the hover.
    tell_page(state, state.paths.empty() ? "leave" : "drop", state.paths);
    gtk_drag_finish(drag, !state.paths.empty(), FALSE, time);
    state.forget();
}

gboolean on_motion(GtkWidget* view, GdkDragContext* drag, gint, gint, guint time, gpointer data) {
    auto& state = *static_cast<DropState*>(data);
    if (!is_external_file_drag(drag))
        return FALSE;
    gdk_drag_status(drag, GDK_ACTION_COPY, time);
    state.cancel_leave();
    gint64 now = g_get_monotonic_time();
    if (state.drag.get() != drag) {
        state.forget();
        state.drag.reset(GDK_DRAG_CONTEXT(g_object_ref(drag)));
        state.last_event_us = now;
        tell_page(state, "enter", {});
        gtk_drag_get_data(view, drag, uri_list_atom(), time);
    } else if (now - state.last_event_us >= over_interval_us) {
        state.last_event_us = now;
        tell_page(state, "over", {});
    }
    return TRUE;
}

void on_leave(GtkWidget* view, GdkDragContext* drag, guint, gpointer data) {
    auto& state = *static_cast<DropState*>(data);
    if (drag != state.drag.get())
        return;
    g_signal_stop_emission_by_name(view, "drag-leave");
    state.cancel_leave();
    state.leave_timer = g_timeout_add(
        leave_delay_ms,
        [](gpointer data) -> gboolean {
            auto& state = *static_cast<DropState*>(data);
            state.leave_timer = 0;
            tell_page(state, "leave", {});
            state.forget();
            return G_SOURCE_REMOVE;
        },
        &state);
}

gboolean on_drop(GtkWidget* view, GdkDragContext* drag, gint, gint, guint time, gpointer data) {
    auto& state = *static_cast<DropState*>(data);
    if (drag != state.drag.get())
        return FALSE;
    state.cancel_leave();
    if (state.have_paths) {
        finish_drop(state, drag, time);
    } else {
        state.drop_pending = true;
        state.drop_time = time;
        gtk_drag_get_data(view, drag, uri_list_atom(), time);
    }
    return TRUE;
}

void on_data_received(GtkWidget* view, GdkDragContext* drag, gint, gint,
                      GtkSelectionData* selection, guint, guint, gpointer data) {
    auto& state = *static_cast<DropState*>(data);
    if (drag != state.drag.get())
        return;
    g_signal_stop_emission_by_name(view, "drag-data-received");
    const guchar* bytes = gtk_selection_data_get_data(selection);
    gint length = gtk_selection_data_get_length(selection);
    state.paths.clear();
    if (bytes && length > 0)
        state.paths = local_paths_from_uri_list(
            std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)),
            g_get_host_name());
    state.have_paths = true;
    if (state.drop_pending)
        finish_drop(state, drag, state.drop_time);
}

} // namespace

void open_files(Shell& shell, std::vector<std::string> paths) {
    if (paths.empty())
        return;
    shell.files_for_page.insert(shell.files_for_page.end(), std::make_move_iterator(paths.begin()),
                                std::make_move_iterator(paths.end()));
    // Under WebDriver the driver makes the main window; the files wait for it.
    if (!shell.automation && !find_window(shell.application, main_window_label))
        create_main_window(shell, false);
    deliver_waiting_files(shell);
}

void hand_waiting_files_on_load(Shell& shell, WebKitWebView* view) {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_page_load_changed), &shell);
}

void watch_file_drops(WebKitWebView* view) {
    auto* state = attach_record(view, "tessary-drops", std::make_unique<DropState>());
    state->view = GTK_WIDGET(view);
    // Plain connections run before WebKit's own handlers, which can then be skipped.
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data_received), state);
}

} // namespace tessary::gtk
