// Who is at the other end of a loopback TCP connection: the user owning the peer's socket, asked of
// the kernel's socket diagnostics (sock_diag), since TCP carries no credentials of its own. Internal
// to the HTTP server implementation.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform::http::detail {

struct PeerOwner {
  std::optional<uid_t> uid;  // the owner of the peer's socket, when the kernel named one
  std::string error;         // why not: the lookup failed, or no such socket (it closed already)
  bool unsupported = false;  // the kernel offers no TCP socket diagnostics at all
};

// The owner of the socket at the other end of the connected socket `fd`, which must be a TCP
// connection between two addresses of this machine (the peer is then a socket of this network
// namespace). One netlink request; bounded by a one-second receive time-out.
PeerOwner loopbackPeerOwner(int fd);

}  // namespace platform::http::detail
