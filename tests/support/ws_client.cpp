#include "tests/support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <future>
#include <variant>

namespace testsupport {
namespace beast = boost::beast;
namespace asio = boost::asio;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  std::variant<std::monostate, websocket::stream<beast::tcp_stream>,
               websocket::stream<beast::ssl_stream<beast::tcp_stream>>>
      ws;

  template <typename F>
  auto visit(F&& f) {
    if (auto* plain = std::get_if<websocket::stream<beast::tcp_stream>>(&ws)) return f(*plain);
    if (auto* secure = std::get_if<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(&ws)) return f(*secure);
    throw std::runtime_error("not connected");
  }
};

WsClient::WsClient(int port, bool tls, const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& path)
    : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  auto decorate = [headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  };
  const std::string host = "localhost:" + std::to_string(port);
  if (tls) {
    impl_->ssl.set_verify_mode(asio::ssl::verify_none);
    auto& s = impl_->ws.emplace<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(impl_->io, impl_->ssl);
    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(s).connect(endpoint);
    s.next_layer().handshake(asio::ssl::stream_base::client);
    beast::get_lowest_layer(s).expires_never();
    s.set_option(websocket::stream_base::decorator(decorate));
    s.handshake(host, path);
  } else {
    auto& s = impl_->ws.emplace<websocket::stream<beast::tcp_stream>>(impl_->io);
    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(s).connect(endpoint);
    beast::get_lowest_layer(s).expires_never();
    s.set_option(websocket::stream_base::decorator(decorate));
    s.handshake(host, path);
  }
}

WsClient::~WsClient() {
  try {
    close();
  } catch (...) {
  }
}

std::optional<WsFrame> WsClient::read(double timeoutSeconds) {
  return impl_->visit([&](auto& s) -> std::optional<WsFrame> {
    beast::flat_buffer buffer;
    beast::error_code result = asio::error::would_block;
    s.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
    impl_->io.restart();
    impl_->io.run_for(std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000)));
    if (result == asio::error::would_block) {
      beast::get_lowest_layer(s).cancel();
      impl_->io.restart();
      impl_->io.run();
      return std::nullopt;
    }
    if (result) return std::nullopt;
    return WsFrame{!s.got_text(), beast::buffers_to_string(buffer.data())};
  });
}

void WsClient::sendText(const std::string& text) {
  impl_->visit([&](auto& s) {
    s.text(true);
    s.write(asio::buffer(text));
    return 0;
  });
}

void WsClient::close() {
  if (std::holds_alternative<std::monostate>(impl_->ws)) return;
  impl_->visit([&](auto& s) {
    beast::error_code ec;
    if (s.is_open()) s.close(websocket::close_code::normal, ec);
    return 0;
  });
  impl_->ws.emplace<std::monostate>();
}

}  // namespace testsupport
