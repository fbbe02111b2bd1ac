/*
 * Turns Beast's asynchronous WebSocket operations into blocking calls with time limits. Each
 * public call picks the plain or TLS stream held in Impl and passes one operation to Impl::run,
 * which drives the io_context until the operation ends or its time is up. connect() creates the
 * stream, read() and send() use it, and close() discards it. Without a stream, reading and sending
 * fail with not_connected.
 */
#include "tests/support/ws_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <stdexcept>
#include <variant>

namespace testsupport {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Time limits of the steps that have no limit of their own.
constexpr auto kConnectTime = std::chrono::seconds(10);
constexpr auto kWriteTime = std::chrono::seconds(10);
constexpr auto kCloseTime = std::chrono::seconds(5);

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

}  // namespace

// The order of the members matters: they are destroyed in reverse, so the stream goes before the
// TLS context and the io_context it was built on.
struct WsClient::Impl {
  net::io_context io;
  std::optional<ssl::context> tls;
  // monostate stands for no connection; a failed connect() and close() both return to it.
  std::variant<std::monostate, PlainStream, TlsStream> stream;
  beast::flat_buffer buffer;

  // Calls `f` with the connected stream; false when there is none.
  template <class F>
  bool withStream(F&& f) {
    if (auto* plain = std::get_if<PlainStream>(&stream)) {
      f(*plain);
      return true;
    }
    if (auto* secure = std::get_if<TlsStream>(&stream)) {
      f(*secure);
      return true;
    }
    return false;
  }

  // Starts one operation with `start(handler)` and runs it to its end, or drops the connection
  // after `limit` (the operation then ends with an error) and returns timed_out.
  template <class Stream, class Start>
  error_code run(Stream& s, std::chrono::steady_clock::duration limit, Start&& start) {
    // The handler writes to this local variable by reference, so run() must not return while the
    // operation is still pending.
    std::optional<error_code> result;
    start([&result](error_code ec, auto&&...) { result = ec; });
    // An io_context that has run out of work stays stopped, and without a restart run_for would
    // return at once.
    io.restart();
    io.run_for(limit);
    if (result) return *result;
    // Closing the socket makes the pending operation complete with an error, and the second run
    // lets its handler finish while `result` still exists. The caller gets timed_out whatever
    // error that handler reports.
    beast::get_lowest_layer(s).close();
    io.restart();
    io.run();
    return net::error::timed_out;
  }

  // TCP connection, TLS handshake and WebSocket upgrade each get their own limit, so at 10 seconds
  // a step a wss connection can take about 30 seconds before it fails, and a plain one about 20.
  template <class Stream>
  error_code handshake(Stream& s, const WsOptions& options) {
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(options.port));
    auto ec = run(s, kConnectTime, [&](auto handler) { beast::get_lowest_layer(s).async_connect(endpoint, handler); });
    if (ec) return ec;
    // The branch is resolved at compile time because a plain stream's next layer has no TLS
    // handshake to call.
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      ec = run(s, kConnectTime, [&](auto handler) { s.next_layer().async_handshake(ssl::stream_base::client, handler); });
      if (ec) return ec;
    }
    // The decorator keeps its own copy of the headers. set() replaces a field of the same name, so
    // of two entries with one name the later wins, and an entry can override a field Beast has
    // already filled in.
    s.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    const std::string host = "localhost:" + std::to_string(options.port);
    return run(s, kConnectTime, [&](auto handler) { s.async_handshake(host, options.path, handler); });
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::WsClient(int port, bool tls, const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& path)
    : WsClient() {
  // connect() returns text only on failure, so a value here means an error. The delegated
  // constructor has already completed, so the destructor runs when this throws.
  if (auto error = connect({.port = port, .path = path, .headers = headers, .tls = tls})) {
    throw std::runtime_error("WebSocket connection failed: " + *error);
  }
}

WsClient::~WsClient() { close(); }

std::optional<std::string> WsClient::connect(const WsOptions& options) {
  error_code ec;
  try {
    if (!options.tls) {
      ec = impl_->handshake(impl_->stream.emplace<PlainStream>(impl_->io), options);
    } else {
      auto& context = impl_->tls.emplace(ssl::context::tls_client);
      if (options.caFile.empty()) {
        context.set_verify_mode(ssl::verify_none);
      } else {
        context.load_verify_file(options.caFile);
        context.set_verify_mode(ssl::verify_peer);
        // Checks the certificate's name as well as its chain. The name is fixed because the
        // connection goes to the loopback address, which is not looked up from a host name.
        context.set_verify_callback(ssl::host_name_verification("localhost"));
      }
      ec = impl_->handshake(impl_->stream.emplace<TlsStream>(impl_->io, context), options);
    }
  } catch (const std::exception& error) {
    impl_->stream.emplace<std::monostate>();
    return std::string(error.what());
  }
  if (!ec) return std::nullopt;
  impl_->stream.emplace<std::monostate>();
  return ec.message();
}

std::optional<WsFrame> WsClient::read(double timeoutSeconds, std::string* error) {
  std::optional<WsFrame> frame;
  // This value stays in place when withStream finds no stream, and so becomes the reported error.
  error_code ec = net::error::not_connected;
  impl_->withStream([&](auto& s) {
    // Converts fractional seconds to the clock's own unit, so 0.25 waits 250 milliseconds.
    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeoutSeconds));
    ec = impl_->run(s, limit, [&](auto handler) { s.async_read(impl_->buffer, handler); });
    if (ec) return;
    frame = WsFrame{!s.got_text(), beast::buffers_to_string(impl_->buffer.data())};
    // async_read appends to the buffer, so the message must be consumed: otherwise "ab" followed
    // by "cd" would come back as "abcd" the second time.
    impl_->buffer.consume(impl_->buffer.size());
  });
  if (!frame && error) *error = ec == net::error::timed_out ? "timed out" : ec.message();
  return frame;
}

bool WsClient::send(const WsFrame& frame) {
  error_code ec = net::error::not_connected;
  impl_->withStream([&](auto& s) {
    // The text or binary choice stays with the stream between writes, so it is set again for each
    // frame.
    s.binary(frame.binary);
    ec = impl_->run(s, kWriteTime, [&](auto handler) { s.async_write(net::buffer(frame.data), handler); });
  });
  return !ec;
}

// The result of the close handshake is ignored: replacing the stream destroys it and its socket
// even when the server never answers. A second call finds no stream and does nothing.
void WsClient::close() {
  impl_->withStream([&](auto& s) {
    if (s.is_open()) impl_->run(s, kCloseTime, [&](auto handler) { s.async_close(websocket::close_code::normal, handler); });
  });
  impl_->stream.emplace<std::monostate>();
}

}  // namespace testsupport
