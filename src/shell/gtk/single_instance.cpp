// The single-instance lock for sessions without a D-Bus session bus, where GApplication silently
// lets every copy become the first. The first copy binds the abstract Unix socket
// "\0tessary-desktop-<uid>" (nothing on disk, so nothing stale after a crash) and listens on it;
// a later copy finds the name taken, connects, sends its arguments and working folder as one JSON
// line and exits. Peers of another user are ignored.
#include "shell/gtk/shell.hpp"

#include "common/json.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace tessary::gtk {

namespace {

struct LockAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

LockAddress lock_address() {
    LockAddress lock;
    std::string name = "tessary-desktop-" + std::to_string(::getuid());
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
    gchar* folder = g_get_current_dir();
    message["workingFolder"] = folder;
    g_free(folder);
    return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Sends the message to the running copy; true once its socket has taken all of it. A copy that
// is listening always accepts the connection, so no answer is awaited.
bool hand_over(const LockAddress& lock, const std::string& message) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    std::size_t sent = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&lock.address), lock.length) == 0) {
        while (sent < message.size()) {
            ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return sent == message.size();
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

struct Incoming {
    Shell* shell;
    GSocketConnection* connection;
    GDataInputStream* input;
};

void on_message_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* incoming = static_cast<Incoming*>(data);
    // As on the bus: the files among the arguments reach the page, then the window rises.
    g_autofree gchar* line =
        g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr);
    open_files(*incoming->shell, files_of_message(line ? line : ""));
    raise_main_window(*incoming->shell);
    g_object_unref(incoming->input);
    g_io_stream_close(G_IO_STREAM(incoming->connection), nullptr, nullptr);
    g_object_unref(incoming->connection);
    delete incoming;
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    GCredentials* peer =
        g_socket_get_credentials(g_socket_connection_get_socket(connection), nullptr);
    bool same_user = peer && g_credentials_get_unix_user(peer, nullptr) == ::getuid();
    if (peer)
        g_object_unref(peer);
    if (!same_user)
        return TRUE;
    auto* incoming = new Incoming{
        static_cast<Shell*>(data), G_SOCKET_CONNECTION(g_object_ref(connection)),
        g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)))};
    g_data_input_stream_read_line_async(incoming->input, G_PRIORITY_DEFAULT, nullptr,
                                        on_message_read, incoming);
    return TRUE;
}

// Takes ownership of the bound, listening socket `fd`.
void listen_for_later_copies(Shell& shell, int fd) {
    GSocket* socket = g_socket_new_from_fd(fd, nullptr);
    if (!socket) {
        ::close(fd);
        return;
    }
    // Lives as long as the process: the lock is the bound socket.
    GSocketService* service = g_socket_service_new();
    bool added = g_socket_listener_add_socket(G_SOCKET_LISTENER(service), socket, nullptr, nullptr);
    g_object_unref(socket);
    if (!added) {
        g_object_unref(service);
        return;
    }
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &shell);
    g_socket_service_start(service);
}

} // namespace

bool take_instance_lock(Shell& shell, int argc, char** argv) {
    const LockAddress lock = lock_address();
    const std::string message = hand_over_message(argc, argv);
    // A copy that is just ending may still hold the name without answering: try again briefly.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return true;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&lock.address), lock.length) == 0) {
            if (::listen(fd, 16) == 0)
                listen_for_later_copies(shell, fd);
            else
                ::close(fd);
            return true;
        }
        int error = errno;
        ::close(fd);
        if (error != EADDRINUSE)
            return true;
        if (hand_over(lock, message))
            return false;
        g_usleep(100'000);
    }
    return true;
}

} // namespace tessary::gtk
