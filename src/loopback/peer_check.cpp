#include "loopback/peer_check.hpp"

#include "common/fs.hpp"

#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>

namespace tessary {

namespace {

// The longest the server waits for the kernel's answer about a peer.
constexpr timeval diagnostics_limit{1, 0};

// Asks the kernel once over `check` for the TCP socket with this exact address pair, as that
// socket sees it; the answer's first message for this question, or nothing.
std::optional<inet_diag_msg> ask_socket_diagnostics(PeerCheck& check, const inet_diag_sockid& id,
                                                    std::uint8_t family) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } question{};
    question.header.nlmsg_len = sizeof question;
    question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    question.header.nlmsg_flags = NLM_F_REQUEST;
    question.header.nlmsg_seq = ++check.sequence;
    question.body.sdiag_family = family;
    question.body.sdiag_protocol = IPPROTO_TCP;
    question.body.idiag_states = ~0u;
    question.body.id = id;
    while (::send(check.netlink.get(), &question, sizeof question, 0) < 0) {
        if (errno != EINTR)
            return std::nullopt;
    }
    // One socket's record is well under 1 KiB; the buffer is aligned for the message headers.
    alignas(nlmsghdr) std::array<char, 4096> answer;
    while (true) {
        ssize_t got = ::recv(check.netlink.get(), answer.data(), answer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        auto left = static_cast<unsigned int>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            // An answer to an earlier question whose wait ran out is skipped.
            if (message->nlmsg_seq != question.header.nlmsg_seq)
                continue;
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return std::nullopt;
            inet_diag_msg record;
            std::memcpy(&record, NLMSG_DATA(message), sizeof record);
            return record;
        }
    }
}

} // namespace

Result<PeerCheck> open_peer_check() {
    PeerCheck check;
    check.netlink = UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!check.netlink)
        return fail(system_error_text(errno));
    ::setsockopt(check.netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &diagnostics_limit,
                 sizeof diagnostics_limit);
    return check;
}

std::optional<uid_t> peer_socket_owner(PeerCheck& check, const sockaddr_storage& local,
                                       const sockaddr_storage& peer) {
    if (local.ss_family != peer.ss_family)
        return std::nullopt;
    // The peer's socket has the peer's address as its source and ours as its destination.
    inet_diag_sockid id{};
    if (peer.ss_family == AF_INET) {
        const auto& near = reinterpret_cast<const sockaddr_in&>(local);
        const auto& far = reinterpret_cast<const sockaddr_in&>(peer);
        id.idiag_sport = far.sin_port;
        id.idiag_dport = near.sin_port;
        std::memcpy(id.idiag_src, &far.sin_addr, sizeof far.sin_addr);
        std::memcpy(id.idiag_dst, &near.sin_addr, sizeof near.sin_addr);
    } else if (peer.ss_family == AF_INET6) {
        // The kernel looks an IPv4-mapped pair up among the IPv4 sockets itself.
        const auto& near = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& far = reinterpret_cast<const sockaddr_in6&>(peer);
        id.idiag_sport = far.sin6_port;
        id.idiag_dport = near.sin6_port;
        std::memcpy(id.idiag_src, &far.sin6_addr, sizeof far.sin6_addr);
        std::memcpy(id.idiag_dst, &near.sin6_addr, sizeof near.sin6_addr);
    } else {
        return std::nullopt;
    }
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    auto record = ask_socket_diagnostics(check, id, static_cast<std::uint8_t>(peer.ss_family));
    // When the pair has no connected socket the lookup may fall back to a listener on the
    // peer's port, and a socket whose process let go of it reports no owner of its own: neither
    // stands for the client. A socket no process holds has inode 0.
    if (!record || record->idiag_state == TCP_LISTEN || record->idiag_inode == 0 ||
        record->id.idiag_sport != id.idiag_sport || record->id.idiag_dport != id.idiag_dport)
        return std::nullopt;
    return record->idiag_uid;
}

} // namespace tessary
