// What the connection sessions see of the server: its configuration, the router, the handler gate
// and the registry of live sessions. Internal: includes Asio/Beast, so only the server's own
// sources include it.
#pragma once

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "event_loops.h"
#include "handler_gate.h"
#include "loggable.h"
#include "platform/http_server.h"
#include "request_admission.h"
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
  // The room its request body waits for was granted (see ServerCore::reserveBody). From any thread.
  virtual void bodyRoomGranted() {}
};

class ServerCore {
 public:
  // One per event loop, when serving TLS. First, so that it goes last: the sessions' TLS objects
  // must be gone before their contexts are.
  std::vector<std::unique_ptr<ServerTlsContext>> tls;

  // Registers a live session; false when the server is stopping or the connection cap is reached
  // with no connection waiting for a request to close instead (the session then closes itself).
  bool add(const std::shared_ptr<Session>& session);
  void remove(Session* session);
  // Whether the session waits for the peer's next request (or its TLS handshake): such sessions
  // are closed oldest first when the connection cap is reached.
  void setWaiting(Session* session, bool waiting);
  // A TLS handshake begins or ends; beyond maxPendingHandshakes the oldest one is closed.
  void beginHandshake(Session* session);
  void endHandshake(Session* session);
  // Room for a request body of `bytes` within maxBufferedBodyBytes: true when taken now, else the
  // session is queued and its bodyRoomGranted() comes once the room is taken for it. Every taken
  // room is given back with releaseBody.
  bool reserveBody(const std::shared_ptr<Session>& session, std::size_t bytes);
  void releaseBody(std::size_t bytes);
  // The cap on open connections in effect (Limits::maxConnections, kept below the descriptor limit).
  void setConnectionCap(std::size_t cap) { connectionCap_ = cap; }
  // Called (on a server thread) when the open connections fell well below a high peak: the flood
  // is over and its memory can go back to the system.
  std::function<void()> onFloodEnded;
  // Refuses new sessions and aborts the live ones.
  void beginStopping();
  void endStopping();

  Router router;
  HandlerGate gate;
  Limits limits;
  WebSocketDelegate* webSocketDelegate = nullptr;
  double pingIntervalSeconds = 0;
  RateLimitedLog refusedLog;
  // Which requests are taken at all (Server::setRequireServiceHost, setAllowedOrigins); the
  // refusals of each are logged once a second at most.
  HostRule hostRule;
  OriginRule originRule;
  RateLimitedLog misdirectedLog;
  RateLimitedLog forbiddenOriginLog;

 private:
  struct Entry {
    std::weak_ptr<Session> session;
    std::list<Session*>::iterator waiting;
    std::list<Session*>::iterator handshake;
    bool isWaiting = false;
    bool inHandshake = false;
  };
  struct BodyWaiter {
    std::weak_ptr<Session> session;
    std::size_t bytes;
  };
  // The oldest waiting entry of `list` taken off it, as a live session to close.
  std::shared_ptr<Session> takeOldest(std::list<Session*>& list, bool Entry::*flag);

  std::mutex sessionsMutex_;
  bool stopping_ = false;
  std::size_t connectionCap_ = SIZE_MAX;
  std::size_t peak_ = 0;
  std::unordered_map<Session*, Entry> sessions_;
  std::list<Session*> waiting_;     // oldest first
  std::list<Session*> handshakes_;  // oldest first
  std::size_t bodyBytes_ = 0;
  std::deque<BodyWaiter> bodyWaiters_;
};

// Serves one accepted connection, over TLS when `tls` is given.
void startHttpSession(ServerCore& core, Socket socket, SSL_CTX* tls);

// Takes over an upgraded connection; `request` is the handshake as Beast parsed it.
template <class Stream>
void startWebSocketSession(ServerCore& core, Stream stream, beast::http::request<beast::http::string_body> upgrade,
                           Request handshake);

}  // namespace platform::http::detail
