// The peer check over real loopback sockets: the owner of the other end of a connection for every
// address form, and a server that answers no other account.
#include "loopback/http_client.hpp"
#include "loopback/peer_check.hpp"
#include "loopback/server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>

namespace tessary {
namespace {

using testing::parse_answer;
using testing::send_raw;

constexpr uid_t nobody = 65534;

// Echoes the request's target, so a test can tell an answer from a closed connection.
LoopbackServer start_echo_server() {
    auto started = start_loopback_server("test-peer-echo", [](int connection,
                                                              const HttpRequest& r) {
        (void)write_response(connection, 200, plain_text_type, r.method + "|" + r.target, false);
    });
    EXPECT_TRUE(started.has_value());
    return std::move(*started);
}

sockaddr_storage socket_address(int family, const std::string& text, std::uint16_t port) {
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        ::inet_pton(AF_INET, text.c_str(), &v4.sin_addr);
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        ::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr);
    }
    return address;
}

socklen_t address_size(const sockaddr_storage& address) {
    return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Runs `client` in a child process that has become user nobody; the child's exit code (-1 when
// it did not exit). Only system calls run in the child, since it copies a threaded process.
template <typename Client> int exit_code_as_nobody(Client client) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, nobody) != 0 ||
            ::syscall(SYS_setuid, nobody) != 0)
            ::_exit(100);
        ::_exit(client());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The peer's owner is found by the exact address pair over IPv4, IPv6 and an IPv4 client of a
// dual-stack listener (an IPv4-mapped pair): this process's user for its own connection, nobody
// for a child that became nobody.
TEST(LoopbackPeers, PeerSocketOwnerIsFoundForEveryAddressForm) {
    struct Case {
        int listen_family;
        std::string listen_address;
        int connect_family;
        std::string connect_address;
    };
    const std::vector<Case> cases = {
        {AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
        {AF_INET6, "::1", AF_INET6, "::1"},
        {AF_INET6, "::", AF_INET, "127.0.0.1"},
    };
    auto check = open_peer_check();
    ASSERT_TRUE(check) << check.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen_address + " <- " + c.connect_address);
        UniqueFd listener(::socket(c.listen_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(listener);
        int off = 0;
        if (c.listen_family == AF_INET6)
            ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_storage bound = socket_address(c.listen_family, c.listen_address, 0);
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&bound), address_size(bound)) != 0)
            GTEST_SKIP() << "no " << c.listen_address << " on this computer";
        ASSERT_EQ(::listen(listener.get(), 4), 0);
        socklen_t size = sizeof bound;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &size);
        std::uint16_t port = ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
        sockaddr_storage target = socket_address(c.connect_family, c.connect_address, port);

        // The connection's owner as the accepting side finds it; nothing when none came.
        auto owner_of_next = [&]() -> std::optional<uid_t> {
            sockaddr_storage local{}, peer{};
            socklen_t peer_size = sizeof peer, local_size = sizeof local;
            UniqueFd accepted(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer),
                                        &peer_size, SOCK_CLOEXEC));
            if (!accepted ||
                ::getsockname(accepted.get(), reinterpret_cast<sockaddr*>(&local), &local_size))
                return std::nullopt;
            return peer_socket_owner(*check, local, peer);
        };

        UniqueFd own(::socket(c.connect_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(own.get(), reinterpret_cast<sockaddr*>(&target), address_size(target)),
                  0);
        EXPECT_EQ(owner_of_next(), ::geteuid());

        if (::geteuid() != 0)
            continue;
        // The child keeps its end open until the accepting side closes, so the lookup sees it.
        std::optional<uid_t> foreign;
        std::thread accepting([&] { foreign = owner_of_next(); });
        int code = exit_code_as_nobody([&] {
            int fd = ::socket(c.connect_family, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&target), address_size(target)) != 0)
                return 2;
            char byte;
            return ::recv(fd, &byte, 1, 0) == 0 ? 0 : 3;
        });
        accepting.join();
        EXPECT_EQ(code, 0);
        EXPECT_EQ(foreign, nobody);
    }
}

// A request from another account on this computer is closed without a byte of answer; the
// user's own requests are served as before. Needs root to become that other account.
TEST(LoopbackPeers, AnotherAccountGetsNoAnswer) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a request as another user";
    LoopbackServer server = start_echo_server();
    sockaddr_storage target = socket_address(AF_INET, "127.0.0.1", testing::port_of(server.url));
    int code = exit_code_as_nobody([&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(sockaddr_in)) != 0)
            return 2;
        const char request[] = "GET /private HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != sizeof request - 1)
            return 4;
        char answer[256];
        ssize_t got = ::recv(fd, answer, sizeof answer, 0);
        return got > 0 ? 1 : 0;
    });
    EXPECT_EQ(code, 0) << "1: answered, 2: could not connect, 100: could not become nobody";
    EXPECT_EQ(parse_answer(send_raw(server.url, "GET /own HTTP/1.1\r\n\r\n")).body, "GET|/own");
}

} // namespace
} // namespace tessary
