// The portal window's navigation, as in a web-app window: a header bar with back, forward and
// reload (stop while loading) and the page's title under the window's own title; Alt+Left and
// Alt+Right and the mouse's back and forward buttons; F5, Ctrl+R and Ctrl+Shift+R; zoom with
// Ctrl+plus, Ctrl+minus and Ctrl+0; a find bar on Ctrl+F; printing on Ctrl+P; Escape closes the
// find bar or stops a load.
#include "app/desktop/gtk/portal_addresses.hpp"
#include "app/desktop/gtk/portal_state.hpp"
#include "common/i18n.hpp"

#include "windows/portal_pages.hpp"

#include <string>

namespace tessary::gtk {

namespace {

// Gives a portal window its controls around one shared PortalState record, kept on the GtkWindow
// under this key and handed to the handlers as a plain pointer. equip_portal_window fills the
// record first, since header_bar and find_bar store their widgets in it and connect signals that
// need its view. Clicks, keys and mouse buttons end in the same small actions, such as go_back,
// reload and find, which only ask WebKit to act. The widgets change when WebKit's own signals come
// back, through update_navigation, update_title and mark_find_failure. on_destroy cuts the
// connections from the WebKit objects to the record.
constexpr const char* state_key = "tessary-portal-state";

// An icon shows no text, so its button says what it does in a tooltip and, for screen readers,
// in its accessible name.
void name_button(GtkWidget* button, const char* label) {
    gtk_widget_set_tooltip_text(button, label);
    atk_object_set_name(gtk_widget_get_accessible(button), label);
}

GtkWidget* icon_button(const char* icon, const char* label) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    name_button(button, label);
    // A click leaves the keyboard with the page.
    gtk_widget_set_focus_on_click(button, FALSE);
    // Without this the button would stretch to the full height of the bar it sits in.
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    return button;
}

void update_title(PortalState& state) {
    const char* title = webkit_web_view_get_title(state.view);
    const char* uri = webkit_web_view_get_uri(state.view);
    gtk_header_bar_set_subtitle(state.header, title && *title ? title : uri ? uri : "");
}

// Everything is read afresh from the view and nothing is remembered between calls, so any signal
// may call this, in any order and more than once.
void update_navigation(PortalState& state) {
    gtk_widget_set_sensitive(state.back, webkit_web_view_can_go_back(state.view));
    gtk_widget_set_sensitive(state.forward, webkit_web_view_can_go_forward(state.view));
    const bool loading = webkit_web_view_is_loading(state.view);
    const char* label = loading ? _("Stop") : _("Reload");
    gtk_button_set_image(
        GTK_BUTTON(state.reload),
        gtk_image_new_from_icon_name(loading ? "process-stop-symbolic" : "view-refresh-symbolic",
                                     GTK_ICON_SIZE_BUTTON));
    // The name changes together with the icon, or the tooltip and screen readers would still say
    // "Reload" on a button that stops.
    name_button(state.reload, label);
}

void on_title_changed(WebKitWebView*, GParamSpec*, gpointer data) {
    update_title(*static_cast<PortalState*>(data));
}

// The list's "changed" signal passes the added item and the removed items before the user data,
// hence four parameters.
void on_history_changed(gpointer, gpointer, gpointer, gpointer data) {
    update_navigation(*static_cast<PortalState*>(data));
}

void on_loading_changed(WebKitWebView*, GParamSpec*, gpointer data) {
    update_navigation(*static_cast<PortalState*>(data));
}

// Runs at each stage of a load. The title is refreshed here as well as on notify::title, because
// the subtitle may be showing the address, which can change without any change of title.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& state = *static_cast<PortalState*>(data);
    portal_load_changed(state, event);
    update_navigation(state);
    update_title(state);
}

// The button is insensitive when there is no history, but the keyboard and the mouse buttons come
// here regardless, so the check is repeated.
void go_back(PortalState& state) {
    if (webkit_web_view_can_go_back(state.view))
        webkit_web_view_go_back(state.view);
}

void go_forward(PortalState& state) {
    if (webkit_web_view_can_go_forward(state.view))
        webkit_web_view_go_forward(state.view);
}

// Until the window's first page commits WebKit has no page to reload: it drops the reload and
// counts the view as loading for good, so the reload button would stay a stop button. The address
// on its way is loaded afresh instead.
void reload(PortalState& state, bool bypass_cache) {
    const char* loading = webkit_web_view_get_uri(state.view);
    // The list has no current item until a first page commits. In this branch bypass_cache makes
    // no difference, and a view without an address falls through to WebKit's own reload.
    if (!webkit_back_forward_list_get_current_item(
            webkit_web_view_get_back_forward_list(state.view)) &&
        loading && *loading) {
        // A copy: the view's own text changes with the new load.
        const std::string uri = loading;
        webkit_web_view_load_uri(state.view, uri.c_str());
    } else if (bypass_cache) {
        webkit_web_view_reload_bypass_cache(state.view);
    } else {
        webkit_web_view_reload(state.view);
    }
}

// Only the values 1, -1 and 0 come in from on_key: a step in, a step out, and back to 1.0 whatever
// the present level is.
void zoom(PortalState& state, int direction) {
    const double level =
        direction == 0 ? 1.0
                       : next_zoom_level(webkit_web_view_get_zoom_level(state.view), direction);
    webkit_web_view_set_zoom_level(state.view, level);
}

void print_page(PortalState& state) {
    g_autoptr(WebKitPrintOperation) operation = webkit_print_operation_new(state.view);
    webkit_print_operation_run_dialog(operation, state.window);
}

void open_find_bar(PortalState& state) {
    gtk_search_bar_set_search_mode(state.find_bar, TRUE);
    gtk_widget_grab_focus(state.find_entry);
    // 0 to -1 selects the whole text, so Ctrl+F pressed again with the bar open lets typing
    // replace the old search.
    gtk_editable_select_region(GTK_EDITABLE(state.find_entry), 0, -1);
}

// The controller belongs to the view, so callers must not release it.
WebKitFindController* finder(PortalState& state) {
    return webkit_web_view_get_find_controller(state.view);
}

// The direction matters only when stepping through a search already under way: a new text always
// starts with a forward search. Typing "por" starts one, Enter then goes to its next match and
// Shift+Enter to the previous one. Whether anything matched is reported later, through on_found or
// on_not_found.
void find(PortalState& state, int direction) {
    const char* text = gtk_entry_get_text(GTK_ENTRY(state.find_entry));
    if (!*text)
        return;
    // A new text starts a new search; the same text steps through its matches.
    const char* searching = webkit_find_controller_get_search_text(finder(state));
    // There is no search text before the first search. The comparison respects case although the
    // search ignores it, so going from "portal" to "Portal" starts a new search. Searches wrap
    // around, so stepping past the last match returns to the first.
    if (!searching || g_strcmp0(searching, text) != 0)
        webkit_find_controller_search(
            finder(state), text,
            WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND, G_MAXUINT);
    else if (direction < 0)
        webkit_find_controller_search_previous(finder(state));
    else
        webkit_find_controller_search_next(finder(state));
}

void mark_find_failure(PortalState& state, bool failed) {
    GtkStyleContext* style = gtk_widget_get_style_context(state.find_entry);
    if (failed)
        gtk_style_context_add_class(style, GTK_STYLE_CLASS_ERROR);
    else
        gtk_style_context_remove_class(style, GTK_STYLE_CLASS_ERROR);
}

void on_find_text_changed(GtkSearchEntry* entry, gpointer data) {
    auto& state = *static_cast<PortalState*>(data);
    if (!*gtk_entry_get_text(GTK_ENTRY(entry))) {
        // find() ignores an empty text, so the search is ended here; otherwise the old matches and
        // the error style would outlast the text they belong to.
        webkit_find_controller_search_finish(finder(state));
        mark_find_failure(state, false);
        return;
    }
    find(state, 1);
}

gboolean on_find_entry_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto& state = *static_cast<PortalState*>(data);
    if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_KP_Enter &&
        event->keyval != GDK_KEY_ISO_Enter)
        return FALSE;
    // Shift is tested as a single bit, so Caps Lock or Num Lock does not change the direction.
    find(state, (event->state & GDK_SHIFT_MASK) ? -1 : 1);
    return TRUE;
}

void on_find_bar_mode(GtkSearchBar* bar, GParamSpec*, gpointer data) {
    auto& state = *static_cast<PortalState*>(data);
    // The property changes on opening too, but only closing needs work. Escape and the close
    // button both arrive here by way of the property, so the search is ended and the keyboard
    // given back to the page in one place.
    if (gtk_search_bar_get_search_mode(bar))
        return;
    webkit_find_controller_search_finish(finder(state));
    mark_find_failure(state, false);
    gtk_widget_grab_focus(GTK_WIDGET(state.view));
}

void on_found(WebKitFindController*, guint, gpointer data) {
    mark_find_failure(*static_cast<PortalState*>(data), false);
}

void on_not_found(WebKitFindController*, gpointer data) {
    mark_find_failure(*static_cast<PortalState*>(data), true);
}

// Connected to the window, this sees a key before the focused widget does. TRUE keeps the key from
// the page or the find entry; FALSE lets it go on to them.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto& state = *static_cast<PortalState*>(data);
    // The mask drops Caps Lock and Num Lock, so the exact comparisons below still hold with either
    // on. Being exact, they also leave other combinations alone: Ctrl+Alt+R matches neither ctrl
    // nor ctrl_shift and goes to the page.
    const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    const bool ctrl = modifiers == GDK_CONTROL_MASK;
    const bool ctrl_shift = modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    const bool alt = modifiers == GDK_MOD1_MASK;
    // With Shift held the key arrives as a capital, so Ctrl+Shift+R would not equal GDK_KEY_r.
    // After lowering, only the modifiers tell the two reloads apart.
    const guint key = gdk_keyval_to_lower(event->keyval);

    // The order matters for Escape: with the find bar open during a load, the first press closes
    // the bar and the second stops the load. With neither, Escape belongs to the page.
    if ((alt && key == GDK_KEY_Left) || (!modifiers && key == GDK_KEY_Back))
        go_back(state);
    else if ((alt && key == GDK_KEY_Right) || (!modifiers && key == GDK_KEY_Forward))
        go_forward(state);
    else if ((!modifiers && key == GDK_KEY_F5) || (ctrl && key == GDK_KEY_r) ||
             (!modifiers && key == GDK_KEY_Reload))
        reload(state, false);
    else if ((ctrl_shift && key == GDK_KEY_r) ||
             ((modifiers == GDK_SHIFT_MASK || ctrl) && key == GDK_KEY_F5))
        reload(state, true);
    // Ctrl+plus is Ctrl+Shift+= on many layouts; both zoom in.
    else if ((ctrl || ctrl_shift) &&
             (key == GDK_KEY_plus || key == GDK_KEY_equal || key == GDK_KEY_KP_Add))
        zoom(state, 1);
    else if (ctrl && (key == GDK_KEY_minus || key == GDK_KEY_KP_Subtract))
        zoom(state, -1);
    else if (ctrl && (key == GDK_KEY_0 || key == GDK_KEY_KP_0))
        zoom(state, 0);
    else if (ctrl && key == GDK_KEY_f)
        open_find_bar(state);
    else if (ctrl && key == GDK_KEY_p)
        print_page(state);
    else if (!modifiers && key == GDK_KEY_Escape && gtk_search_bar_get_search_mode(state.find_bar))
        gtk_search_bar_set_search_mode(state.find_bar, FALSE);
    else if (!modifiers && key == GDK_KEY_Escape && webkit_web_view_is_loading(state.view))
        webkit_web_view_stop_loading(state.view);
    else
        return FALSE;
    return TRUE;
}

// The mouse's back and forward buttons (8 and 9 on X11 and Wayland alike).
gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& state = *static_cast<PortalState*>(data);
    // GDK reports a quick second click as another press and then a double-press event as well.
    // Counting plain presses only, two quick clicks go back two pages, not three.
    if (event->type != GDK_BUTTON_PRESS || (event->button != 8 && event->button != 9))
        return FALSE;
    if (event->button == 8)
        go_back(state);
    else
        go_forward(state);
    // Taken even when there is no history to move through, so the page does not receive these
    // presses.
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto& state = *static_cast<PortalState*>(data);
    stop_watching_portal_failures(state);
    // The handlers hold a plain pointer that does not keep the record alive, so none may fire
    // after it has gone. Matching is by that pointer, which leaves handlers connected with other
    // data, such as those of follow_portal_addresses, in place.
    g_signal_handlers_disconnect_by_data(state.view, &state);
    // The history list and the find controller send signals of their own, which disconnecting from
    // the view does not cover.
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_back_forward_list(state.view), &state);
    g_signal_handlers_disconnect_by_data(finder(state), &state);
}

GtkWidget* find_bar(PortalState& state) {
    state.find_entry = gtk_search_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(state.find_entry), 32);
    atk_object_set_name(gtk_widget_get_accessible(state.find_entry), _("Find in page"));
    GtkWidget* previous = icon_button("go-up-symbolic", _("Previous match"));
    GtkWidget* next = icon_button("go-down-symbolic", _("Next match"));
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(row), GTK_STYLE_CLASS_LINKED);
    gtk_box_pack_start(GTK_BOX(row), state.find_entry, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), previous, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), next, FALSE, FALSE, 0);

    state.find_bar = GTK_SEARCH_BAR(gtk_search_bar_new());
    gtk_container_add(GTK_CONTAINER(state.find_bar), row);
    // The entry sits inside a row and is not the bar's direct child, so the bar has to be told
    // which entry it serves.
    gtk_search_bar_connect_entry(state.find_bar, GTK_ENTRY(state.find_entry));
    gtk_search_bar_set_show_close_button(state.find_bar, TRUE);
    // The search bar makes its close button itself, an icon without a name; it is the one named
    // "close_button" in the search bar's template.
    if (GObject* close_button = gtk_widget_get_template_child(GTK_WIDGET(state.find_bar),
                                                              GTK_TYPE_SEARCH_BAR, "close_button");
        close_button && GTK_IS_BUTTON(close_button))
        name_button(GTK_WIDGET(close_button), _("Close find bar"));

    g_signal_connect(state.find_entry, "search-changed", G_CALLBACK(on_find_text_changed), &state);
    g_signal_connect(state.find_entry, "key-press-event", G_CALLBACK(on_find_entry_key), &state);
    // Swapped connections pass the record as the first argument, so a lambda with one parameter is
    // enough; the plus turns it into the plain function pointer that G_CALLBACK can cast.
    g_signal_connect_swapped(state.find_entry, "next-match",
                             G_CALLBACK(+[](PortalState* s) { find(*s, 1); }), &state);
    g_signal_connect_swapped(state.find_entry, "previous-match",
                             G_CALLBACK(+[](PortalState* s) { find(*s, -1); }), &state);
    g_signal_connect_swapped(next, "clicked", G_CALLBACK(+[](PortalState* s) { find(*s, 1); }),
                             &state);
    g_signal_connect_swapped(previous, "clicked", G_CALLBACK(+[](PortalState* s) { find(*s, -1); }),
                             &state);
    g_signal_connect(state.find_bar, "notify::search-mode-enabled", G_CALLBACK(on_find_bar_mode),
                     &state);
    g_signal_connect(finder(state), "found-text", G_CALLBACK(on_found), &state);
    g_signal_connect(finder(state), "failed-to-find-text", G_CALLBACK(on_not_found), &state);
    return GTK_WIDGET(state.find_bar);
}

GtkWidget* header_bar(PortalState& state, const char* title) {
    state.header = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_header_bar_set_title(state.header, title);
    // Keeps room for the subtitle even while it is empty, so the bar does not change height when a
    // title arrives.
    gtk_header_bar_set_has_subtitle(state.header, TRUE);
    gtk_header_bar_set_show_close_button(state.header, TRUE);

    state.back = icon_button("go-previous-symbolic", _("Back"));
    state.forward = icon_button("go-next-symbolic", _("Forward"));
    state.reload = icon_button("view-refresh-symbolic", _("Reload"));
    GtkWidget* history = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(history), GTK_STYLE_CLASS_LINKED);
    gtk_box_pack_start(GTK_BOX(history), state.back, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(history), state.forward, FALSE, FALSE, 0);
    gtk_header_bar_pack_start(state.header, history);
    gtk_header_bar_pack_start(state.header, state.reload);

    g_signal_connect_swapped(state.back, "clicked",
                             G_CALLBACK(+[](PortalState* s) { go_back(*s); }), &state);
    g_signal_connect_swapped(state.forward, "clicked",
                             G_CALLBACK(+[](PortalState* s) { go_forward(*s); }), &state);
    // Asks the view at the moment of the click instead of trusting the icon, which is only as
    // recent as the last signal.
    g_signal_connect_swapped(state.reload, "clicked", G_CALLBACK(+[](PortalState* s) {
                                 if (webkit_web_view_is_loading(s->view))
                                     webkit_web_view_stop_loading(s->view);
                                 else
                                     reload(*s, false);
                             }),
                             &state);
    return GTK_WIDGET(state.header);
}

} // namespace

// Null for a window that was never equipped, so callers have to check. The record stays the
// window's; callers only borrow it.
PortalState* portal_state(GtkWindow* window) {
    return static_cast<PortalState*>(g_object_get_data(G_OBJECT(window), state_key));
}

void equip_portal_window(GtkWindow* window, WebKitWebView* view, int width, int height) {
    auto* state = attach_record(window, state_key, std::make_unique<PortalState>());
    state->window = window;
    // Must be set before find_bar runs, which reaches the find controller through the view.
    state->view = view;

    GtkWidget* header = header_bar(*state, gtk_window_get_title(window));
    gtk_window_set_titlebar(window, header);
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(content), find_bar(*state), FALSE, FALSE, 0);
    // show_offer relies on the view being a direct child of this box. The find bar is at position
    // 0 and the view at 1; the offer bar is moved to 1, which pushes the view to 2 and puts the
    // offer between them.
    gtk_box_pack_start(GTK_BOX(content), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), content);
    // With a header bar as title bar, GTK counts the default size below it: the view's size.
    gtk_window_set_default_size(window, width, height);

    g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), state);
    g_signal_connect(view, "notify::is-loading", G_CALLBACK(on_loading_changed), state);
    // Handlers run in the order they were connected. This one has to come before the load-changed
    // handler of follow_portal_addresses, which reads from the record whether an error page is
    // showing.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state);
    g_signal_connect(webkit_web_view_get_back_forward_list(view), "changed",
                     G_CALLBACK(on_history_changed), state);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), state);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), state);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), state);
    // Comes before watch_portal_failures, so that the search for another address sees a failed
    // load before the error page handling does.
    follow_portal_addresses(window, view);
    watch_portal_failures(*state);
    // No signal has fired yet, so the buttons get their first state here; a fresh view has no
    // history, and back and forward start insensitive.
    update_navigation(*state);
    gtk_widget_grab_focus(GTK_WIDGET(view));
}

} // namespace tessary::gtk
