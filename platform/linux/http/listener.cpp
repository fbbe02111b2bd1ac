/*
 * Listens on loopback addresses and hands each accepted connection, with the event loop chosen for
 * it, to a callback. Listening comes first, since it sets the loops and opens the acceptors that
 * accepting then uses. Each acceptor runs its own chain, where one accept starts the next, until
 * it is closed. Handlers refer to the listener and its acceptors without owning them, so both must
 * outlive the pending handlers.
 */
#include "listener.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include "loggable.h"
#include "platform/log.h"

namespace platform::http::detail {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Pause before accepting again after a failed accept (e.g. out of file descriptors), so the
// listener does not spin.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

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
  // A failure on the first address fails the whole call; on a later one it is logged and that
  // address is skipped.
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const bool required = i == 0;
    const tcp::endpoint endpoint(addresses[i], port);
    // The strand serialises this acceptor's accept handlers, retry timer and close, even if
    // several threads run the loop.
    auto acceptor = std::make_unique<Acceptor>(net::make_strand(loops[0].context));
    boost::system::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    // Keeps the IPv6 socket off IPv4, which has its own acceptor; the option must be set before
    // bind.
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
  // The loop is picked before the connection arrives because the new socket is created on that
  // loop's context.
  EventLoop& loop = loops_->next();
  acceptor.async_accept(loop.context, [this, &acceptor, &loop](boost::system::error_code ec, Socket socket) {
    // A cancelled accept or a closed acceptor ends the chain here, with no retry.
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      acceptErrors_("HTTP server: accept failed: " + ec.message());
      auto timer = std::make_shared<net::steady_timer>(acceptor.get_executor(), kAcceptRetryDelay);
      // The handler holds the timer's shared pointer; without it the timer would be destroyed on
      // return and the wait cancelled. The acceptor may have been closed during the pause, hence
      // the check.
      timer->async_wait([this, &acceptor, timer](boost::system::error_code) {
        if (acceptor.is_open()) acceptNext(acceptor);
      });
      return;
    }
    // Without it a small response waits for the peer's delayed ACK (about 40 ms on Linux).
    socket.set_option(tcp::no_delay(true), ec);
    // The next accept starts only after this callback returns, so a slow callback holds up this
    // acceptor.
    accepted_(std::move(socket), loop);
    acceptNext(acceptor);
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
