// Who is at the other end of a loopback connection: the kernel's socket diagnostics (netlink
// sock_diag) name the user owning the client's socket, which TCP itself does not tell (there is
// no SO_PEERCRED for TCP). The loopback server asks before it reads a byte of a request.
#pragma once

#include "common/result.hpp"
#include "common/unique_fd.hpp"

#include <cstdint>
#include <optional>

#include <sys/socket.h>
#include <sys/types.h>

namespace tessary {

// A netlink socket for the kernel's socket diagnostics, owned by one server thread, and the
// sequence number of its last question.
struct PeerCheck {
    UniqueFd netlink;
    std::uint32_t sequence = 0;
};

// Opens the socket diagnostics; the error is the system's description.
Result<PeerCheck> open_peer_check();

// The user owning the socket at the other end of a TCP connection on this computer, looked up by
// the connection's exact address pair (IPv4, IPv6 or IPv4-mapped IPv6) as this side sees it.
// Nothing when the kernel knows no such socket, or none that a process still holds.
std::optional<uid_t> peer_socket_owner(PeerCheck& check, const sockaddr_storage& local,
                                       const sockaddr_storage& peer);

} // namespace tessary
