// Fixtures only the server's own tests need: a raw TCP client for malformed, slow or silent
// input, and a self-signed identity in every form the TLS tests load.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace httptest {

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

}  // namespace httptest
