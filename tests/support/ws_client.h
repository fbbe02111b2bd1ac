// A blocking WebSocket client for tests (ws:// and wss://, Beast over real sockets and OpenSSL) on
// 127.0.0.1. Every step has a time limit, so a server that stops answering fails the test instead
// of hanging it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct WsFrame {
  bool binary = false;
  std::string data;
};

struct WsOptions {
  int port = 0;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // added to the handshake request
  bool tls = false;    // wss
  std::string caFile;  // wss: the server ("localhost") is verified against this PEM; unverified when empty
};

class WsClient {
 public:
  WsClient();
  // Connects at once; throws std::runtime_error with the error text when it cannot.
  WsClient(int port, bool tls, const std::vector<std::pair<std::string, std::string>>& headers = {},
           const std::string& path = "/");
  // Closes the connection when it is still open.
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and performs the handshake; the error text on failure.
  std::optional<std::string> connect(const WsOptions& options);

  // The next message, or none when the connection ended or nothing came within `timeoutSeconds`
  // (the connection is then dropped); `error` tells which.
  std::optional<WsFrame> read(double timeoutSeconds = 10, std::string* error = nullptr);
  // False when the frame could not be written.
  bool send(const WsFrame& frame);
  bool sendText(const std::string& text) { return send({false, text}); }
  // Exchanges close frames with the server (a normal close); nothing when not connected.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
