// One WebSocket connection: reads messages into the delegate, writes queued frames in order, and
// keeps the connection alive with pings. Every step runs on the connection's strand: Beast runs
// the steps of its operations (and its ping timer) on the executor bound to their handlers.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>

#include "platform/log.h"
#include "server_core.h"
#include "timing.h"

namespace platform::http::detail {
namespace {

namespace websocket = beast::websocket;

// Frames waiting to be written; a peer that stops reading is disconnected rather than letting
// the queue grow without bound.
constexpr std::size_t kMaxQueuedMessages = 256;

// What the delegate holds: a handle that stays valid after the connection (and the server) is
// gone; it reaches the session only while the session lives.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void enqueue(WebSocketMessage message) = 0;
  virtual void close() = 0;
};

class WebSocketHandle final : public WebSocket {
 public:
  explicit WebSocketHandle(Request handshake) : handshake_(std::move(handshake)) {}
  void attach(std::weak_ptr<Connection> connection) { connection_ = std::move(connection); }

  void send(std::string text) override {
    if (auto connection = connection_.lock()) connection->enqueue({false, std::move(text)});
  }
  void sendBinary(std::string bytes) override {
    if (auto connection = connection_.lock()) connection->enqueue({true, std::move(bytes)});
  }
  void close() override {
    if (auto connection = connection_.lock()) connection->close();
  }
  const Request& handshake() const override { return handshake_; }

 private:
  const Request handshake_;
  std::weak_ptr<Connection> connection_;
};

template <class Stream>
class WebSocketSession final : public Session,
                               public Connection,
                               public std::enable_shared_from_this<WebSocketSession<Stream>> {
 public:
  WebSocketSession(ServerCore& core, Stream stream, Request handshake)
      : core_(core), ws_(std::move(stream)), handle_(std::make_shared<WebSocketHandle>(std::move(handshake))) {}
  ~WebSocketSession() override { core_.remove(this); }

  void run(beast::http::request<beast::http::string_body> upgrade) {
    if (!core_.add(this->shared_from_this())) {
      closeSocket();
      return;
    }
    upgrade_ = std::move(upgrade);
    net::dispatch(strand_, [self = this->shared_from_this()] { self->accept(); });
  }

  void close() override {
    net::post(strand_, [self = this->shared_from_this()] {
      if (self->finished_ || self->closing_ || !self->connected_) return;
      self->closing_ = true;
      self->ws_.async_close(websocket::close_code::normal, self->bound([self](boost::system::error_code ec) {
        if (ec) self->finish(ec);
      }));
    });
  }

  void abort() override {
    net::post(strand_, [self = this->shared_from_this()] {
      self->aborted_ = true;
      self->closeSocket();
    });
  }

  void enqueue(WebSocketMessage message) override {
    net::post(strand_, [self = this->shared_from_this(), message = std::move(message)]() mutable {
      if (self->finished_ || self->closing_ || !self->connected_) return;
      if (self->queue_.size() >= kMaxQueuedMessages) {
        platform::log("HTTP server: WebSocket peer does not read; closing the connection");
        self->closeSocket();
        return;
      }
      self->queue_.push_back(std::move(message));
      if (self->queue_.size() == 1) self->writeFront();
    });
  }

 private:
  void accept() {
    handle_->attach(this->weak_from_this());
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = seconds(core_.limits.headerTimeoutSeconds);
    if (core_.pingIntervalSeconds > 0) {
      // Beast pings after half the idle time without traffic and gives up after the whole of it:
      // a ping every interval, and a peer silent for two intervals is gone.
      timeout.idle_timeout = seconds(2 * core_.pingIntervalSeconds);
      timeout.keep_alive_pings = true;
    } else {
      timeout.idle_timeout = websocket::stream_base::none();
      timeout.keep_alive_pings = false;
    }
    ws_.set_option(timeout);
    ws_.read_message_max(core_.limits.maxWebSocketMessageBytes);
    ws_.async_accept(upgrade_, bound([self = this->shared_from_this()](boost::system::error_code ec) {
      self->upgrade_ = {};
      if (ec) return self->closeSocket();
      self->connected_ = true;
      self->notify([&](WebSocketDelegate& d) { d.webSocketDidConnect(self->handle_, self->handle_->handshake()); });
      self->read();
    }));
  }

  // The handler, run on the connection's strand.
  template <class Handler>
  auto bound(Handler&& handler) {
    return net::bind_executor(strand_, std::forward<Handler>(handler));
  }

  template <class Call>
  void notify(Call&& call) {
    if (auto* delegate = core_.webSocketDelegate) {
      BusyScope busy;
      call(*delegate);
    }
  }

  void writeFront() {
    const auto& message = queue_.front();
    ws_.binary(message.binary);
    ws_.async_write(net::buffer(message.data), bound([self = this->shared_from_this()](boost::system::error_code ec,
                                                                                       std::size_t) {
      if (ec) return self->finish(ec);
      if (self->finished_) return;
      WebSocketMessage sent = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->notify([&](WebSocketDelegate& d) { d.webSocketDidSend(self->handle_, sent); });
      if (!self->queue_.empty() && !self->finished_) self->writeFront();
    }));
  }

  void read() {
    ws_.async_read(readBuffer_, bound([self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec) return self->finish(ec);
      if (self->finished_) return;
      WebSocketMessage message{!self->ws_.got_text(), beast::buffers_to_string(self->readBuffer_.data())};
      self->readBuffer_.consume(self->readBuffer_.size());
      self->notify([&](WebSocketDelegate& d) { d.webSocketDidReceive(self->handle_, message); });
      self->read();
    }));
  }

  // Reports the end once; a clean close by either side (or the server stopping) has no error.
  void finish(boost::system::error_code ec) {
    if (finished_) return;
    finished_ = true;
    // The queue stays: a write in flight still reads its front element.
    closeSocket();
    if (!connected_) return;
    std::optional<std::string> error;
    const bool clean = ec == websocket::error::closed || ec == net::error::eof ||
                       (aborted_ && ec == net::error::operation_aborted);
    if (!clean) error = ec.message();
    notify([&](WebSocketDelegate& d) { d.webSocketDidDisconnect(handle_, error); });
  }

  void closeSocket() {
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  ServerCore& core_;
  websocket::stream<Stream> ws_;
  const Strand strand_{ws_.get_executor()};
  std::shared_ptr<WebSocketHandle> handle_;
  beast::http::request<beast::http::string_body> upgrade_;
  beast::flat_buffer readBuffer_;
  std::deque<WebSocketMessage> queue_;
  bool connected_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool aborted_ = false;
};

}  // namespace

template <class Stream>
void startWebSocketSession(ServerCore& core, Stream stream, beast::http::request<beast::http::string_body> upgrade,
                           Request handshake) {
  std::make_shared<WebSocketSession<Stream>>(core, std::move(stream), std::move(handshake))->run(std::move(upgrade));
}

template void startWebSocketSession<Socket>(ServerCore&, Socket, beast::http::request<beast::http::string_body>,
                                            Request);
template void startWebSocketSession<TlsStream>(ServerCore&, TlsStream, beast::http::request<beast::http::string_body>,
                                               Request);

}  // namespace platform::http::detail
