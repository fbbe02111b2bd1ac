// Local named connections over abstract Unix sockets (SOCK_SEQPACKET): the server's socket and its
// peers are GLib fd sources on the main loop; the client side is a blocking exchange with a time
// limit.
#include "platform/local_connection.h"

#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <map>

#include "platform/log.h"

namespace platform {
namespace {

namespace lc = localconnection;

// Peers served at once; further ones are closed at once (a peer asks once and goes).
constexpr std::size_t kMaxPeers = 32;

// The address of the abstract socket "@<socket name>" and its length.
bool abstractAddress(const std::string& name, sockaddr_un& address, socklen_t& length) {
  const std::string socket = lc::socketName(name);
  // The extra 1 is the leading zero byte that marks an abstract address. With the 108-byte
  // sun_path of Linux, a socket name may have up to 107 bytes.
  if (name.empty() || socket.size() + 1 > sizeof(address.sun_path)) return false;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, socket.data(), socket.size());
  // In an abstract address every counted byte belongs to the name, so the length must stop at its
  // last character. A 10-byte socket name gives 2 + 1 + 10 = 13; passing sizeof address would name
  // a different socket.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket.size());
  return true;
}

// The kernel recorded these credentials when the peer connected, so they do not depend on anything
// the peer sends. A failed lookup counts as another user.
bool sameUser(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::geteuid();
}

// Serves one string, the root object, to processes of the same user. registerName() starts
// listening, onListen() admits peers, and onPeer() hands each packet to answer(). The GLib sources
// hold a plain pointer to this object, so the destructor must remove them all. The delegate is not
// owned and must stay valid while it is set; without one, new peers are closed and requests go
// unanswered.
class LinuxLocalConnection : public LocalConnection {
 public:
  ~LinuxLocalConnection() override {
    for (auto& [fd, source] : peers_) {
      // The source goes before its descriptor is closed, so the loop does not watch a closed or
      // reused number.
      g_source_remove(source);
      ::close(fd);
    }
    if (listenSource_) g_source_remove(listenSource_);
    if (listenFd_ >= 0) ::close(listenFd_);
  }

  void setDelegate(ConnectionDelegate* delegate) override { delegate_ = delegate; }
  void setRootObject(std::string text) override { rootObject_ = std::move(text); }

  bool registerName(const std::string& name) override {
    // One name per connection: a second call fails and leaves the first registration in place.
    if (listenFd_ >= 0) return false;
    sockaddr_un address;
    socklen_t length = 0;
    if (!abstractAddress(name, address, length)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return false;
    }
    listenFd_ = fd;
    listenSource_ = g_unix_fd_add(fd, G_IO_IN, &LinuxLocalConnection::onListen, this);
    return true;
  }

 private:
  static gboolean onListen(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<LinuxLocalConnection*>(data);
    // Takes every waiting peer in one wake-up. The listening socket is non-blocking, so accept4
    // fails once the queue is empty instead of stalling the main loop.
    for (;;) {
      const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (peer < 0) break;
      // The user is checked first, so the delegate is not consulted about another user's process.
      if (!sameUser(peer) || self->peers_.size() >= kMaxPeers || !self->delegate_ ||
          !self->delegate_->shouldMakeNewConnection()) {
        ::close(peer);
        continue;
      }
      self->peers_[peer] = g_unix_fd_add(peer, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                         &LinuxLocalConnection::onPeer, self);
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean onPeer(gint fd, GIOCondition condition, gpointer data) {
    auto* self = static_cast<LinuxLocalConnection*>(data);
    if (condition & G_IO_IN) {
      std::string packet(lc::kMaxMessageBytes + 1, '\0');
      // MSG_TRUNC makes recv return the packet's full length even when the buffer is smaller, so
      // an oversized packet shows up as longer than kMaxMessageBytes instead of passing as a
      // shorter one.
      const ssize_t n = ::recv(fd, packet.data(), packet.size(), MSG_TRUNC);
      if (n > 0) {
        packet.resize(static_cast<std::size_t>(n));
        self->answer(fd, packet);
        return G_SOURCE_CONTINUE;
      }
      // Nothing to read just now, so the peer stays. A result of 0 (the peer closed) or another
      // error falls through to the cleanup.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    }
    // Returning G_SOURCE_REMOVE destroys the source, so its entry must go as well, or the
    // destructor would remove the same id again.
    self->peers_.erase(fd);
    ::close(fd);
    return G_SOURCE_REMOVE;
  }

  void answer(int fd, const std::string& packet) {
    const auto request = lc::decodeMessage(packet);
    if (!request || !delegate_) return;
    // The delegate logs a signature that does not match; the peer gets no answer.
    if (!delegate_->authenticateComponents(request->components, request->signature)) return;
    if (request->components.size() != 1 || request->components[0] != lc::kRootObjectRequest) return;
    lc::Message reply{{rootObject_}, {}};
    reply.signature = delegate_->authenticationDataForComponents(reply.components);
    if (const auto encoded = lc::encodeMessage(reply)) {
      // MSG_NOSIGNAL turns a send to a departed peer into an error instead of a SIGPIPE that could
      // end the process.
      [[maybe_unused]] const auto sent = ::send(fd, encoded->data(), encoded->size(), MSG_NOSIGNAL);
    }
  }

  ConnectionDelegate* delegate_ = nullptr;
  std::string rootObject_;
  int listenFd_ = -1;
  guint listenSource_ = 0;
  std::map<int, guint> peers_;
};

class LinuxLocalConnections : public LocalConnections {
 public:
  std::unique_ptr<LocalConnection> makeConnection() override { return std::make_unique<LinuxLocalConnection>(); }
};

}  // namespace

LocalConnections& LocalConnections::shared() {
  static auto* connections = new LinuxLocalConnections();
  return *connections;
}

namespace localconnection {

// Sends one signed request and accepts only a reply of a single component whose signature the
// delegate confirms. Every failure gives an empty result, so callers cannot tell a missing server
// from a refused request or a timeout.
std::optional<std::string> readRootObject(const std::string& name, ConnectionDelegate& delegate,
                                          std::chrono::milliseconds timeout) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!abstractAddress(name, address, length)) return std::nullopt;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return std::nullopt;
  Message request{{std::string(kRootObjectRequest)}, {}};
  request.signature = delegate.authenticationDataForComponents(request.components);
  const auto packet = encodeMessage(request);
  if (!packet || ::send(fd, packet->data(), packet->size(), MSG_NOSIGNAL) < 0) return std::nullopt;
  pollfd waitFor{fd, POLLIN, 0};
  // A server that rejects a request sends nothing back, so the wait for the reply needs this
  // limit.
  if (::poll(&waitFor, 1, static_cast<int>(timeout.count())) <= 0 || !(waitFor.revents & POLLIN)) return std::nullopt;
  std::string reply(kMaxMessageBytes + 1, '\0');
  const ssize_t n = ::recv(fd, reply.data(), reply.size(), MSG_TRUNC);
  if (n <= 0) return std::nullopt;
  reply.resize(static_cast<std::size_t>(n));
  const auto message = decodeMessage(reply);
  if (!message || message->components.size() != 1) return std::nullopt;
  if (!delegate.authenticateComponents(message->components, message->signature)) return std::nullopt;
  return message->components[0];
}

}  // namespace localconnection
}  // namespace platform
