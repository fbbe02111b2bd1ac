// What the connection sessions see of the server: its configuration, the request handling, the
// handler gate and the registry of live sessions. Internal: includes Asio/Beast, so only the
// server's own sources include it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http_server.h"
#include "static_files.h"

namespace platform::http::detail {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A connection the server closes when it stops.
class Session {
 public:
  virtual ~Session() = default;
  // Closes the connection from any thread (the close runs on the session's strand).
  virtual void abort() = 0;
};

// Lets at most `limit` request handlers run at once. A request that finds every slot taken waits
// in arrival order and runs as soon as a handler finishes; the waiting costs no thread.
class HandlerGate {
 public:
  using Job = std::function<void()>;

  explicit HandlerGate(net::io_context& context) : context_(context) {}
  void setLimit(int limit);

  // Takes a slot and returns true (the caller runs its handler and then calls leave()), or queues
  // the job made by `makeJob` (run later on a server thread, leave() called for it) and returns false.
  template <class MakeJob>
  bool enterOrQueue(MakeJob&& makeJob) {
    std::lock_guard lock(mutex_);
    if (active_ < limit_) {
      ++active_;
      return true;
    }
    waiting_.push_back(makeJob());
    return false;
  }
  void leave();
  // Forgets the waiting jobs (the server is stopping).
  void dropWaiting();

 private:
  net::io_context& context_;
  std::mutex mutex_;
  int limit_ = 4;
  int active_ = 0;
  std::deque<Job> waiting_;
};

class ServerCore {
 public:
  explicit ServerCore(net::io_context& ioContext) : context(ioContext), gate(ioContext) {}

  // The full answer to a request: chain handlers, routes, served folder, own answers; 500 when a
  // handler throws.
  Response handle(const Request& request) const;

  // Registers a live session; false when the server is stopping (the session then closes itself).
  bool add(const std::shared_ptr<Session>& session);
  void remove(Session* session);
  void beginStopping();
  void endStopping();

  net::io_context& context;
  HandlerGate gate;
  std::optional<ssl::context> tls;
  Limits limits;
  WebSocketDelegate* webSocketDelegate = nullptr;
  double pingIntervalSeconds = 0;

  struct Route {
    std::string method;
    std::string path;
    RouteHandler handler;
  };
  std::vector<Route> routes;
  std::vector<ChainHandler> chain;
  std::optional<StaticFolder> folder;

 private:
  std::optional<Response> runChain(std::size_t index, const Request& request) const;
  std::optional<Response> ownAnswer(const Request& request) const;

  std::mutex sessionsMutex_;
  bool stopping_ = false;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
};

// Serves one accepted connection (TLS when the core has a TLS context).
void startHttpSession(ServerCore& core, tcp::socket socket);

// Takes over an upgraded connection; `request` is the handshake as Beast parsed it.
template <class Stream>
void startWebSocketSession(ServerCore& core, Stream stream, beast::http::request<beast::http::string_body> upgrade,
                           Request handshake);

// Printable, bounded form of outside text for log lines.
std::string loggable(std::string_view text);

}  // namespace platform::http::detail
