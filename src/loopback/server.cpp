#include "loopback/server.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <system_error>

namespace tessary {

LoopbackServer::~LoopbackServer() {
    if (!thread.joinable())
        return;
    stop->store(true);
    if (wake && *wake) {
        std::uint64_t one = 1;
        // A full counter still leaves the channel readable, so a failed write changes nothing.
        [[maybe_unused]] auto ignored = ::write(wake->get(), &one, sizeof one);
    }
    thread.join();
}

namespace {

constexpr std::size_t read_chunk = 2048;
constexpr std::size_t head_limit = 16384;
constexpr std::chrono::seconds silence_limit{2};

void set_thread_name(std::string_view name) {
    std::string shortened(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

// Errors that concern only the connection being accepted (the peer went away, a network hiccup);
// accept(2) asks to treat them like "try again".
bool is_transient_accept_error(int error) {
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// Blocks until a connection is pending or the wake-up channel is signalled. False when polling
// itself fails.
bool wait_for_activity(int listener, int wake) {
    std::array<pollfd, 2> watched{{{listener, POLLIN, 0}, {wake, POLLIN, 0}}};
    while (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

timeval to_timeval(std::chrono::microseconds duration) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    return timeval{static_cast<time_t>(seconds.count()),
                   static_cast<suseconds_t>((duration - seconds).count())};
}

void set_receive_limit(int socket) {
    timeval silence = to_timeval(silence_limit);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence);
}

void write_bad_request(int connection) {
    (void)write_response(connection, 400, plain_text_type, "Bad request", false);
}

// Waits until the connection can take more bytes; false once `deadline` has passed first.
bool wait_until_writable(int connection, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd watched{connection, POLLOUT, 0};
        int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Sends every byte of both parts in as few system calls as possible; one gathered write keeps
// a small response in a single segment. The kernel may hold back the last partial segment
// (MSG_MORE): more of the answer follows, or the connection's close, which sends it with the FIN,
// so a small answer and the end of the connection reach the client as one segment instead of
// two. The whole call has the send limit: a client that has not taken all of it by
// then has stopped reading, and the answer ends there. The kernel's own send timeout cannot be
// trusted with this, since a few bytes it lets through now and then to a client that reads
// nothing start its wait over.
Result<void> send_all(int connection, std::string_view head, std::string_view body) {
    const auto deadline = std::chrono::steady_clock::now() + silence_limit;
    std::array<iovec, 2> parts{{{const_cast<char*>(head.data()), head.size()},
                                {const_cast<char*>(body.data()), body.size()}}};
    std::size_t first = 0;
    while (first < parts.size()) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr message{};
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = parts.size() - first;
        ssize_t sent = ::sendmsg(connection, &message, MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait_until_writable(connection, deadline))
                    return fail(system_error_text(ETIMEDOUT));
                continue;
            }
            return fail(system_error_text(errno));
        }
        if (sent == 0)
            return fail("failed to write whole buffer");
        auto left = static_cast<std::size_t>(sent);
        while (left > 0 && first < parts.size()) {
            std::size_t taken = std::min(left, parts[first].iov_len);
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + taken;
            parts[first].iov_len -= taken;
            left -= taken;
            if (parts[first].iov_len == 0)
                ++first;
        }
    }
    return {};
}

// The header lines of a complete head: after the request line, up to the blank line.
std::string_view header_lines(std::string_view head) {
    std::size_t first_end = head.find('\n');
    std::size_t blank = head.find("\r\n\r\n");
    if (first_end == std::string_view::npos || first_end + 1 >= blank + 2)
        return {};
    return head.substr(first_end + 1, blank + 2 - (first_end + 1));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// A web page elsewhere can point a name of its own at 127.0.0.1 (DNS rebinding) and then read
// this server's pages as its own origin. Its requests carry that foreign name in Host, so a Host
// header naming anything but this computer is refused. Requests without one still pass.
bool is_loopback_host(std::string_view lines) {
    while (!lines.empty()) {
        std::size_t end = lines.find('\n');
        std::string_view line = lines.substr(0, end);
        lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos ||
            !equals_ignoring_ascii_case(line.substr(0, colon), "host"))
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() &&
               (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.remove_suffix(1);
        std::string_view host = value.substr(0, value.find(':'));
        if (!equals_ignoring_ascii_case(host, "127.0.0.1") &&
            !equals_ignoring_ascii_case(host, "localhost"))
            return false;
    }
    return true;
}

bool is_hex_digit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c != '%') {
            decoded.push_back(static_cast<char>(c));
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        auto high = static_cast<unsigned char>(text[i + 1]);
        auto low = static_cast<unsigned char>(text[i + 2]);
        if (!is_hex_digit(high) || !is_hex_digit(low))
            return std::nullopt;
        decoded.push_back(static_cast<char>(hex_value(high) * 16 + hex_value(low)));
        i += 2;
    }
    return decoded;
}

bool is_refused_segment(std::string_view segment) {
    if (segment == "." || segment == "..")
        return true;
    if (segment.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
        return true;
    char last = segment.back();
    return last == ' ' || last == '.';
}

bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto inner = path.begin();
    for (const auto& component : root) {
        if (inner == path.end() || *inner != component)
            return false;
        ++inner;
    }
    return true;
}

std::string response_head(std::uint16_t status, std::string_view content_type,
                          std::uint64_t length) {
    std::string head;
    head.reserve(200);
    head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
    head.append(reason_phrase(status)).append("\r\n");
    head.append("Content-Type: ").append(content_type).append("\r\n");
    head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
    head.append("Cache-Control: no-store\r\n");
    head.append("X-Content-Type-Options: nosniff\r\n");
    head.append("Connection: close\r\n\r\n");
    return head;
}

// Reads from `offset` until `buffer` is full or the file ends; the bytes read, or nothing when
// reading fails. A short read that brings in at least `expected` bytes is taken as the end of
// the file, which saves asking again for a file of known size.
std::optional<std::size_t> read_at(int fd, std::span<char> buffer, off_t offset,
                                   std::size_t expected = SIZE_MAX) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        std::size_t wanted = buffer.size() - filled;
        ssize_t got =
            ::pread(fd, buffer.data() + filled, wanted, offset + static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < wanted && filled >= expected)
            break;
    }
    return filled;
}

// The file buffer of the calling server thread, made on its first file and kept until the thread
// ends, so each server holds one.
std::span<char> file_buffer() {
    thread_local std::unique_ptr<char[]> buffer =
        std::make_unique_for_overwrite<char[]>(file_buffer_size);
    return {buffer.get(), file_buffer_size};
}

// Sends the file from `offset` up to `length` in pieces of `rest_piece_bytes`, read into the
// server thread's file buffer. Each piece has the send limit of send_all, so a client that takes
// less than a piece in that time has stopped reading. A failed read or send, or a file that ends
// early, leaves the rest unsent; the connection then closes short of its Content-Length, which
// tells the client the body is incomplete.
void send_file_rest(int connection, int fd, off_t offset, off_t length) {
    std::span<char> buffer = file_buffer().first(rest_piece_bytes);
    while (offset < length) {
        const auto wanted = static_cast<std::size_t>(
            std::min<off_t>(length - offset, static_cast<off_t>(buffer.size())));
        auto got = read_at(fd, buffer.first(wanted), offset, wanted);
        if (!got || *got == 0)
            return;
        offset += static_cast<off_t>(*got);
        if (!send_all(connection, {buffer.data(), *got}, {}))
            return;
    }
}

// Closing a socket whose input holds unread bytes makes Linux reset the connection instead of
// ending it, and the reset throws away whatever of the answer the kernel still holds: the last
// piece waiting for the FIN, or the part of a large file the client has not taken yet. The
// server reads nothing past a request's head, so a client that sent more (a body no route reads,
// stray bytes) would lose its answer. Shutting down the sending side first sends the rest of the
// answer and the FIN; when input is waiting, it is then read and dropped until the client, having
// its answer, closes its end (a lingering close). A client that keeps sending or keeps its end open
// holds the server for at most `linger_time` and `linger_bytes`, after which the reset comes
// anyway.
constexpr std::chrono::milliseconds linger_time{1000};
constexpr std::size_t linger_bytes = 64 * 1024;

void close_without_reset(UniqueFd connection) {
    const int fd = connection.get();
    if (::shutdown(fd, SHUT_WR) != 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + linger_time;
    std::span<char> sink = file_buffer();
    std::size_t drained = 0;
    while (drained < linger_bytes) {
        ssize_t got =
            ::recv(fd, sink.data(), std::min(sink.size(), linger_bytes - drained), MSG_DONTWAIT);
        if (got == 0)
            return;
        if (got > 0) {
            drained += static_cast<std::size_t>(got);
            continue;
        }
        if (errno == EINTR)
            continue;
        // No input was waiting: the close ends the connection without a reset, and the client
        // is not waited for. Bytes that come later meet an answer already sent in full.
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || drained == 0)
            return;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return;
    }
}

} // namespace

std::expected<LoopbackServer, StartFailure> start_loopback_server(std::string_view thread_name,
                                                                  RequestHandler handler) {
    using Kind = StartFailure::Kind;
    auto failure = [](Kind kind) {
        return std::unexpected(StartFailure{kind, system_error_text(errno)});
    };

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener)
        return failure(Kind::bind);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(listener.get(), SOMAXCONN) < 0)
        return failure(Kind::bind);
    // The listener wakes the server once a client's request has come rather than at its
    // connection, which saves a sleep and a wake-up per request; a client that sends nothing is
    // handed over after a second and meets the receive limit as before.
    int one_second = 1;
    ::setsockopt(listener.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &one_second, sizeof one_second);

    sockaddr_in bound{};
    socklen_t bound_size = sizeof bound;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size) < 0)
        return failure(Kind::address);

    auto peer_check = open_peer_check();
    if (!peer_check)
        return std::unexpected(StartFailure{Kind::bind, peer_check.error()});

    LoopbackServer server;
    server.url = "http://127.0.0.1:" + std::to_string(ntohs(bound.sin_port)) + "/";
    server.wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!*server.wake)
        return failure(Kind::thread);
    try {
        server.thread = std::thread(
            [name = std::string(thread_name), listener = std::move(listener),
             peer_check = std::move(*peer_check), stop = server.stop, running = server.running,
             wake = server.wake, handler = std::move(handler)]() mutable {
                set_thread_name(name);
                serve_connections(std::move(listener), std::move(peer_check), stop, running, wake,
                                  handler);
            });
    } catch (const std::system_error& error) {
        // The listener was captured by the lambda that never ran; it is closed with it.
        return std::unexpected(StartFailure{Kind::thread, system_error_text(error.code().value())});
    }
    return server;
}

void serve_connections(UniqueFd listener, PeerCheck peer_check,
                       std::shared_ptr<std::atomic<bool>> stop,
                       std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<UniqueFd> wake,
                       const RequestHandler& handler) {
    // Clears the running flag however the loop ends, after the listener is closed.
    struct RunningFlag {
        std::shared_ptr<std::atomic<bool>> flag;
        UniqueFd listener;
        ~RunningFlag() {
            listener = UniqueFd();
            flag->store(false);
        }
    } state{std::move(running), std::move(listener)};
    int listen_fd = state.listener.get();

    int flags = ::fcntl(listen_fd, F_GETFL);
    if (flags < 0 || ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return;
    sockaddr_storage local{};
    socklen_t local_size = sizeof local;
    if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&local), &local_size) < 0)
        return;
    const uid_t own_user = ::geteuid();
    // Accepted sockets inherit the listener's receive limit, which saves a system call on every
    // connection.
    set_receive_limit(listen_fd);

    while (!stop->load()) {
        // accept4 on Linux never hands the listener's O_NONBLOCK to the new socket, so the
        // connection is already in blocking mode.
        sockaddr_storage peer{};
        socklen_t peer_size = sizeof peer;
        UniqueFd connection(
            ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait_for_activity(listen_fd, wake->get()))
                    return;
                continue;
            }
            if (is_transient_accept_error(errno))
                continue;
            return;
        }
        // Another account on this computer gets no byte of the user's sites; the connection is
        // closed unread and unanswered.
        if (peer_socket_owner(peer_check, local, peer) != own_user)
            continue;
        try {
            if (auto request = read_request(connection.get()))
                handler(connection.get(), *request);
        } catch (const std::exception&) {
            // One failed connection (memory exhausted, say) must not end the server; the client
            // sees the connection close.
        }
        close_without_reset(std::move(connection));
    }
}

std::optional<HttpRequest> read_request(int connection, std::chrono::milliseconds time_for_head) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + time_for_head;
    // Set once the next wait is cut short by the deadline rather than by the silence limit.
    bool waiting_for_deadline = false;
    std::string buffer;
    buffer.reserve(read_chunk);
    std::array<char, read_chunk> chunk;
    while (true) {
        if (buffer.size() > head_limit) {
            write_bad_request(connection);
            return std::nullopt;
        }
        ssize_t got = ::recv(connection, chunk.data(), chunk.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && waiting_for_deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            write_bad_request(connection);
            return std::nullopt;
        }
        if (got <= 0)
            return std::nullopt;
        buffer.append(chunk.data(), static_cast<std::size_t>(got));
        if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos)
            break;
        // Part of a head has come: the rest must come before the deadline.
        auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            write_bad_request(connection);
            return std::nullopt;
        }
        if (left < silence_limit) {
            timeval wait = to_timeval(left);
            ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            waiting_for_deadline = true;
        }
    }

    std::string_view line(buffer);
    line = line.substr(0, line.find('\n'));
    if (!is_valid_utf8(line))
        return std::nullopt;
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    auto tokens = split_white_space(line);
    if (tokens.size() != 3 || !tokens[2].starts_with("HTTP/1.") ||
        !is_loopback_host(header_lines(buffer))) {
        write_bad_request(connection);
        return std::nullopt;
    }
    return HttpRequest{std::string(tokens[0]), std::string(tokens[1])};
}

Result<void> write_response(int connection, std::uint16_t status, std::string_view content_type,
                            std::string_view body, bool head_only) {
    return send_all(connection, response_head(status, content_type, body.size()),
                    head_only ? std::string_view() : body);
}

Result<void> write_redirect(int connection, std::string_view location) {
    std::string head = "HTTP/1.1 302 Found\r\nLocation: ";
    head.append(location).append("\r\n");
    head.append("Content-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
    return send_all(connection, head, {});
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 500:
        return "Internal Server Error";
    default:
        return "Error";
    }
}

std::string_view content_type_for(const std::filesystem::path& path) {
    constexpr std::string_view fallback = "application/octet-stream";
    const std::string name = path.filename().native();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return fallback;
    std::string extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension))
        return fallback;
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> types{{
        {"html", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
    }};
    for (const auto& [known, type] : types) {
        if (extension == known)
            return type;
    }
    return fallback;
}

std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root,
                                                         std::string_view target) {
    auto decoded = percent_decode(target_path(target));
    if (!decoded || !is_valid_utf8(*decoded))
        return std::nullopt;

    std::filesystem::path relative;
    std::string_view rest(*decoded);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty())
            continue;
        if (is_refused_segment(segment))
            return std::nullopt;
        relative /= std::string(segment);
    }
    if (relative.empty() || decoded->ends_with('/'))
        relative /= "index.html";

    // Under a canonical root, a path none of whose own components is a link is canonical as it
    // stands. One look at each of them, without following links, shows that far more cheaply
    // than resolving the whole path again from the file system's root; a link found on the way
    // leaves the answer to the full resolution.
    std::string candidate = root.native();
    for (auto component = relative.begin(); component != relative.end(); ++component) {
        if (!candidate.ends_with('/'))
            candidate.push_back('/');
        candidate.append(component->native());
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) != 0)
            return std::nullopt;
        if (S_ISLNK(info.st_mode))
            break;
        if (std::next(component) == relative.end())
            return std::filesystem::path(std::move(candidate));
        if (!S_ISDIR(info.st_mode))
            return std::nullopt;
    }

    auto canonical = canonical_path(root / relative);
    if (!canonical || !lies_inside(*canonical, root))
        return std::nullopt;
    return canonical;
}

bool serve_file(int connection, const std::filesystem::path& path, bool head_only,
                std::string_view read_failure_text) {
    // Opening first and testing the open file saves a lookup and tests exactly what is read. The
    // path is canonical, so its last component is no link: O_NOFOLLOW keeps a link swapped in
    // after resolution from leading elsewhere, and O_NONBLOCK keeps a FIFO from blocking the open.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    auto read_failure = [&] {
        (void)write_response(connection, 500, plain_text_type, read_failure_text, head_only);
        return true;
    };
    struct stat info {};
    if (!file)
        return is_file(path) ? read_failure() : false;
    if (::fstat(file.get(), &info) != 0)
        return read_failure();
    if (!S_ISREG(info.st_mode))
        return false;

    // The first part is read before the head goes out, so a file that cannot be read at all
    // still gets the 500 answer, and a file that fits the buffer goes out whole with its head in
    // one write.
    std::span<char> buffer = file_buffer();
    off_t length = info.st_size;
    auto first = read_at(file.get(), buffer, 0, static_cast<std::size_t>(length));
    if (!first)
        return read_failure();
    std::string_view type = content_type_for(path);
    if (*first < buffer.size()) {
        // Whatever the file held when it was read, even if its size changed since it was
        // measured.
        (void)write_response(connection, 200, type, {buffer.data(), *first}, head_only);
        return true;
    }
    // A file at least as large as the buffer: the length is taken once (measured again if the
    // file grew past the buffer since), and the rest follows the first part.
    if (length < static_cast<off_t>(buffer.size())) {
        if (::fstat(file.get(), &info) != 0)
            return read_failure();
        length = std::max(info.st_size, static_cast<off_t>(buffer.size()));
    }
    std::string head = response_head(200, type, static_cast<std::uint64_t>(length));
    if (head_only) {
        (void)send_all(connection, head, {});
        return true;
    }
    const auto first_length = static_cast<off_t>(buffer.size());
    if (send_all(connection, head, {buffer.data(), buffer.size()}))
        send_file_rest(connection, file.get(), first_length, length);
    return true;
}

void write_not_found(int connection, bool head_only) {
    (void)write_response(connection, 404, plain_text_type, "Not found", head_only);
}

std::string_view target_path(std::string_view target) {
    return target.substr(0, target.find('?'));
}

std::string_view without_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

} // namespace tessary
