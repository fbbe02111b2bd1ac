/*
 * Finds the user id behind the far end of a connected TCP socket by asking the kernel over a
 * netlink socket. The lookup reads both addresses of the connection, swaps them to describe the
 * peer's own socket, sends one request and reads one answer. A failure ends it early with the
 * error text set and the uid left empty. No state is kept between calls.
 */
#include "peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::http::detail {
namespace {

// Closes the descriptor on whichever return path is taken. Copying is deleted because two owners
// would close the same number twice; a negative value is held but not closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Copies an address and port of `address` into the diagnostics' form (network byte order).
bool fill(const sockaddr_storage& address, __be16& port, __be32 (&words)[4]) {
  // An IPv4 address fills just the first of the four words, so the other three have to be zeroed
  // beforehand.
  std::memset(words, 0, sizeof words);
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    port = v4.sin_port;
    std::memcpy(words, &v4.sin_addr, sizeof v4.sin_addr);
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = v6.sin6_port;
    std::memcpy(words, &v6.sin6_addr, sizeof v6.sin6_addr);
    return true;
  }
  return false;
}

}  // namespace

PeerOwner loopbackPeerOwner(int fd) {
  PeerOwner owner;
  sockaddr_storage local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    owner.error = errnoText("the connection's addresses");
    return owner;
  }

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag this asks for the one socket with these exact addresses and ports, not for
  // a list.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(peer.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The peer's socket, seen from its side: its own address is our peer address.
  if (!fill(peer, message.request.id.idiag_sport, message.request.id.idiag_src) ||
      !fill(local, message.request.id.idiag_dport, message.request.id.idiag_dst)) {
    owner.error = "not an IP connection";
    return owner;
  }
  // No cookie from an earlier answer is at hand, so the match rests on addresses and ports alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  Descriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) {
    owner.error = errnoText("socket(NETLINK_SOCK_DIAG)");
    owner.unsupported = errno == EPROTONOSUPPORT || errno == EAFNOSUPPORT;
    return owner;
  }
  const timeval timeout{1, 0};
  ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The port id stays zero, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    owner.error = errnoText("sock_diag request");
    return owner;
  }
  // Aligned because the message headers are read in place from this buffer.
  alignas(nlmsghdr) char answer[8192];
  const ssize_t length = ::recv(diag.get(), answer, sizeof answer, 0);
  if (length < 0) {
    owner.error = errnoText("sock_diag answer");
    return owner;
  }
  int left = static_cast<int>(length);
  for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      // The kernel sends errno values negated: -2 becomes 2, ENOENT.
      const int code = -error->error;
      owner.error = code == ENOENT ? std::string("the peer's socket is gone")
                                   : std::string("sock_diag: ") + std::strerror(code);
      return owner;
    }
    // A message too short to hold the whole record is skipped, so the uid is not read past its
    // end.
    if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      owner.uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
      return owner;
    }
  }
  owner.error = "sock_diag gave no answer about the peer";
  return owner;
}

}  // namespace platform::http::detail
