// A blocking WebSocket client for tests (ws:// and wss://, certificates not verified).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct WsFrame {
  bool binary = false;
  std::string data;
};

class WsClient {
 public:
  // Connects to 127.0.0.1:`port` and performs the handshake on `path`, with extra headers.
  WsClient(int port, bool tls, const std::vector<std::pair<std::string, std::string>>& headers = {},
           const std::string& path = "/");
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The next frame, or none when nothing arrives within `timeoutSeconds` or the connection ended.
  std::optional<WsFrame> read(double timeoutSeconds = 10);
  void sendText(const std::string& text);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
