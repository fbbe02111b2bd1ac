// One HTTP connection (plain or TLS): reads requests with time limits and size caps, answers them
// through the router within the handler gate, keeps the connection alive, and hands WebSocket
// upgrades over.
#include <boost/asio/post.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "loggable.h"
#include "platform/log.h"
#include "response_writer.h"
#include "server_core.h"
#include "timing.h"

namespace platform::http::detail {
namespace {

namespace bhttp = beast::http;

// Most a connection may still send after an error answer before it is closed, and for how long:
// enough for a client to finish sending a body a few times over the cap and then read the answer.
constexpr std::size_t kDrainBytes = 4 << 20;
constexpr auto kDrainTime = std::chrono::seconds(5);
// Time for the TLS close_notify exchange.
constexpr auto kTlsShutdownTime = std::chrono::seconds(2);

// Fills `request` from the parsed message, reusing the strings' and the header list's storage
// from the connection's previous request.
void convert(const bhttp::request<bhttp::string_body>& message, Request& request) {
  request.method.assign(message.method_string());
  request.target.assign(message.target());
  const std::string_view target = request.target;
  request.path.assign(target.substr(0, target.find('?')));
  std::size_t count = 0;
  for (const auto& field : message) {
    if (count == request.headers.size()) request.headers.emplace_back();
    auto& [name, value] = request.headers[count++];
    name.assign(field.name_string());
    value.assign(field.value());
  }
  request.headers.resize(count);
}

template <class Stream>
class HttpSession final : public Session, public std::enable_shared_from_this<HttpSession<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
  using Lock = std::unique_lock<std::mutex>;

 public:
  // `tls`: the connection's TLS object (owned from here on), for a TLS session.
  HttpSession(ServerCore& core, Socket socket, SSL* tls = nullptr)
      : core_(core), stream_(makeStream(std::move(socket), tls)), timerStep_(timerStep(core.limits)) {}
  ~HttpSession() override {
    if (bodyRoom_ > 0) core_.releaseBody(bodyRoom_);
    core_.remove(this);
  }

  void run() {
    Lock lock(mutex_);
    if (!core_.add(this->shared_from_this())) {
      closeNow();
      return;
    }
    if constexpr (kTls) {
      core_.setWaiting(this, true);
      core_.beginHandshake(this);
      setDeadline(seconds(core_.limits.headerTimeoutSeconds));
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](boost::system::error_code ec) {
                                Lock handshakeLock(self->mutex_);
                                self->core_.endHandshake(self.get());
                                if (ec) return self->closeNow();
                                self->readRequest();
                              });
    } else {
      readRequest();
    }
  }

  // The room for the body this session waits with (see onHeader) was taken for it.
  void bodyRoomGranted() override {
    net::post(executor_, [self = this->shared_from_this()] {
      Lock lock(self->mutex_);
      self->bodyRoom_ += std::exchange(self->pendingBodyRoom_, 0);
      if (self->closed_) return self->releaseBodyRoom();
      self->setDeadline(seconds(self->core_.limits.bodyTimeoutSeconds));
      if (self->expectContinue()) self->parse();
    });
  }

  void abort() override {
    net::post(executor_, [self = this->shared_from_this()] {
      Lock lock(self->mutex_);
      self->closeNow();
    });
  }

 private:
  static Stream makeStream(Socket socket, [[maybe_unused]] SSL* tls) {
    if constexpr (kTls) {
      Stream stream(std::move(socket), tls);
      // Keep the record buffers (about 34 KB) for the connection's life instead of freeing and
      // allocating them again around every record.
      SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
      return stream;
    } else {
      return socket;
    }
  }

  Socket& lowest() { return beast::get_lowest_layer(stream_); }

  // Every method below runs with `mutex_` held.

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(core_.limits.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(core_.limits.maxBodyBytes);
    // Between requests the idle limit applies; once bytes arrive, the head must follow in time.
    const bool idle = buffer_.size() == 0 && !firstRequest_;
    firstRequest_ = false;
    // A connection waiting for a request (or for the rest of one) may be closed for a new one when
    // the connection cap is reached; so may a fresh one that has sent nothing yet.
    core_.setWaiting(this, true);
    // What a large request or a pipelined burst left behind goes back between requests.
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    if (out_.capacity() > kKeptBufferBytes) std::string().swap(out_);
    if (idle) {
      setDeadline(seconds(core_.limits.idleTimeoutSeconds));
      return readSome(true);
    }
    setDeadline(seconds(core_.limits.headerTimeoutSeconds));
    parse();
  }

  void readSome(bool idle = false) {
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = this->shared_from_this(), idle](
                                                             boost::system::error_code ec, std::size_t n) {
      Lock lock(self->mutex_);
      // A peer that closes between requests, or mid-request, is just closed.
      if (ec) return self->closeNow();
      self->buffer_.commit(n);
      if (idle) self->setDeadline(seconds(self->core_.limits.headerTimeoutSeconds));
      self->parse();
    });
  }

  // Feeds what is buffered to the parser; reads more until the head, and then the body, is in.
  void parse() {
    while (buffer_.size() > 0) {
      boost::system::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) return onParseError(ec);
      if (!headerSeen_ && parser_->is_header_done()) {
        headerSeen_ = true;
        if (!onHeader()) return;
      }
      if (parser_->is_done()) return process();
      if (used == 0) break;
    }
    readSome();
  }

  // Checks the head; false when the connection was handed over, answered with an error, or is
  // waiting. (A declared length over the cap already failed the parse with body_limit.)
  bool onHeader() {
    auto& message = parser_->get();
    if (!admitted(message)) return false;
    if (const auto refusal = framingRefusal(message)) {
      answerError(refusal->first, refusal->second);
      return false;
    }
    if (beast::websocket::is_upgrade(message)) {
      upgrade();
      return false;
    }
    parser_->eager(true);
    if (parser_->is_done()) return true;
    setDeadline(seconds(core_.limits.bodyTimeoutSeconds));
    // Room for the body among the bodies held at once; without it the body stays unread (in the
    // kernel's buffers and the peer's) until answered requests free room.
    const auto declared = parser_->content_length();
    const std::size_t room = declared ? static_cast<std::size_t>(std::min<std::uint64_t>(*declared, core_.limits.maxBodyBytes))
                                      : core_.limits.maxBodyBytes;
    if (room > 0) {
      pendingBodyRoom_ = room;
      if (!core_.reserveBody(this->shared_from_this(), room)) return false;
      bodyRoom_ += std::exchange(pendingBodyRoom_, 0);
    }
    return expectContinue();
  }

  // The Host and Origin checks (see Server::setRequireServiceHost and setAllowedOrigins), before
  // anything else sees the request: false when it was answered with 421 or 403. A repeated Host
  // is left to framingRefusal (400); every Origin given must be allowed.
  bool admitted(const bhttp::request<bhttp::string_body>& message) {
    if (core_.hostRule.enabled() && message.count(bhttp::field::host) <= 1) {
      const auto found = message.find(bhttp::field::host);
      const std::optional<std::string_view> host =
          found == message.end() ? std::nullopt : std::optional<std::string_view>(found->value());
      if (!core_.hostRule.allows(host)) {
        core_.misdirectedLog("HTTP server: refused " + loggable(message.method_string()) + " " +
                             loggable(message.target()) + " for host " +
                             (host ? "\"" + loggable(*host) + "\"" : std::string("(none)")) +
                             " with 421: this service answers to " + core_.hostRule.describe() +
                             " only (a page whose name resolves to this machine, as in DNS rebinding)");
        answerError(421, "Misdirected Request");
        return false;
      }
    }
    if (core_.originRule.enabled()) {
      const auto [first, last] = message.equal_range(bhttp::field::origin);
      for (auto field = first; field != last; ++field) {
        if (core_.originRule.allows(field->value())) continue;
        core_.forbiddenOriginLog("HTTP server: refused " + loggable(message.method_string()) + " " +
                                 loggable(message.target()) + " from origin \"" + loggable(field->value()) +
                                 "\" with 403: not among the allowed origins");
        answerError(403, "Forbidden");
        return false;
      }
    }
    return true;
  }

  // What RFC 9112 refuses in a request head: a Transfer-Encoding whose final coding is not chunked
  // (the body's end would be unknown and the rest read as another request), codings other than
  // chunked (not implemented), Transfer-Encoding in HTTP/1.0 or beside Content-Length, and an
  // HTTP/1.1 request without exactly one Host. The status and reason, or none.
  static std::optional<std::pair<int, const char*>> framingRefusal(const bhttp::request<bhttp::string_body>& message) {
    const std::size_t hosts = message.count(bhttp::field::host);
    if (hosts > 1 || (hosts == 0 && message.version() >= 11)) return std::pair{400, "Bad Request"};
    if (message.count(bhttp::field::transfer_encoding) == 0) return std::nullopt;
    if (message.version() < 11 || message.count(bhttp::field::content_length) > 0) return std::pair{400, "Bad Request"};
    std::vector<std::string> codings;
    const auto [first, last] = message.equal_range(bhttp::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
      const std::string_view value = field->value();
      std::size_t start = 0;
      while (start <= value.size()) {
        const std::size_t end = std::min(value.find(',', start), value.size());
        std::string_view coding = value.substr(start, end - start);
        coding = coding.substr(0, coding.find(';'));
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
        if (!coding.empty()) codings.emplace_back(coding);
        start = end + 1;
      }
    }
    const auto isChunked = [](const std::string& coding) { return beast::iequals(coding, "chunked"); };
    if (codings.empty() || !isChunked(codings.back())) return std::pair{400, "Bad Request"};
    if (std::count_if(codings.begin(), codings.end(), isChunked) > 1) return std::pair{400, "Bad Request"};
    if (codings.size() > 1) return std::pair{501, "Not Implemented"};
    return std::nullopt;
  }

  // Answers "Expect: 100-continue" before the body is read; false while that answer is written
  // (its completion goes on parsing).
  bool expectContinue() {
    auto& message = parser_->get();
    if (beast::iequals(message[bhttp::field::expect], "100-continue") && buffer_.size() == 0) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue),
                       [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                         Lock lock(self->mutex_);
                         if (ec) return self->closeNow();
                         self->parse();
                       });
      return false;
    }
    return true;
  }

  void releaseBodyRoom() {
    if (bodyRoom_ > 0) core_.releaseBody(std::exchange(bodyRoom_, 0));
  }

  void onParseError(boost::system::error_code ec) {
    if (ec == bhttp::error::body_limit) return answerError(413, "Payload Too Large");
    if (ec == bhttp::error::header_limit) return answerError(431, "Request Header Fields Too Large");
    answerError(400, "Bad Request");
  }

  void process() {
    // No time limit while the handlers run; the answer's write sets the next one.
    clearDeadline();
    headerSeen_ = false;
    auto& message = parser_->get();
    keepAlive_ = message.keep_alive();
    requestVersion_ = message.version();
    head_ = message.method() == bhttp::verb::head;
    convert(message, request_);
    request_.body = std::move(message.body());
    parser_.reset();
    core_.setWaiting(this, false);

    const bool now = core_.gate.enterOrQueue(executor_, [&] {
      return [self = this->shared_from_this(), request = std::move(request_)]() {
        Lock lock(self->mutex_);
        self->respond(request);
      };
    });
    if (!now) return;
    respond(request_);
    // The body is answered: its memory goes now, not when the connection's next request comes.
    // (Assigning an empty string would keep the capacity; swapping gives it away.)
    std::string().swap(request_.body);
    core_.gate.leave();
  }

  // Runs the handlers without the session's lock (they may take long, and the watchdog may
  // meanwhile let another thread serve this loop: this session's timer may then fire, or the
  // server may close it), then writes the answer. The caller's lock is held again on return.
  void respond(const Request& request) {
    Response response;
    mutex_.unlock();
    {
      BusyScope busy;
      response = core_.router.handle(request);
    }
    mutex_.lock();
    releaseBodyRoom();
    if (closed_) return;
    write(response);
  }

  void write(const Response& response) {
    serializeResponse(response, head_, keepAlive_, requestVersion_, out_);
    setDeadline(seconds(core_.limits.bodyTimeoutSeconds));
    net::async_write(stream_, net::buffer(out_),
                     [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                       Lock lock(self->mutex_);
                       if (ec) return self->closeNow();
                       if (!self->keepAlive_) return self->closeGracefully();
                       self->readRequest();
                     });
  }

  void answerError(int status, std::string reason) {
    releaseBodyRoom();
    core_.setWaiting(this, false);
    keepAlive_ = false;
    head_ = false;
    const Response response = Response::text(status, reason, reason);
    serializeResponse(response, false, keepAlive_, 11, out_);
    setDeadline(seconds(core_.limits.bodyTimeoutSeconds));
    net::async_write(stream_, net::buffer(out_),
                     [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                       Lock lock(self->mutex_);
                       if (ec) return self->closeNow();
                       self->closeGracefully();
                     });
  }

  // Closing a socket with unread input makes the kernel send a reset, which can destroy the
  // answer before the peer reads it; so the sending side is shut first and what the peer still
  // sends is read and dropped, within bounds. Over TLS the close_notify goes first, so that the
  // peer learns at once that nothing more comes and closes its side.
  void closeGracefully() {
    if constexpr (kTls) {
      setDeadline(kTlsShutdownTime);
      stream_.async_shutdown([self = this->shared_from_this()](boost::system::error_code) {
        Lock lock(self->mutex_);
        // A peer that answered the close_notify, closed, or sent more data: the rest is the same.
        self->shutdownSendAndDrain();
      });
      return;
    }
    shutdownSendAndDrain();
  }

  void shutdownSendAndDrain() {
    if (closed_) return;
    boost::system::error_code ignored;
    lowest().shutdown(tcp::socket::shutdown_send, ignored);
    setDeadline(kDrainTime);
    drained_ = 0;
    drain();
  }

  // Reads the raw connection (below TLS) until the peer closes, the bound or the deadline.
  void drain() {
    buffer_.consume(buffer_.size());
    lowest().async_read_some(buffer_.prepare(kReadChunk), [self = this->shared_from_this()](
                                                              boost::system::error_code ec, std::size_t n) {
      Lock lock(self->mutex_);
      self->drained_ += n;
      if (ec || self->drained_ > kDrainBytes) return self->closeNow();
      self->drain();
    });
  }

  void closeNow() {
    if (upgraded_) return;
    closed_ = true;
    releaseBodyRoom();
    stopTimer();
    boost::system::error_code ignored;
    lowest().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close(ignored);
  }

  void upgrade() {
    upgraded_ = true;
    core_.remove(this);
    closed_ = true;
    stopTimer();
    auto message = parser_->release();
    parser_.reset();
    Request handshake;
    convert(message, handshake);
    startWebSocketSession(core_, std::move(stream_), std::move(message), std::move(handshake));
  }

  // Time limits. Each step of an exchange (idle wait, head, body, write, close) sets the
  // connection's deadline; one timer per connection enforces it. Rearming a timer on every read
  // and write costs more than the exchange itself, so the timer is only moved when the deadline
  // comes before it: it never waits longer than the shortest configured limit (`timerStep_`),
  // and when it fires early it just waits again for the current deadline. A new deadline is then
  // almost always at or after the armed expiry and costs a clock read and a compare.
  using Clock = CoarseClock;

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
      if (ec) return;
      Lock lock(self->mutex_);
      if (generation != self->timerGeneration_) return;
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
  // Larger read and write buffers are freed between requests.
  static constexpr std::size_t kKeptBufferBytes = 64 << 10;

  ServerCore& core_;
  std::mutex mutex_;
  Stream stream_;
  LoopExecutor executor_ = beast::get_lowest_layer(stream_).get_executor();
  net::basic_waitable_timer<Clock, net::wait_traits<Clock>, LoopExecutor> timer_{executor_};
  Clock::duration timerStep_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerExpiry_;
  std::uint64_t timerGeneration_ = 0;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request request_;
  std::string out_;
  std::size_t drained_ = 0;
  std::size_t bodyRoom_ = 0;         // of the server's room for bodies, held for this request
  std::size_t pendingBodyRoom_ = 0;  // waited for
  unsigned requestVersion_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  bool firstRequest_ = true;
  bool headerSeen_ = false;
  bool upgraded_ = false;
  bool closed_ = false;
  bool timerArmed_ = false;
};

}  // namespace

void startHttpSession(ServerCore& core, Socket socket, SSL_CTX* tls) {
  if (!tls) {
    std::make_shared<HttpSession<Socket>>(core, std::move(socket))->run();
    return;
  }
  SSL* connection = SSL_new(tls);
  if (!connection) {
    platform::log("HTTP server: cannot start TLS on a connection: " + takeOpenSslErrors());
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  std::make_shared<HttpSession<TlsStream>>(core, std::move(socket), connection)->run();
}

}  // namespace platform::http::detail
