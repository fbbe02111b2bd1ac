// What the connection sessions see of the server: its configuration, the router, the handler gate
// and the registry of live sessions. Internal: includes Asio/Beast, so only the server's own
// sources include it.
#pragma once

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "event_loops.h"
#include "handler_gate.h"
#include "platform/http_server.h"
#include "router.h"
#include "tls.h"

namespace platform::http::detail {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// Connections are bound to their loop's executor directly. A loop normally has one thread, so a
// connection's completions run one after another without a strand; while the watchdog has added
// a thread to a loop (see event_loops.h), the only completions of one HTTP connection that can
// overlap are its own timer's and its handler's tail, and the session's mutex orders those.
// WebSocket connections keep a strand (Beast's stream needs one when its operations overlap).
using Strand = net::strand<LoopExecutor>;
using TlsStream = ssl::stream<Socket>;

// A connection the server closes when it stops.
class Session {
 public:
  virtual ~Session() = default;
  // Closes the connection from any thread (the close runs on the session's loop).
  virtual void abort() = 0;
};

class ServerCore {
 public:
  // One per event loop, when serving TLS. First, so that it goes last: the sessions' TLS objects
  // must be gone before their contexts are.
  std::vector<std::unique_ptr<ServerTlsContext>> tls;

  // Registers a live session; false when the server is stopping (the session then closes itself).
  bool add(const std::shared_ptr<Session>& session);
  void remove(Session* session);
  // Refuses new sessions and aborts the live ones.
  void beginStopping();
  void endStopping();

  Router router;
  HandlerGate gate;
  Limits limits;
  WebSocketDelegate* webSocketDelegate = nullptr;
  double pingIntervalSeconds = 0;

 private:
  std::mutex sessionsMutex_;
  bool stopping_ = false;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
};

// Serves one accepted connection, over TLS when `tls` is given.
void startHttpSession(ServerCore& core, Socket socket, SSL_CTX* tls);

// Takes over an upgraded connection; `request` is the handshake as Beast parsed it.
template <class Stream>
void startWebSocketSession(ServerCore& core, Stream stream, beast::http::request<beast::http::string_body> upgrade,
                           Request handshake);

}  // namespace platform::http::detail
