// The web side of the shell: one web context for the whole process (internal scheme, persistent
// site data in the user's data folder, downloads, WebDriver automation) and the page's bridge.
//
// Bridge invariants: the page posts one JSON text {"command","args"} and always gets one JSON
// text back, {"ok":...} or {"error":"..."}, which the injected script turns into a resolved value
// or a rejection with the plain text. Commands run on the command thread (CommandExecutor), one
// at a time in arrival order, so the window keeps answering while a slow one runs; async ones
// (open_portal, the certificate commands, sink_status) run on a worker thread of their own, and
// background ones (staging files) one at a time on the background thread, beside the command
// thread. Answers are always returned from the UI thread: the reply object and JSC context are
// touched only there.
#include "app/desktop/gtk/web.hpp"
#include "app/desktop/gtk/downloads.hpp"
#include "app/desktop/gtk/embedded_assets.hpp"
#include "app/desktop/gtk/ui_thread.hpp"
#include "app/desktop/gtk/windows.hpp"
#include "common/i18n.hpp"

#include "commands/bridge_request.hpp"
#include "commands/executor.hpp"
#include "common/fs.hpp"
#include "common/gobject_ptr.hpp"
#include "common/private_folder.hpp"
#include "settings/certificates.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace tessary::gtk {

namespace {

constexpr const char* bridge_script = R"JS((() => {
  const handler = window.webkit.messageHandlers.tessary;
  const listeners = [];
  const windowListeners = [];
  const settle = (text) => {
    const answer = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
    return answer.ok;
  };
  const bridge = {
    invoke(command, args) {
      let message;
      try {
        message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
      } catch (error) {
        return Promise.reject(error);
      }
      return handler.postMessage(message).then(settle);
    },
    onDragDrop(listener) {
      if (typeof listener === "function") listeners.push(listener);
    },
    onWindowState(listener) {
      if (typeof listener === "function") windowListeners.push(listener);
    },
  };
  Object.defineProperty(window, "tessaryDesktop", { value: Object.freeze(bridge), enumerable: true });
  Object.defineProperty(window, "__tessaryDragDrop", {
    value: (event) => {
      for (const listener of listeners) {
        try { listener(event); } catch (error) { console.error(error); }
      }
    },
  });
  Object.defineProperty(window, "__tessaryWindowState", {
    value: (state) => {
      for (const listener of windowListeners) {
        try { listener(state); } catch (error) { console.error(error); }
      }
    },
  });
})();)JS";

void reply_with(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    g_autoptr(JSCValue) value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
}

// The page's handle for one request, taken on the UI thread. It may travel through other
// threads but is answered and released on the UI thread only, since both objects belong to it.
class PageReply {
  public:
    PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PageReply() { webkit_script_message_reply_unref(reply_); }
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;

    void answer(const std::string& text) { reply_with(reply_, context_.get(), text); }

  private:
    WebKitScriptMessageReply* reply_; // a boxed type with a reference count of its own
    GObjectPtr<JSCContext> context_;
};

// Called on any thread: the answer reaches the page from the UI thread. Once the main loop has
// ended (the window is closing) it is never delivered; the reply is released on the UI thread
// (close_ui_jobs) or, when the answer comes later still, kept until the process ends.
void answer_from_ui(std::unique_ptr<PageReply> page, const Result<Json>& answer) {
    post_to_ui([page = std::move(page), text = encode_answer(answer)] { page->answer(text); });
}

// Commands marked async (open_portal, the certificate commands, sink_status) run on a thread of
// their own, beside the command thread.
void run_on_own_thread(Shell& shell, BridgeRequest request, std::unique_ptr<PageReply> page) {
    PageReply* owned = page.release();
    try {
        std::thread([&shell, request = std::move(request), owned] {
            answer_from_ui(std::unique_ptr<PageReply>(owned),
                           dispatch(*shell.commands, request.command, request.args, *shell.app));
        }).detach();
    } catch (const std::system_error& error) {
        std::unique_ptr<PageReply> refused(owned);
        refused->answer(
            encode_answer(fail(_("Could not start the command: ") + std::string(error.what()))));
    }
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    JSCContext* context = jsc_value_get_context(value);
    if (!jsc_value_is_string(value)) {
        reply_with(reply, context, encode_answer(fail(_("The request is not valid JSON."))));
        return TRUE;
    }
    g_autofree char* text = jsc_value_to_string(value);
    auto request = parse_bridge_request(text ? text : "");
    if (!request) {
        reply_with(reply, context, encode_answer(fail(request.error())));
        return TRUE;
    }
    auto page = std::make_unique<PageReply>(reply, context);
    const Command* command = find_command(*shell.commands, request->command);
    if (command && command->thread == CommandThread::async) {
        run_on_own_thread(shell, std::move(*request), std::move(page));
        return TRUE;
    }
    // Everything else, unknown commands included, goes through the command thread (or the
    // background thread) so that answers keep the order of the requests there. The completion
    // owns the reply from here on.
    CommandExecutor* thread = command && command->thread == CommandThread::background
                                  ? shell.background_executor
                                  : shell.executor;
    PageReply* owned = page.release();
    auto queued = thread->submit(std::move(request->command), std::move(request->args),
                                 [owned](Result<Json> answer) {
                                     answer_from_ui(std::unique_ptr<PageReply>(owned), answer);
                                 });
    if (!queued) {
        std::unique_ptr<PageReply> refused(owned);
        refused->answer(encode_answer(fail(queued.error())));
    }
    return TRUE;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    auto refuse = [&](const std::string& text) {
        g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
    };
    // Only the page's own view (the one carrying the bridge) is served the page.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (!view || webkit_web_view_get_user_content_manager(view) != shell.bridge)
        return refuse("not available here");
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAsset* asset = find_asset(embedded_assets(), path ? path : "/");
    if (!asset)
        return refuse("the page is missing");
    auto bytes = inflate_asset(*asset);
    if (!bytes)
        return refuse(bytes.error());
    auto* owned = new std::string(std::move(*bytes));
    g_autoptr(GBytes) body = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer s) { delete static_cast<std::string*>(s); },
        owned);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    const std::string content_type(asset->content_type);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // As a header too, so the page's own requests see the type with its charset.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

WebKitWebView* create_automation_view(WebKitAutomationSession*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    GtkWindow* window = create_main_window(shell, true);
    // The application was held from start-up until the driver asked for its view.
    static bool released = false;
    if (!released) {
        released = true;
        g_application_release(G_APPLICATION(shell.application));
    }
    return window_view(window);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Tessary");
    webkit_application_info_set_version(info, TESSARY_VERSION_MAJOR, TESSARY_VERSION_MINOR,
                                        TESSARY_VERSION_PATCH);
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(create_automation_view), data);
}

} // namespace

WebKitUserContentManager* create_bridge(Shell& shell) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // Connected before registering, so no message can arrive without a handler.
    g_signal_connect(manager, "script-message-with-reply-received::tessary",
                     G_CALLBACK(on_bridge_message), &shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tessary",
                                                                           nullptr);
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    return manager;
}

void allow_certificate_for_host(WebKitWebContext* context, GTlsCertificate* certificate,
                                std::string_view host) {
    // WebKit compares this with the host of the address it loads as GLib gives it: an IPv6
    // address without brackets.
    webkit_web_context_allow_tls_certificate_for_host(context, certificate,
                                                      unbracketed_host(host).c_str());
}

Result<void> allow_tls_certificate(Shell& shell, std::string_view host, std::string_view pem) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GTlsCertificate) certificate =
        g_tls_certificate_new_from_pem(pem.data(), static_cast<gssize>(pem.size()), &error);
    if (!certificate)
        return fail(error->message);
    allow_certificate_for_host(shell.context, certificate, host);
    return {};
}

void set_up_web(Shell& shell) {
    const auto data = application_data_folder();
    const auto cache = application_cache_folder();
    // The portal's login cookies and the pages of the private archive live here. WebKit creates
    // its files later under the process's umask; these folders being 0700 keeps them private.
    for (const auto& folder : {data, cache}) {
        if (!folder)
            continue;
        if (auto made = make_folder_private(*folder); !made)
            std::fprintf(stderr, "Tessary: %s\n", made.error().c_str());
    }
    // Without a home folder WebKit keeps its own defaults.
    g_autoptr(WebKitWebsiteDataManager) site_data = webkit_website_data_manager_new(
        "base-data-directory", data ? data->c_str() : nullptr, "base-cache-directory",
        cache ? cache->c_str() : nullptr, nullptr);
    shell.context = webkit_web_context_new_with_website_data_manager(site_data);
    // Cookies survive restarts, so a portal login is kept.
    if (data)
        webkit_cookie_manager_set_persistent_storage(
            webkit_web_context_get_cookie_manager(shell.context),
            (*data / "cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

    webkit_web_context_register_uri_scheme(shell.context, internal_scheme, serve_asset, &shell,
                                           nullptr);
    // Before any page loads, so the page's probe and the portal window see the user's decisions.
    for (const auto& decision : load_certificate_decisions().list)
        if (auto allowed = allow_tls_certificate(shell, decision.host, decision.pem); !allowed)
            g_warning("Skipping the trusted certificate of %s: %s", decision.host.c_str(),
                      allowed.error().c_str());
    handle_downloads(shell);
    if (shell.automation) {
        webkit_web_context_set_automation_allowed(shell.context, TRUE);
        g_signal_connect(shell.context, "automation-started", G_CALLBACK(on_automation_started),
                         &shell);
    }
    shell.bridge = create_bridge(shell);
}

} // namespace tessary::gtk
