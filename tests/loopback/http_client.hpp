// A raw HTTP/1.x client for the loopback tests: sends exact bytes over a real loopback socket and
// reads everything the server sends until it closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessary::testing {

// The port of "http://127.0.0.1:{port}/".
inline std::uint16_t port_of(std::string_view url) {
    std::string_view rest = url.substr(std::string_view("http://127.0.0.1:").size());
    return static_cast<std::uint16_t>(std::stoi(std::string(rest.substr(0, rest.find('/')))));
}

class Connection {
  public:
    // `receive_limit` is the longest one receive waits before the test gives up on the server.
    explicit Connection(std::string_view url,
                        std::chrono::seconds receive_limit = std::chrono::seconds(10)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_of(url));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // A test never waits forever on a server that does not answer.
        timeval limit{static_cast<time_t>(receive_limit.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { ::close(fd_); }

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }
    void close_sending() { ::shutdown(fd_, SHUT_WR); }
    // Hands each piece the server sends to `take` until it closes (or resets) the connection,
    // for answers too large to hold.
    template <typename Take> void receive_each(Take take) {
        std::vector<char> buffer(1 << 20);
        while (true) {
            ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                return;
            take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        }
    }
    // Everything until the server closes (or resets) the connection.
    std::string receive_all() {
        std::string received;
        char buffer[65536];
        while (true) {
            ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0)
                return received;
            received.append(buffer, static_cast<std::size_t>(got));
        }
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// One request in one piece; the answer bytes.
inline std::string send_raw(std::string_view url, std::string_view request) {
    Connection connection(url);
    connection.send(request);
    return connection.receive_all();
}

struct HttpAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (key == name)
                return value;
        }
        return std::nullopt;
    }
};

// Parses a complete answer; status 0 when the bytes are not one.
inline HttpAnswer parse_answer(std::string_view raw) {
    HttpAnswer answer;
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos || !raw.starts_with("HTTP/1.1 "))
        return answer;
    answer.body = std::string(raw.substr(end + 4));
    std::string_view head = raw.substr(0, end + 2);
    std::size_t line_end = head.find("\r\n");
    answer.status = std::stoi(std::string(head.substr(9, 3)));
    head.remove_prefix(line_end + 2);
    while (!head.empty()) {
        line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        std::size_t colon = line.find(": ");
        answer.headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(line.substr(colon + 2)));
        head.remove_prefix(line_end + 2);
    }
    return answer;
}

inline HttpAnswer request(std::string_view url, std::string_view method, std::string_view target) {
    std::string bytes = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" +
                        "Host: 127.0.0.1\r\n\r\n";
    return parse_answer(send_raw(url, bytes));
}

} // namespace tessary::testing
