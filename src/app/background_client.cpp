#include "app/background_client.hpp"
#include "common/i18n.hpp"
#include "common/program_folders.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tessary {

namespace {

constexpr const char* no_bus_text =
    N_("Cards and watched folders need the desktop's session bus, and this session has none.");
constexpr const char* not_installed_text =
    N_("Cards and watched folders need Tessary's background service, which is not installed.");
constexpr const char* did_not_start_text = N_(
    "Tessary's background service did not start, so cards and watched folders are not available.");
constexpr const char* no_answer_text = N_("Tessary's background service did not answer.");
constexpr const char* unreadable_text =
    N_("Tessary's background service gave an unreadable answer.");

// How long a started service may take to own its name.
constexpr auto start_patience = std::chrono::seconds(5);
constexpr auto start_poll_interval = std::chrono::milliseconds(50);
// A forwarded command answers at once, except remove_card, which waits until every copy from the
// card is flushed and the card is unmounted.
constexpr int call_timeout_ms = 25'000;
constexpr int remove_card_timeout_ms = 10 * 60'000;
constexpr int quit_timeout_ms = 5'000;

GDBusConnection* session_bus() {
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

bool name_has_owner(GDBusConnection* bus) {
    g_autoptr(GVariant) answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", background_bus_name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
    gboolean owned = FALSE;
    if (answer)
        g_variant_get(answer, "(b)", &owned);
    return owned;
}

bool is_unowned_name_error(const GError* error) {
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// Runs in the started service before it execs: a session of its own, so it outlives the caller
// and a signal to the caller's process group (Ctrl+C in a terminal) does not reach it.
void leave_caller_session(gpointer) {
    (void)::setsid();
}

// Starts the service when nobody owns its name, then waits for the name. Two callers at once
// start it once; a copy started beside another's exits by itself (it cannot own the name).
Result<void> start_background(GDBusConnection* bus) {
    static std::mutex starting;
    std::lock_guard guard(starting);
    if (name_has_owner(bus))
        return {};
    auto executable = background_executable();
    if (!executable)
        return fail(_(not_installed_text));
    const std::string program = executable->string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib forks twice, so the service is nobody's zombie. It
    // starts in "/" (a folder it started in could keep a card from being unmounted) and with
    // nothing of the caller's: its standard streams are not the runner's answers.
    const auto flags = static_cast<GSpawnFlags>(
        G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async("/", argv, nullptr, flags, leave_caller_session, nullptr, nullptr, nullptr))
        return fail(_(did_not_start_text));
    const auto deadline = std::chrono::steady_clock::now() + start_patience;
    while (!name_has_owner(bus)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(_(did_not_start_text));
        std::this_thread::sleep_for(start_poll_interval);
    }
    return {};
}

Result<Json> read_answer(GVariant* reply) {
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    auto answer = parse_bounded_json(text ? text : "");
    if (!answer || !answer->is_object())
        return fail(_(unreadable_text));
    if (answer->contains("ok"))
        return std::move((*answer)["ok"]);
    if (auto error = answer->find("error"); error != answer->end() && error->is_string())
        return fail(error->get<std::string>());
    return fail(_(unreadable_text));
}

Result<Json> forward(std::string_view command, const Json& args, int timeout_ms) {
    g_autoptr(GDBusConnection) bus = session_bus();
    if (!bus)
        return fail(_(no_bus_text));
    const std::string request = Json{{"command", command}, {"args", args}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
    // The first call finds out whether the service runs; only a call the bus could not deliver is
    // sent again, after starting the service, so no command ever runs twice.
    for (bool started = false;; started = true) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus, background_bus_name, background_object_path, background_interface, "Call",
            g_variant_new("(s)", request.c_str()), G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
        if (reply)
            return read_answer(reply);
        if (started || !is_unowned_name_error(error))
            return fail(_(no_answer_text));
        if (auto running = start_background(bus); !running)
            return fail(running.error());
    }
}

void on_attached(GObject* bus, GAsyncResult* result, gpointer) {
    // A service that refuses or vanishes meanwhile is attached again when its name comes back.
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
}

void on_background_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer) {
    g_dbus_connection_call(bus, owner, background_object_path, background_interface, "Attach",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms,
                           nullptr, on_attached, nullptr);
}

struct ForwardedCommand {
    const char* name;
    std::vector<ArgSpec> args;
    CommandThread thread = CommandThread::serial;
    int timeout_ms = call_timeout_ms;
};

} // namespace

std::optional<fs::path> background_executable() {
    std::vector<fs::path> candidates;
    if (auto own_folder = running_program_folder()) {
        candidates.push_back(*own_folder / "tessary-background");
        candidates.push_back(*own_folder / TESSARY_LIBEXEC_FROM_BIN / "tessary-desktop" /
                             "tessary-background");
    }
    candidates.push_back(fs::path(TESSARY_LIBEXEC_FOLDER) / "tessary-desktop" /
                         "tessary-background");
    for (const fs::path& candidate : candidates)
        if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    return std::nullopt;
}

Result<void> quit_background() {
    g_autoptr(GDBusConnection) bus = session_bus();
    if (!bus)
        return {};
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, background_bus_name, background_object_path, background_interface, "Quit", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, quit_timeout_ms, nullptr, &error);
    if (reply || is_unowned_name_error(error))
        return {};
    // A service ending at once may leave the bus before it answers: it is gone either way.
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) && !name_has_owner(bus))
        return {};
    return fail(_(no_answer_text));
}

void attach_window_to_background(GDBusConnection* bus) {
    if (!bus)
        return;
    g_bus_watch_name_on_connection(bus, background_bus_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   on_background_appeared, nullptr, nullptr, nullptr);
    GDBusConnection* kept = G_DBUS_CONNECTION(g_object_ref(bus));
    try {
        std::thread([kept] {
            g_autoptr(GDBusConnection) connection = kept;
            // Without the service the window works on; its card commands say why.
            (void)start_background(connection);
        }).detach();
    } catch (const std::system_error&) {
        g_object_unref(kept);
    }
}

void register_background_commands(CommandTable& table) {
    const std::vector<ForwardedCommand> forwarded = {
        {"removable_cards", {{"instancePath", decode_text}}},
        {"import_card", {{"id", decode_text}, {"instancePath", decode_text}}},
        {"stop_card_import", {{"id", decode_text}}},
        {"set_card_choice",
         {{"id", decode_text}, {"choice", decode_text}, {"instancePath", decode_text}}},
        // Waits for the card's copies to be flushed: on a thread of its own, so the other
        // commands keep being answered meanwhile.
        {"remove_card", {{"id", decode_text}}, CommandThread::async, remove_card_timeout_ms},
        {"watched_folders", {}},
        {"save_watched_folders", {{"paths", decode_text_list}, {"instancePath", decode_text}}},
    };
    for (const ForwardedCommand& command : forwarded)
        table.push_back({command.name, command.args, command.thread,
                         [name = std::string(command.name), timeout = command.timeout_ms](
                             const Json& args, AppContext&) -> Result<Json> {
                             return forward(name, args, timeout);
                         }});
}

} // namespace tessary
