// Fuzzes the loopback server's request reader over a real socket pair. Beyond not crashing: a
// request is only yielded for a head that carries CR LF CR LF, its method and target are
// non-empty UTF-8 without ASCII white space, and the only bytes ever written back are the exact
// 400 answer.
//
// An input whose first byte is 0 to 3 takes the head-deadline path: the rest is sent and the
// client stays connected, as a trickling client does, and the reader gets that many
// milliseconds for the head. It must then come back by itself, and answer 400 whenever the head
// it was sent is unfinished. Any other input is sent whole, followed by the end of input.
#include "common/text.hpp"
#include "loopback/server.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr std::string_view bad_request =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 11\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n\r\nBad request";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool has_ascii_space(std::string_view text) {
    return text.find_first_of(" \t\r\n\v\f") != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // More than the reader ever looks at; the socket buffer holds it all without blocking.
    if (size > 40000)
        return 0;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The deadline path needs a first byte to arrive: with nothing sent the reader would wait out
    // its two seconds of silence instead.
    const bool deadline_path = size > 1 && data[0] <= 3;
    const std::chrono::milliseconds time_for_head(deadline_path ? data[0] : 0);
    if (deadline_path)
        input.remove_prefix(1);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        fail("socketpair");
    tessary::UniqueFd client(ends[0]);
    tessary::UniqueFd server(ends[1]);
    // The limits an accepted connection inherits from the server's listener.
    timeval silence{2, 0};
    ::setsockopt(server.get(), SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence);
    ::setsockopt(server.get(), SOL_SOCKET, SO_SNDTIMEO, &silence, sizeof silence);
    std::size_t written = 0;
    while (written < input.size()) {
        ssize_t sent = ::send(client.get(), input.data() + written, input.size() - written, 0);
        if (sent <= 0)
            fail("send");
        written += static_cast<std::size_t>(sent);
    }
    // Otherwise the client is done: the reader sees end of input instead of waiting out its
    // timeout.
    if (!deadline_path)
        ::shutdown(client.get(), SHUT_WR);

    auto request = deadline_path ? tessary::read_request(server.get(), time_for_head)
                                 : tessary::read_request(server.get());
    server = tessary::UniqueFd();

    std::string answer;
    char buffer[512];
    while (true) {
        ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    if (!answer.empty() && answer != bad_request)
        fail("unexpected answer bytes");
    if (deadline_path && input.find("\r\n\r\n") == std::string_view::npos && answer.empty())
        fail("unfinished head without the 400 answer at the deadline");
    if (request) {
        if (!answer.empty())
            fail("answered 400 and yielded a request");
        if (input.find("\r\n\r\n") == std::string_view::npos)
            fail("request without a complete head");
        if (request->method.empty() || request->target.empty())
            fail("empty token");
        if (!tessary::is_valid_utf8(request->method) || !tessary::is_valid_utf8(request->target))
            fail("token not UTF-8");
        if (has_ascii_space(request->method) || has_ascii_space(request->target))
            fail("token holds white space");
    }
    return 0;
}
