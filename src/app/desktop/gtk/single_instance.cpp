// The single-instance lock for sessions without a D-Bus session bus, where GApplication silently
// lets every copy become the first. The first copy binds an abstract Unix socket named
// "\0tessary-desktop-<uid>" (nothing on disk, so nothing stale after a crash) and listens on it;
// a later copy finds the name taken, connects, checks that the listener is this user's, sends its
// arguments and working folder as one JSON line and exits. Peers of another user are ignored.
// `tessary-desktop --quit` sends {"quit": true} the same way, and the first copy closes its
// windows.
//
// Abstract names carry no permissions, so another account can bind this user's name first. Such
// a name (or one whose holder does not answer in time) is passed over for the next one, "-1" to
// "-7" appended; every copy walks the names in the same order, so a later copy still finds the
// first one. When no name can be had, this copy runs on its own rather than give the user no
// window.
#include "app/desktop/gtk/single_instance.hpp"
#include "app/desktop/gtk/drops.hpp"
#include "app/desktop/gtk/windows.hpp"

#include "common/gobject_ptr.hpp"
#include "common/json.hpp"
#include "common/unique_fd.hpp"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace tessary::gtk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int lock_names = 8;
// How long a start waits for the holder of a name to take its message (or, for a copy that is just
// ending, to let go of the name) before it passes the name over as unusable.
constexpr auto patience_per_name = std::chrono::seconds(2);

struct LockAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

LockAddress lock_address(int index) {
    LockAddress lock;
    std::string name = "tessary-desktop-" + std::to_string(::getuid());
    if (index > 0)
        name += "-" + std::to_string(index);
    lock.address.sun_family = AF_UNIX;
    // A leading NUL byte puts the name in the abstract namespace.
    std::memcpy(lock.address.sun_path + 1, name.data(), name.size());
    lock.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return lock;
}

std::string hand_over_message(int argc, char** argv) {
    Json message = Json::object();
    message["arguments"] = Json::array();
    for (int i = 0; i < argc; ++i)
        message["arguments"].push_back(argv[i]);
    g_autofree gchar* folder = g_get_current_dir();
    message["workingFolder"] = folder;
    return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

enum class HandOver { done, foreign, failed };

// Connects to the copy holding the name and sends it the message, within `deadline` (a stuck copy
// makes connect or send time out). A listener of another user gets nothing.
HandOver hand_over(const LockAddress& lock, const std::string& message,
                   Clock::time_point deadline) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return HandOver::failed;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return HandOver::failed;
    // For Unix sockets the send timeout bounds connect as well.
    timeval limit{static_cast<time_t>(left.count() / 1'000'000),
                  static_cast<suseconds_t>(left.count() % 1'000'000)};
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&lock.address), lock.length) != 0)
        return HandOver::failed;
    ucred peer{};
    socklen_t peer_size = sizeof peer;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0)
        return HandOver::failed;
    if (peer.uid != ::getuid())
        return HandOver::foreign;
    std::size_t sent = 0;
    while (sent < message.size()) {
        ssize_t n =
            ::send(socket.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return HandOver::failed;
        sent += static_cast<std::size_t>(n);
    }
    return HandOver::done;
}

bool is_quit_message(std::string_view line) {
    Json message = Json::parse(line, nullptr, false);
    return message.is_object() && message.contains("quit") && message["quit"] == true;
}

// The files a later copy hands over: its arguments after the program name, resolved against
// its working folder.
std::vector<std::string> files_of_message(std::string_view line) {
    Json message = Json::parse(line, nullptr, false);
    if (!message.is_object() || !message["arguments"].is_array() ||
        !message["workingFolder"].is_string())
        return {};
    const std::string folder = message["workingFolder"].get<std::string>();
    std::vector<std::string> files;
    const Json& arguments = message["arguments"];
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (!arguments[i].is_string())
            continue;
        g_autofree gchar* path = g_canonicalize_filename(
            arguments[i].get_ref<const std::string&>().c_str(), folder.c_str());
        files.emplace_back(path);
    }
    return files;
}

// One later copy's connection while its message is read.
struct Incoming {
    Shell* shell;
    GObjectPtr<GSocketConnection> connection;
    GObjectPtr<GDataInputStream> input;
};

void on_message_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Incoming> incoming(static_cast<Incoming*>(data));
    // As on the bus: the files among the arguments reach the page, then the window rises.
    g_autofree gchar* line =
        g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr);
    if (line && is_quit_message(line)) {
        close_all_windows(*incoming->shell);
        g_io_stream_close(G_IO_STREAM(incoming->connection.get()), nullptr, nullptr);
        return;
    }
    open_files(*incoming->shell, files_of_message(line ? line : ""));
    raise_main_window(*incoming->shell);
    g_io_stream_close(G_IO_STREAM(incoming->connection.get()), nullptr, nullptr);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    g_autoptr(GCredentials) peer =
        g_socket_get_credentials(g_socket_connection_get_socket(connection), nullptr);
    if (!peer || g_credentials_get_unix_user(peer, nullptr) != ::getuid())
        return TRUE;
    auto incoming = std::make_unique<Incoming>(
        static_cast<Shell*>(data),
        GObjectPtr<GSocketConnection>(G_SOCKET_CONNECTION(g_object_ref(connection))),
        GObjectPtr<GDataInputStream>(
            g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)))));
    GDataInputStream* input = incoming->input.get();
    g_data_input_stream_read_line_async(input, G_PRIORITY_DEFAULT, nullptr, on_message_read,
                                        incoming.release());
    return TRUE;
}

// Takes the bound, listening socket over.
void listen_for_later_copies(Shell& shell, UniqueFd listening) {
    g_autoptr(GSocket) socket = g_socket_new_from_fd(listening.get(), nullptr);
    if (!socket)
        return;
    listening.release();
    g_autoptr(GSocketService) service = g_socket_service_new();
    if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(service), socket, nullptr, nullptr))
        return;
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &shell);
    g_socket_service_start(service);
    // Lives as long as the process: the lock is the bound socket.
    (void)g_steal_pointer(&service);
}

} // namespace

bool take_instance_lock(Shell& shell, int argc, char** argv) {
    const std::string message = hand_over_message(argc, argv);
    for (int index = 0; index < lock_names; ++index) {
        const LockAddress lock = lock_address(index);
        const Clock::time_point deadline = Clock::now() + patience_per_name;
        // A copy that is just ending may still hold the name without answering: try again
        // briefly.
        for (;;) {
            UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!socket)
                return true;
            if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&lock.address),
                       lock.length) == 0) {
                if (::listen(socket.get(), 16) == 0)
                    listen_for_later_copies(shell, std::move(socket));
                return true;
            }
            if (errno != EADDRINUSE)
                return true;
            HandOver outcome = hand_over(lock, message, deadline);
            if (outcome == HandOver::done)
                return false;
            if (outcome == HandOver::foreign || Clock::now() >= deadline)
                break;
            g_usleep(100'000);
        }
    }
    return true;
}

void ask_locked_copy_to_quit() {
    const std::string message = "{\"quit\":true}\n";
    // The first copy holds the first name no other account took; a name nobody holds refuses the
    // connection at once.
    for (int index = 0; index < lock_names; ++index)
        if (hand_over(lock_address(index), message, Clock::now() + patience_per_name) ==
            HandOver::done)
            return;
}

} // namespace tessary::gtk
