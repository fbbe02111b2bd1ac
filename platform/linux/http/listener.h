// The listening sockets: loopback addresses only, each accepted connection handed to the next
// event loop in turn. Sockets and connections are close-on-exec: no program the server's process
// starts holds them. Internal to the HTTP server implementation.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event_loops.h"
#include "loggable.h"

namespace platform::http::detail {

class Listener {
 public:
  // Called on the listener's strand for every accepted connection, with the loop it is bound to.
  using Accepted = std::function<void(Socket socket, EventLoop& loop)>;

  // Binds the loopback addresses `interface` stands for ("localhost" or empty: 127.0.0.1, then ::1
  // where the machine has it; else one literal loopback address) on `port` (0 picks a free port,
  // the same one for every address). The error text when the first address fails or `interface`
  // is not loopback.
  std::optional<std::string> listen(EventLoops& loops, std::uint16_t port, const std::string& interface);
  // The bound port; 0 before listen().
  std::uint16_t port() const { return port_; }
  // Accepts on every address until close(); pauses briefly after a failed accept.
  void accept(Accepted accepted);
  // Stops accepting; the sockets close on the listener's strand. Safe from any thread.
  void close();
  // Frees the sockets; call once the loops have stopped.
  void reset();

 private:
  using Acceptor = boost::asio::ip::tcp::acceptor;

  // Accepts the next connection on `acceptor` for the next loop in turn, on the acceptor's strand.
  void acceptNext(Acceptor& acceptor);
  // On the acceptor's strand: accepts a waiting connection for `loop`, or waits for one.
  void acceptOn(Acceptor& acceptor, EventLoop& loop);
  void waitOn(Acceptor& acceptor, EventLoop& loop);
  // Logs (at most once a second) and accepts again after a pause.
  void acceptFailed(Acceptor& acceptor, const boost::system::error_code& ec);

  EventLoops* loops_ = nullptr;
  Accepted accepted_;
  std::vector<std::unique_ptr<Acceptor>> acceptors_;
  std::uint16_t port_ = 0;
  RateLimitedLog acceptErrors_;  // out of descriptors, each accept fails: one line a second
};

}  // namespace platform::http::detail
