// What the connection sessions see of the server: its configuration, the request handling, the
// handler gate and the registry of live sessions. Internal: includes Asio/Beast, so only the
// server's own sources include it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <deque>
#include <thread>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http_server.h"
#include "static_files.h"
#include "tls.h"

namespace platform::http::detail {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// Connections are bound to their loop's executor directly. A loop normally has one thread, so a
// connection's completions run one after another without a strand; while the watchdog has added
// a thread to a loop (see Worker), the only completions of one HTTP connection that can overlap
// are its own timer's and its handler's tail, and the session's mutex orders those. WebSocket
// connections keep a strand (Beast's stream needs one when its operations overlap).
using LoopExecutor = net::io_context::executor_type;
using Strand = net::strand<LoopExecutor>;
using Socket = tcp::socket::rebind_executor<LoopExecutor>::other;
using TlsStream = ssl::stream<Socket>;

// A connection the server closes when it stops.
class Session {
 public:
  virtual ~Session() = default;
  // Closes the connection from any thread (the close runs on the session's loop).
  virtual void abort() = 0;
};

// One event loop with its own threads. Normally one thread runs it; when every thread of the
// loop is stuck in a handler (a blocking admin-server exchange), the server's watchdog adds a
// thread so the loop's other connections keep moving. A thread whose handler returns finishes
// that one completion and then leaves if another thread of the loop is free, so at most one
// thread at a time runs a loop's completions in general; the others each only finish the
// handler they are in.
class Watchdog;

struct Worker {
  net::io_context context{1};
  SSL_CTX* tls = nullptr;  // this loop's own TLS context (see ServerTlsContext); none for plain HTTP
  Watchdog* watchdog = nullptr;
  std::atomic<int> running{0};         // threads running `context`
  std::atomic<int> busy{0};            // of those, inside a handler or a delegate callback
  std::atomic<std::uint64_t> calls{0};  // handler calls begun, to tell a long call from many short ones
  std::mutex threadsMutex;
  std::vector<std::thread> threads;
};

// Marks the current server thread busy in outside code (handlers, delegate callbacks) for the
// watchdog; does nothing on other threads.
class BusyScope {
 public:
  BusyScope();
  ~BusyScope();
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  Worker* worker_;
};

// Lets at most `limit` request handlers run at once. A request that finds every slot taken waits
// in arrival order and runs on its own strand as soon as a handler finishes; waiting costs no thread.
class HandlerGate {
 public:
  using Job = std::function<void()>;

  void setLimit(int limit);

  // Takes a slot and returns true (the caller runs its handler and then calls leave()), or queues
  // the job made by `makeJob` (run later on `executor`, leave() called for it) and returns false.
  template <class Executor, class MakeJob>
  bool enterOrQueue(const Executor& executor, MakeJob&& makeJob) {
    std::lock_guard lock(mutex_);
    if (active_ < limit_) {
      ++active_;
      return true;
    }
    waiting_.push_back({net::any_io_executor(executor), makeJob()});
    return false;
  }
  void leave();
  // Forgets the waiting jobs (the server is stopping).
  void dropWaiting();

 private:
  struct Waiting {
    net::any_io_executor executor;
    Job job;
  };
  std::mutex mutex_;
  int limit_ = 4;
  int active_ = 0;
  std::deque<Waiting> waiting_;
};

class ServerCore {
 public:
  // One per event loop, when serving TLS. First, so that it goes last: the sessions' TLS objects
  // must be gone before their contexts are.
  std::vector<std::unique_ptr<ServerTlsContext>> tls;

  // The full answer to a request: chain handlers, routes, served folder, own answers; 500 when a
  // handler throws.
  Response handle(const Request& request) const;

  // Registers a live session; false when the server is stopping (the session then closes itself).
  bool add(const std::shared_ptr<Session>& session);
  void remove(Session* session);
  void beginStopping();
  void endStopping();

  HandlerGate gate;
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

// Serves one accepted connection, over TLS when `tls` is given.
void startHttpSession(ServerCore& core, Socket socket, SSL_CTX* tls);

// Takes over an upgraded connection; `request` is the handshake as Beast parsed it.
template <class Stream>
void startWebSocketSession(ServerCore& core, Stream stream, beast::http::request<beast::http::string_body> upgrade,
                           Request handshake);

// Printable, bounded form of outside text for log lines.
std::string loggable(std::string_view text);

}  // namespace platform::http::detail
