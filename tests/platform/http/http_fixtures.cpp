/*
 * Gives the HTTP tests a bare TCP client for the loopback address and a throwaway TLS identity.
 * The client connects when constructed, sends raw bytes and collects the answer until the peer
 * closes, a size is reached or time runs out; reading is also what notices the close. The identity
 * comes from openssl commands whose files build on one another.
 */
#include "http_fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace httptest {

RawClient::RawClient(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // A failed connect is not reported here: send() then returns false, and reads wait out their
    // deadline, as poll ignores a negative descriptor.
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error, where SIGPIPE would end
    // the test program.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawClient::readUntilClosed(std::chrono::milliseconds deadline, std::size_t limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The limit is checked between reads, so the result can exceed it: with a limit of 1, one read
  // may still return 4096 bytes.
  while (out.size() < limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // An orderly end and an error such as a reset both count as closed; running out of time does
    // not.
    if (n <= 0) {
      closed_ = true;
      break;
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

bool RawClient::waitClosed(std::chrono::milliseconds deadline) {
  readUntilClosed(deadline, SIZE_MAX);
  return closed_;
}

std::optional<Identity> makeIdentity(const std::string& dir) {
  Identity identity;
  identity.passphrase = "test-passphrase";
  const std::string key = dir + "/key.pem";
  identity.pem = dir + "/cert.pem";
  identity.p12 = dir + "/identity.p12";
  identity.legacyP12 = dir + "/legacy.p12";
  identity.der = dir + "/cert.der";
  const std::string quiet = " >/dev/null 2>&1";
  const std::vector<std::string> commands = {
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + identity.pem +
          " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" + quiet,
      "openssl pkcs12 -export -in " + identity.pem + " -inkey " + key + " -out " + identity.p12 +
          " -passout pass:" + identity.passphrase + quiet,
      "openssl pkcs12 -export -legacy -in " + identity.pem + " -inkey " + key + " -out " + identity.legacyP12 +
          " -passout pass:" + identity.passphrase + quiet,
      "openssl x509 -in " + identity.pem + " -outform der -out " + identity.der + quiet,
  };
  // The first command writes the key and certificate the others read, so the order matters. One
  // failure, such as an openssl without -legacy, means no identity.
  for (const auto& command : commands) {
    if (std::system(command.c_str()) != 0) return std::nullopt;
  }
  return identity;
}

}  // namespace httptest
