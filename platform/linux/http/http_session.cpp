// One HTTP connection (plain or TLS): reads requests with time limits and size caps, answers them
// through the server core, keeps the connection alive, and hands WebSocket upgrades over.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <charconv>
#include <chrono>
#include <strings.h>

#include "server_core.h"

namespace platform::http::detail {
namespace {

namespace bhttp = beast::http;

// Most a connection may still send after an error answer before it is closed, and for how long:
// enough for a client to finish sending a body a few times over the cap and then read the answer.
constexpr std::size_t kDrainBytes = 4 << 20;
constexpr auto kDrainTime = std::chrono::seconds(5);
// Time for the TLS close_notify exchange.
constexpr auto kTlsShutdownTime = std::chrono::seconds(2);

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

bool validValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void appendNumber(std::string& out, std::size_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Writes the response head and body into `out`. Framing headers (Content-Length,
// Transfer-Encoding, Connection) are the server's; everything else is sent as given.
void serialize(const Response& response, bool head, bool& keepAlive, int requestVersion, std::string& out) {
  out.clear();
  const int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
  out += response.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  appendNumber(out, static_cast<std::size_t>(status));
  out += ' ';
  if (validValue(response.reason)) out += response.reason;
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (!validName(name) || !validValue(value)) continue;
    if (sameName(name, "Connection")) {
      if (sameName(value, "close")) keepAlive = false;
      continue;
    }
    if (sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding")) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  const bool bodiless = status < 200 || status == 204 || status == 304;
  if (!bodiless) {
    out += "Content-Length: ";
    appendNumber(out, response.body.size());
    out += "\r\n";
  }
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (requestVersion == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!bodiless && !head) out += response.body;
}

Request convert(const bhttp::request<bhttp::string_body>& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.path = request.target.substr(0, request.target.find('?'));
  request.headers.reserve(8);
  for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
  return request;
}

template <class Stream>
class HttpSession final : public Session, public std::enable_shared_from_this<HttpSession<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  HttpSession(ServerCore& core, Socket socket)
      : core_(core), stream_(makeStream(core, std::move(socket))), timerStep_(timerStep(core.limits)) {}
  ~HttpSession() override { core_.remove(this); }

  void run() {
    if (!core_.add(this->shared_from_this())) {
      closeNow();
      return;
    }
    if constexpr (kTls) {
      setDeadline(seconds(core_.limits.headerTimeoutSeconds));
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](boost::system::error_code ec) {
                                if (ec) return self->closeNow();
                                self->readRequest();
                              });
    } else {
      readRequest();
    }
  }

  void abort() override {
    net::post(executor_, [self = this->shared_from_this()] { self->closeNow(); });
  }

 private:
  static Stream makeStream(ServerCore& core, Socket socket) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *core.tls);
    } else {
      return Stream(std::move(socket));
    }
  }

  PlainStream& lowest() { return beast::get_lowest_layer(stream_); }

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(core_.limits.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(core_.limits.maxBodyBytes);
    if (buffer_.size() == 0 && !firstRequest_) {
      // Between requests the idle limit applies; once bytes arrive, the head must follow in time.
      setDeadline(seconds(core_.limits.idleTimeoutSeconds));
      stream_.async_read_some(buffer_.prepare(kReadChunk), [self = this->shared_from_this()](
                                                                boost::system::error_code ec, std::size_t n) {
        if (ec) return self->closeNow();
        self->buffer_.commit(n);
        self->readHeader();
      });
      return;
    }
    readHeader();
  }

  void readHeader() {
    firstRequest_ = false;
    setDeadline(seconds(core_.limits.headerTimeoutSeconds));
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                               self->onHeader(ec);
                             });
  }

  void onHeader(boost::system::error_code ec) {
    if (ec) return onReadError(ec);
    auto& message = parser_->get();
    if (beast::websocket::is_upgrade(message)) return upgrade();
    if (const auto length = parser_->content_length(); length && *length > core_.limits.maxBodyBytes) {
      return answerError(413, "Payload Too Large");
    }
    const auto expect = message[bhttp::field::expect];
    if (!parser_->is_done() && sameName(expect, "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      setDeadline(seconds(core_.limits.bodyTimeoutSeconds));
      net::async_write(stream_, net::buffer(kContinue),
                       [self = this->shared_from_this()](boost::system::error_code writeError, std::size_t) {
                         if (writeError) return self->closeNow();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return process();
    setDeadline(seconds(core_.limits.bodyTimeoutSeconds));
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (ec) return self->onReadError(ec);
                        self->process();
                      });
  }

  void onReadError(boost::system::error_code ec) {
    if (ec == bhttp::error::body_limit) return answerError(413, "Payload Too Large");
    if (ec == bhttp::error::header_limit) return answerError(431, "Request Header Fields Too Large");
    // Malformed input is answered; a connection that ended or timed out is just closed.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return answerError(400, "Bad Request");
    }
    closeNow();
  }

  void process() {
    // No time limit while the handlers run; the answer's write sets the next one.
    clearDeadline();
    auto message = parser_->release();
    parser_.reset();
    keepAlive_ = message.keep_alive();
    requestVersion_ = message.version();
    head_ = message.method() == bhttp::verb::head;
    Request request = convert(message);
    request.body = std::move(message.body());

    const bool now = core_.gate.enterOrQueue(executor_, [&] {
      return [self = this->shared_from_this(), request = std::move(request)]() { self->respond(request); };
    });
    if (now) {
      respond(request);
      core_.gate.leave();
    }
  }

  void respond(const Request& request) {
    Response response;
    {
      BusyScope busy;
      response = core_.handle(request);
    }
    write(response);
  }

  void write(const Response& response) {
    serialize(response, head_, keepAlive_, requestVersion_, out_);
    setDeadline(seconds(core_.limits.bodyTimeoutSeconds));
    net::async_write(stream_, net::buffer(out_),
                     [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                       if (ec) return self->closeNow();
                       if (!self->keepAlive_) return self->closeGracefully();
                       self->readRequest();
                     });
  }

  void answerError(int status, std::string reason) {
    keepAlive_ = false;
    head_ = false;
    const Response response = Response::text(status, reason, reason);
    serialize(response, false, keepAlive_, 11, out_);
    setDeadline(seconds(core_.limits.bodyTimeoutSeconds));
    net::async_write(stream_, net::buffer(out_),
                     [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                       if (ec) return self->closeNow();
                       self->closeGracefully();
                     });
  }

  // Closing a socket with unread input makes the kernel send a reset, which can destroy the
  // answer before the peer reads it; so the sending side is shut first and what the peer still
  // sends is read and dropped, within bounds.
  void closeGracefully() {
    if constexpr (!kTls) {
      boost::system::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    // Over TLS the close_notify exchange waits until the peer has stopped sending: application
    // data arriving during the shutdown would fail it and reset the connection.
    setDeadline(kDrainTime);
    drained_ = 0;
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = this->shared_from_this()](
                                                             boost::system::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kDrainBytes) return self->finishClose(ec);
      self->drain();
    });
  }

  void finishClose(boost::system::error_code readError) {
    if constexpr (kTls) {
      // A peer that already closed, or a time-out, leaves nothing to exchange.
      if (!readError) {
        setDeadline(kTlsShutdownTime);
        stream_.async_shutdown([self = this->shared_from_this()](boost::system::error_code) { self->closeNow(); });
        return;
      }
    }
    (void)readError;
    closeNow();
  }

  void closeNow() {
    if (upgraded_) return;
    closed_ = true;
    stopTimer();
    boost::system::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  void upgrade() {
    upgraded_ = true;
    core_.remove(this);
    closed_ = true;
    stopTimer();
    auto message = parser_->release();
    parser_.reset();
    Request handshake = convert(message);
    startWebSocketSession(core_, std::move(stream_), std::move(message), std::move(handshake));
  }

  // Time limits. Each step of an exchange (idle wait, head, body, write, close) sets the
  // connection's deadline; one timer per connection enforces it. Rearming a timer on every read
  // and write costs more than the exchange itself, so the timer is only moved when the deadline
  // comes before it: it never waits longer than the shortest configured limit (`timerStep_`),
  // and when it fires early it just waits again for the current deadline. A new deadline is then
  // almost always at or after the armed expiry and costs a clock read and a compare.
  using Clock = std::chrono::steady_clock;

  static Clock::duration timerStep(const Limits& limits) {
    const double shortest =
        std::min({limits.headerTimeoutSeconds, limits.bodyTimeoutSeconds, limits.idleTimeoutSeconds});
    return std::max(seconds(shortest), Clock::duration(std::chrono::milliseconds(100)));
  }

  void setDeadline(Clock::duration timeout) {
    if (closed_) return;
    const auto now = Clock::now();
    deadline_ = now + timeout;
    if (!timerArmed_ || deadline_ < timerExpiry_) armTimer(now);
  }

  // The armed timer, if any, finds no deadline when it fires and stops.
  void clearDeadline() { deadline_ = Clock::time_point::max(); }

  void armTimer(Clock::time_point now) {
    timerExpiry_ = deadline_ - now < timerStep_ ? deadline_ : now + timerStep_;
    timerArmed_ = true;
    timer_.expires_at(timerExpiry_);
    timer_.async_wait([self = this->shared_from_this(), generation = ++timerGeneration_](boost::system::error_code ec) {
      if (ec || generation != self->timerGeneration_) return;
      self->onTimer();
    });
  }

  void onTimer() {
    timerArmed_ = false;
    if (closed_ || deadline_ == Clock::time_point::max()) return;
    const auto now = Clock::now();
    if (now >= deadline_) return closeNow();  // the pending read or write ends with an error
    armTimer(now);
  }

  void stopTimer() {
    if (!timerArmed_) return;
    timerArmed_ = false;
    ++timerGeneration_;
    timer_.cancel();
  }

  static constexpr std::size_t kReadChunk = 4096;

  ServerCore& core_;
  Stream stream_;
  Strand executor_ = beast::get_lowest_layer(stream_).get_executor();
  net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Strand> timer_{executor_};
  Clock::duration timerStep_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerExpiry_;
  std::uint64_t timerGeneration_ = 0;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string out_;
  std::size_t drained_ = 0;
  unsigned requestVersion_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  bool firstRequest_ = true;
  bool upgraded_ = false;
  bool closed_ = false;
  bool timerArmed_ = false;
};

}  // namespace

void startHttpSession(ServerCore& core, Socket socket) {
  if (core.tls) {
    std::make_shared<HttpSession<TlsStream>>(core, std::move(socket))->run();
  } else {
    std::make_shared<HttpSession<PlainStream>>(core, std::move(socket))->run();
  }
}

}  // namespace platform::http::detail
