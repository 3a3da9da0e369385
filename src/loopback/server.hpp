// The loopback HTTP/1.1 server shared by the local portal and the demo: plain TCP sockets on
// 127.0.0.1, one request per connection, one connection at a time per server, no keep-alive.
//
// Invariants:
// - Only connections whose other end is a socket of this process's own user are answered; the
//   owner is asked of the kernel's socket diagnostics before a byte is read.
// - A client gets `head_deadline` from its accept to send its whole request head, so a slow or
//   trickling client cannot keep the server from everyone else for longer.
// - Files are sent from the open file in bounded memory, whatever their size.
// - Every write has the 2-second send limit (a file's body, each `file_buffer_size` piece of it),
//   so a client that stops reading holds the server no longer than that.
// - A connection is closed with its sending side shut down first; what its client sent past the
//   head is read and dropped for at most a second and 64 KiB before the close, so unread input
//   does not turn the close into a reset that throws away the end of the answer.
// - Every response head is exactly the documented header lines; nothing else is ever sent.
// - resolve_static_path only yields canonical paths that lie inside the (canonical) site root.
// - The listening socket belongs to the server thread alone; the registry record shares only the
//   stop and running flags and the wake-up channel with it. The running flag goes false once,
//   when the accept loop has ended, and never becomes true again.
// - An idle server blocks in poll() on the listening socket and the wake-up channel, so it costs
//   no wake-ups and notices a stop request at once.
#pragma once

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "loopback/peer_check.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tessary {

// The only thing kept of a request: its method (case-sensitive) and its raw target, still
// percent-encoded, query included.
struct HttpRequest {
    std::string method;
    std::string target;
};

// Called once per request on the server thread; writes exactly one response (or none when a write
// fails). The site description lives inside the callable, which the server thread owns.
using RequestHandler = std::function<void(int connection, const HttpRequest& request)>;

// A running server as a registry keeps it. Destroying it sets the stop flag, wakes the server
// thread and joins it, so the old server has stopped accepting before a replacement starts.
struct LoopbackServer {
    std::string url; // "http://127.0.0.1:{port}/"
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<UniqueFd> wake; // eventfd the accept loop polls beside the listener
    std::thread thread;

    LoopbackServer() = default;
    LoopbackServer(LoopbackServer&&) = default;
    LoopbackServer& operator=(LoopbackServer&&) = delete;
    ~LoopbackServer();
};

// Why a server could not start; each carries the system's error text.
struct StartFailure {
    enum class Kind { bind, address, thread } kind;
    std::string error;
};

// Binds 127.0.0.1 on an ephemeral port, opens the peer check and starts the accept loop on a new
// thread with the given name (shortened to the 15 bytes Linux keeps for a thread name). A peer
// check that cannot be opened is a bind failure: the server could not tell whom it answers.
std::expected<LoopbackServer, StartFailure> start_loopback_server(std::string_view thread_name,
                                                                  RequestHandler handler);

// The accept loop; runs on the server thread until the stop flag is seen or accepting fails.
// Connections from other users are closed unanswered.
void serve_connections(UniqueFd listener, PeerCheck peer_check,
                       std::shared_ptr<std::atomic<bool>> stop,
                       std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<UniqueFd> wake,
                       const RequestHandler& handler);

// The time a client has for its whole request head, counted from the accept. A browser on this
// computer sends its head at once; this only ends clients that trickle.
inline constexpr std::chrono::milliseconds head_deadline{5000};

// Reads one request head. Nothing when the client is silent for 2 seconds, closes or sends a
// request line that is not UTF-8; nothing after writing the 400 answer when the head is too long
// or malformed, or when part of it has come but not all of it within `time_for_head`. The
// connection carries the 2-second receive limit already: accepted connections inherit it from
// the listener, which serve_connections gives it.
std::optional<HttpRequest> read_request(int connection,
                                        std::chrono::milliseconds time_for_head = head_deadline);

// Writes the head and, unless `head_only` is set or the body is empty, the body, within the
// 2-second send limit. The error is the system's description of the first failed write. The
// kernel may hold back the last partial segment until the connection is closed, which the caller
// does once the answer is written (serve_connections closes it when the handler returns).
Result<void> write_response(int connection, std::uint16_t status, std::string_view content_type,
                            std::string_view body, bool head_only);

Result<void> write_redirect(int connection, std::string_view location);

std::string_view reason_phrase(std::uint16_t status);

std::string_view content_type_for(const std::filesystem::path& path);

// Maps a request target to a canonical path inside `root` (itself canonical), or nothing. The
// path may name a folder; serve_file makes the final test.
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root,
                                                         std::string_view target);

// A file smaller than this is read and sent with its head in one write; a larger one goes out as
// its head and first part from a buffer of this size (one per server thread), then the rest in
// pieces of `rest_piece_bytes` read into the same buffer. On loopback, reads and writes of such
// pieces measured faster than sendfile, which nginx's `sendfile on` matches and its `sendfile off`
// beats (bench/loopback/run.sh). Memory stays bounded whatever the file's size.
inline constexpr std::size_t file_buffer_size = 64 * 1024;
inline constexpr std::size_t rest_piece_bytes = 32 * 1024;

// Answers 200 with the file, or 500 with `read_failure_text` when it cannot be read. Returns false,
// having written nothing, when the path is not a regular file. A file smaller than the file
// buffer is sent as read, with its head in one write; a larger one's length is its size when it
// is opened, and one that shrinks while it is sent ends the connection early.
bool serve_file(int connection, const std::filesystem::path& path, bool head_only,
                std::string_view read_failure_text);

// The shared plain-text answers.
inline constexpr std::string_view plain_text_type = "text/plain; charset=utf-8";
inline constexpr std::string_view json_type = "application/json; charset=utf-8";
void write_not_found(int connection, bool head_only);

// The part of a target before its first '?' and that part without trailing slashes, the two
// forms the routing tables compare against.
std::string_view target_path(std::string_view target);
std::string_view without_trailing_slashes(std::string_view path);

} // namespace tessary
