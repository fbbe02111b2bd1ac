// Real clients for the server tests: libcurl for HTTP(S), raw sockets for malformed or slow
// input, a Beast WebSocket client, and a self-signed identity made with the openssl tool.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string file(const std::string& name, const std::string& content) const;  // returns its path
};

struct CurlResponse {
  int curlCode = 0;
  std::string curlError;
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  long newConnections = 0;
};

struct CurlRequest {
  std::string url;
  std::string method = "GET";
  std::optional<std::string> body;
  std::vector<std::string> headers;  // "Name: value"
  std::string caFile;                // for https
  long timeoutSeconds = 30;
};

class Curl {
 public:
  Curl();
  ~Curl();
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;
  // Reuses the connection of the previous request on this object where possible.
  CurlResponse perform(const CurlRequest& request);

 private:
  void* handle_;
};

CurlResponse fetch(const CurlRequest& request);

// A blocking TCP client on 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(unsigned short port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads until the peer closes, `limit` bytes arrived, or the deadline passes.
  std::string readUntilClosed(std::chrono::milliseconds deadline, std::size_t limit = 1 << 20);
  // True once the peer has closed (read gives 0 or a reset) within the deadline.
  bool waitClosed(std::chrono::milliseconds deadline);
  bool closedByPeer() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

struct Identity {
  std::string p12;        // PKCS#12, current encryption
  std::string legacyP12;  // PKCS#12, RC2/3DES (as older tools write it)
  std::string der;        // the certificate, DER
  std::string pem;        // the certificate, PEM (the clients' trust anchor)
  std::string passphrase;
};
// Makes a self-signed "localhost" identity in `dir`; none when the openssl tool fails.
std::optional<Identity> makeIdentity(const std::string& dir);

struct WsMessage {
  bool binary = false;
  std::string data;
};

// A WebSocket client (plain or TLS) with a blocking API.
class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;
  // Connects and upgrades at `path`; the error text on failure.
  std::optional<std::string> connect(unsigned short port, const std::string& path,
                                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                                     const std::string& caFile = {});
  bool send(const WsMessage& message);
  // The next message; none on error or close (`error` says which).
  std::optional<WsMessage> receive(std::string* error = nullptr);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Polls `condition` until it holds or the deadline passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace httptest
