/*
 * Serves prepared bytes on a loopback port from one background thread. The constructor has the
 * listener bound and its port known before the thread starts, so url() works as soon as the object
 * exists. run() takes clients one after another: it reads the request head, passes the socket to
 * the stored Answer and then closes it. Waits for input are cut into short polls, so the thread
 * notices stopping_ once the destructor sets it.
 */
#include "tests/platform/http_client/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

namespace httpclienttest {
namespace {

constexpr int kPollMilliseconds = 20;

// Reads until the blank line that ends a request head, or until the client is quiet for a while.
void readHead(int socket, const std::atomic<bool>& stopping) {
  std::string head;
  char buffer[4096];
  // Fifty empty polls of 20 ms, about one second, end the wait. Data in between does not reset the
  // count.
  for (int quiet = 0; quiet < 50 && !stopping && head.find("\r\n\r\n") == std::string::npos;) {
    pollfd p{socket, POLLIN, 0};
    if (::poll(&p, 1, kPollMilliseconds) <= 0) {
      ++quiet;
      continue;
    }
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool sendAll(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

RawServer::Answer RawServer::reply(std::string text) {
  return [text](int socket, const std::atomic<bool>&) { sendAll(socket, text.data(), text.size()); };
}

RawServer::Answer RawServer::silence() {
  return [](int socket, const std::atomic<bool>& stopping) {
    char buffer[256];
    while (!stopping) {
      pollfd p{socket, POLLIN, 0};
      // Input is read and dropped; a recv result of 0 means the client has closed.
      if (::poll(&p, 1, kPollMilliseconds) > 0 && ::recv(socket, buffer, sizeof buffer, 0) <= 0) return;
    }
  };
}

RawServer::Answer RawServer::endless(std::string head) {
  return [head](int socket, const std::atomic<bool>& stopping) {
    if (!sendAll(socket, head.data(), head.size())) return;
    const std::string chunk(16 * 1024, 'x');
    // Bounded all the same: 64 MiB, far beyond any cap the tests set.
    for (int i = 0; i < 4096 && !stopping; ++i) {
      if (!sendAll(socket, chunk.data(), chunk.size())) return;
    }
  };
}

RawServer::RawServer(Answer answer) : answer_(std::move(answer)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, so the kernel picks a free one and getsockname reads it back.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("no listening socket on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  // Joining before the close keeps run() from polling a closed descriptor.
  thread_.join();
  ::close(listener_);
}

std::string RawServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawServer::run() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMilliseconds) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    readHead(client, stopping_);
    answer_(client, stopping_);
    ::close(client);
  }
}

}  // namespace httpclienttest
