#include "listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>

#include "loggable.h"
#include "platform/log.h"

namespace platform::http::detail {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Acceptor = tcp::acceptor;

// Pause before accepting again after a failed accept (e.g. out of file descriptors), so the
// listener does not spin.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// Asio opens and accepts with plain socket() and accept(), so a program this process starts would
// inherit the listening sockets and the connections: a child that outlives the agent (its watchdog)
// would keep the port bound, and connections would queue there unaccepted. The listener therefore
// makes its sockets itself, close-on-exec from the start, and hands them to Asio.

// A listening socket of `protocol`'s family, close-on-exec and non-blocking, owned by `acceptor`.
void openCloseOnExec(Acceptor& acceptor, const tcp& protocol, boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  acceptor.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// Accepts one waiting connection into `socket`, close-on-exec and non-blocking.
boost::system::error_code acceptCloseOnExec(Acceptor& acceptor, Socket& socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int fd =
      ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  boost::system::error_code ec;
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return ec;
  }
  socket.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// What accept4() reports when nothing is waiting (any more).
bool nothingWaiting(const boost::system::error_code& ec) {
  return ec == net::error::would_block || ec == net::error::try_again;
}

// Failures that concern only the connection being accepted (reset while it waited), after which
// the next one is accepted at once, as Asio's own accept does.
bool acceptAgainAtOnce(const boost::system::error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::interrupted ||
         (ec.category() == boost::system::system_category() && ec.value() == EPROTO);
}

// The loopback addresses `interface` stands for, the required one first.
std::optional<std::string> loopbackAddresses(const std::string& interface, std::vector<net::ip::address>& out) {
  // IPv4 comes first and is therefore the required address; a host without IPv6 can still listen.
  if (interface == "localhost" || interface.empty()) {
    out = {net::ip::make_address_v4("127.0.0.1"), net::ip::make_address_v6("::1")};
    return std::nullopt;
  }
  boost::system::error_code ec;
  const auto address = net::ip::make_address(interface, ec);
  if (!ec) {
    if (!address.is_loopback()) return "\"" + loggable(interface) + "\" is not a loopback address";
    out = {address};
    return std::nullopt;
  }
  return "\"" + loggable(interface) + "\" is not a loopback interface";
}

}  // namespace

std::optional<std::string> Listener::listen(EventLoops& loops, std::uint16_t port, const std::string& interface) {
  loops_ = &loops;
  std::vector<net::ip::address> addresses;
  if (auto error = loopbackAddresses(interface, addresses)) return error;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const bool required = i == 0;
    const tcp::endpoint endpoint(addresses[i], port);
    auto acceptor = std::make_unique<Acceptor>(net::make_strand(loops[0].context));
    boost::system::error_code ec;
    openCloseOnExec(*acceptor, endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) acceptor->set_option(net::ip::v6_only(true), ec);
    if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      const std::string text = endpoint.address().to_string() + " port " + std::to_string(port) + ": " + ec.message();
      if (required) {
        acceptors_.clear();
        return text;
      }
      platform::log("HTTP server: not listening on " + text);
      continue;
    }
    // The first address fixes the port (port 0 picks one); the others listen on the same.
    if (required) port = acceptor->local_endpoint().port();
    acceptors_.push_back(std::move(acceptor));
  }
  port_ = port;
  return std::nullopt;
}

void Listener::accept(Accepted accepted) {
  accepted_ = std::move(accepted);
  for (auto& acceptor : acceptors_) acceptNext(*acceptor);
}

void Listener::acceptNext(Acceptor& acceptor) {
  net::post(acceptor.get_executor(), [this, &acceptor, &loop = loops_->next()] {
    if (acceptor.is_open()) acceptOn(acceptor, loop);
  });
}

void Listener::acceptOn(Acceptor& acceptor, EventLoop& loop) {
  for (;;) {
    Socket socket(loop.context);
    boost::system::error_code ec = acceptCloseOnExec(acceptor, socket);
    if (acceptAgainAtOnce(ec)) continue;
    if (nothingWaiting(ec)) {
      waitOn(acceptor, loop);
      return;
    }
    if (ec) {
      acceptFailed(acceptor, ec);
      return;
    }
    // Without it a small response waits for the peer's delayed ACK (about 40 ms on Linux).
    socket.set_option(tcp::no_delay(true), ec);
    accepted_(std::move(socket), loop);
    // Another connection may be waiting already: the socket's readiness is reported once for all
    // that came together (edge-triggered), so the next accept is tried before any wait.
    acceptNext(acceptor);
    return;
  }
}

void Listener::waitOn(Acceptor& acceptor, EventLoop& loop) {
  acceptor.async_wait(Acceptor::wait_read, [this, &acceptor, &loop](boost::system::error_code ec) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      acceptFailed(acceptor, ec);
      return;
    }
    acceptOn(acceptor, loop);
  });
}

void Listener::acceptFailed(Acceptor& acceptor, const boost::system::error_code& ec) {
  acceptErrors_("HTTP server: accept failed: " + ec.message());
  auto timer = std::make_shared<net::steady_timer>(acceptor.get_executor(), kAcceptRetryDelay);
  timer->async_wait([this, &acceptor, timer](boost::system::error_code) {
    if (acceptor.is_open()) acceptNext(acceptor);
  });
}

void Listener::close() {
  for (auto& acceptor : acceptors_) {
    // Closing runs on the acceptor's strand, not beside its handlers, and may still be pending
    // when this method returns.
    net::post(acceptor->get_executor(), [&acceptor = *acceptor] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    });
  }
}

// Destroys the acceptors at once, so the posted closes and retry timers that refer to them must
// have finished.
void Listener::reset() {
  acceptors_.clear();
  port_ = 0;
}

}  // namespace platform::http::detail
