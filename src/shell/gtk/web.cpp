// The web side of the shell: one web context for the whole process (internal scheme, persistent
// site data in the user's data folder, downloads, WebDriver automation) and the page's bridge.
//
// Bridge invariants: the page posts one JSON text {"command","args"} and always gets one JSON
// text back, {"ok":...} or {"error":"..."}, which the injected script turns into a resolved value
// or a rejection with the plain text. Commands run on the UI thread in arrival order, except
// async ones (open_portal, the certificate commands), which run on a worker thread of their own
// and are answered from the UI thread when they end. The reply object and JSC context are touched
// only on the UI thread.
#include "shell/gtk/embedded_assets.hpp"
#include "shell/gtk/shell.hpp"

#include "commands/bridge_request.hpp"
#include "settings/certificates.hpp"

#include <string>
#include <thread>

namespace tessary::gtk {

namespace {

// Injected into the page before its own scripts run. invoke answers with a promise in every case:
// arguments that JSON cannot hold, such as a cyclic object, become a rejection instead of an
// exception at the call, and left-out arguments are sent as {}. settle throws the bare error text,
// so the page's catch receives a string and not an Error object. In __tessaryDragDrop each
// listener has its own try, so one that throws does not keep the event from those after it.
constexpr const char* bridge_script = R"JS((() => {
  const handler = window.webkit.messageHandlers.tessary;
  const listeners = [];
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
  };
  Object.defineProperty(window, "tessaryDesktop", { value: Object.freeze(bridge), enumerable: true });
  Object.defineProperty(window, "__tessaryDragDrop", {
    value: (event) => {
      for (const listener of listeners) {
        try { listener(event); } catch (error) { console.error(error); }
      }
    },
  });
})();)JS";

// Answers a page message with one JSON text, passed as a JavaScript string that settle in the
// script parses. It uses the JSC context, so a worker must come back to the UI thread before
// calling it.
void reply_with(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

// One command on its way from the UI thread to a worker and back. It owns one reference each to
// the reply and the context, taken in on_bridge_message and given back together with the struct.
// The command and app pointers are borrowed: they point at objects in main, which ends through
// _Exit and so never destroys them under a running worker.
struct AsyncCall {
    const Command* command;
    Json args;
    AppContext* app;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string answer;
};

// Body of the worker thread. The inner lambda lets decoding and the command share one early-return
// path: arguments that fail to decode skip the command body, and their error is encoded as the
// answer like a failure of the command itself.
void run_async(AsyncCall* call) {
    call->answer = encode_answer([&]() -> Result<Json> {
        auto decoded = decode_arguments(*call->command, call->args);
        if (!decoded)
            return decoded;
        return call->command->body(*decoded, *call->app);
    }());
    // While the UI thread runs the main loop, this queues the reply there. The first callback
    // sends the answer; the second is the destroy notifier, which releases the references and the
    // call. The worker must not touch the call after this statement, since it may already be
    // deleted.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* done = static_cast<AsyncCall*>(data);
            reply_with(done->reply, done->context, done->answer);
            return G_SOURCE_REMOVE;
        },
        call,
        [](gpointer data) {
            auto* done = static_cast<AsyncCall*>(data);
            webkit_script_message_reply_unref(done->reply);
            g_object_unref(done->context);
            delete done;
        });
}

// Takes one message from the page and sees that it gets a reply, now or later. TRUE tells WebKit
// that the message is handled, also when the answer is an error or is still to come from a worker.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    // Borrowed from the value, so it is not released here; a call that outlives this handler takes
    // its own reference below.
    JSCContext* context = jsc_value_get_context(value);
    if (!jsc_value_is_string(value)) {
        reply_with(reply, context, encode_answer(fail("The request is not valid JSON.")));
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    auto request = parse_bridge_request(text ? text : "");
    g_free(text);
    if (!request) {
        reply_with(reply, context, encode_answer(fail(request.error())));
        return TRUE;
    }
    // The lookup only decides where the command runs. A name that is not in the table goes to
    // dispatch as well, which produces the answer for it.
    const Command* command = find_command(*shell.commands, request->command);
    if (!command || command->thread == CommandThread::ui) {
        reply_with(
            reply, context,
            encode_answer(dispatch(*shell.commands, request->command, request->args, *shell.app)));
        return TRUE;
    }
    // The handler returns before the worker ends, so the call takes its own references to the
    // reply and the context. The arguments are moved out of the request, which is not used again.
    auto* call = new AsyncCall{command,
                               std::move(request->args),
                               shell.app,
                               webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(context)),
                               {}};
    try {
        // Detached, so nobody joins it and the UI thread never waits. If no thread can be started,
        // the constructor throws before run_async begins; the call then still belongs to this
        // function, which answers and frees it itself.
        std::thread(run_async, call).detach();
    } catch (const std::system_error& error) {
        reply_with(
            reply, context,
            encode_answer(fail(std::string("Could not start the command: ") + error.what())));
        webkit_script_message_reply_unref(call->reply);
        g_object_unref(call->context);
        delete call;
    }
    return TRUE;
}

// Answers a request for the internal scheme from the assets embedded in the program. Each way out
// finishes the request exactly once, either through refuse or with the full response at the end.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    auto refuse = [&](const std::string& text) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    };
    // Only the page's own view (the one carrying the bridge) is served the page.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // The scheme belongs to the web context and not to one view, so the asking view is told apart
    // by its content manager, which must be the very object kept in shell.bridge.
    if (!view || webkit_web_view_get_user_content_manager(view) != shell.bridge)
        return refuse("not available here");
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAsset* asset = find_asset(embedded_assets(), path ? path : "/");
    if (!asset)
        return refuse("the page is missing");
    auto bytes = inflate_asset(*asset);
    if (!bytes)
        return refuse(bytes.error());
    // WebKit may read the body after this function has returned, so the bytes move to the heap.
    // The free function deletes them when the last reference to the GBytes goes, and the stream
    // holds one of those.
    auto* owned = new std::string(std::move(*bytes));
    GBytes* body = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer s) { delete static_cast<std::string*>(s); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    const std::string content_type(asset->content_type);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // As a header too, so the page's own requests see the type with its charset.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    // Takes over the headers, which is why they are not released below with the other objects.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

// A file name of the user's download folder that is free: "name.ext", "name (1).ext", ...
std::string free_download_path(const char* suggested) {
    // Only the last part of the suggested name counts: "a/b/report.pdf" gives "report.pdf", so the
    // name cannot choose another folder. A null or empty suggestion becomes "download".
    gchar* base = g_path_get_basename(suggested && *suggested ? suggested : "download");
    std::string name = base;
    g_free(base);
    if (name == "." || name == ".." || name == "/")
        name = "download";
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::string directory = folder ? folder : g_get_home_dir();
    g_mkdir_with_parents(directory.c_str(), 0755);
    std::string stem = name, extension;
    // The number goes before the last extension: a taken "data.tar.gz" becomes "data.tar (1).gz".
    // A dot in first place does not start an extension, so ".profile" becomes ".profile (1)".
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    std::string candidate = directory + "/" + name;
    for (int n = 1; g_file_test(candidate.c_str(), G_FILE_TEST_EXISTS); ++n)
        candidate = directory + "/" + stem + " (" + std::to_string(n) + ")" + extension;
    return candidate;
}

// WebKit wants the destination as a URI, so the path is converted, which also escapes characters
// such as the space before "(1)". TRUE says that the decision has been made here.
gboolean decide_download_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    std::string path = free_download_path(suggested);
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri)
        webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(decide_download_destination),
                     nullptr);
}

// Runs when the driver asks for a view. The window is made before the hold is released, so the
// application always has something keeping it alive. The static flag pairs the single hold of
// on_startup with a single release, however many views the driver asks for.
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
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Tessary");
    webkit_application_info_set_version(info, 0, 1, 9);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(create_automation_view), data);
}

} // namespace

// Makes the content manager that carries the bridge; the caller owns the returned reference. The
// script goes into the top frame only, so embedded frames do not get window.tessaryDesktop.
WebKitUserContentManager* create_bridge(Shell& shell) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // Connected before registering, so no message can arrive without a handler.
    g_signal_connect(manager, "script-message-with-reply-received::tessary",
                     G_CALLBACK(on_bridge_message), &shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tessary",
                                                                           nullptr);
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    return manager;
}

// Makes the web context accept this certificate for this host only. The PEM text is passed with
// its length, as a string_view need not end in a NUL; the host is copied into a string for the
// same reason. Text that does not parse gives an error and changes nothing.
Result<void> allow_tls_certificate(Shell& shell, std::string_view host, std::string_view pem) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GTlsCertificate) certificate =
        g_tls_certificate_new_from_pem(pem.data(), static_cast<gssize>(pem.size()), &error);
    if (!certificate)
        return fail(error->message);
    webkit_web_context_allow_tls_certificate_for_host(shell.context, certificate,
                                                      std::string(host).c_str());
    return {};
}

// Fills shell.context and shell.bridge, so it must run once, before the first window is made. The
// shell's address is handed to several callbacks, so the shell must stay in place as long as the
// context can call them.
void set_up_web(Shell& shell) {
    gchar* data = g_build_filename(g_get_user_data_dir(), "tessary-desktop", nullptr);
    gchar* cache = g_build_filename(g_get_user_cache_dir(), "tessary-desktop", nullptr);
    WebKitWebsiteDataManager* site_data = webkit_website_data_manager_new(
        "base-data-directory", data, "base-cache-directory", cache, nullptr);
    shell.context = webkit_web_context_new_with_website_data_manager(site_data);
    g_object_unref(site_data);
    // Cookies survive restarts, so a portal login is kept.
    gchar* cookies = g_build_filename(data, "cookies.sqlite", nullptr);
    webkit_cookie_manager_set_persistent_storage(
        webkit_web_context_get_cookie_manager(shell.context), cookies,
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_free(cookies);
    g_free(cache);
    g_free(data);

    webkit_web_context_register_uri_scheme(shell.context, internal_scheme, serve_asset, &shell,
                                           nullptr);
    // Before any page loads, so the page's probe and the portal window see the user's decisions.
    for (const auto& decision : load_certificate_decisions())
        if (auto allowed = allow_tls_certificate(shell, decision.host, decision.pem); !allowed)
            g_warning("Skipping the trusted certificate of %s: %s", decision.host.c_str(),
                      allowed.error().c_str());
    g_signal_connect(shell.context, "download-started", G_CALLBACK(on_download_started), nullptr);
    if (shell.automation) {
        webkit_web_context_set_automation_allowed(shell.context, TRUE);
        g_signal_connect(shell.context, "automation-started", G_CALLBACK(on_automation_started),
                         &shell);
    }
    // serve_asset compares against this pointer, so until it is set no view is served the page.
    shell.bridge = create_bridge(shell);
}

} // namespace tessary::gtk
