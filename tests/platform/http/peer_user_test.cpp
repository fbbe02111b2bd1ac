// A server that serves its own user only: a connection from another user's program is closed
// unanswered, over both loopback addresses, while the own user (and root) are served. Switching to
// another user needs root; without it only the own user's side is checked.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/http_server.h"

namespace {

using namespace platform::http;

constexpr uid_t kOtherUser = 65534;  // nobody

// Sends one request to `address`:`port` and reads the answer's first bytes, with plain system calls
// only (it runs in a forked child of a threaded process). 1: an HTTP 200 came; 0: the connection
// ended without an answer; 2: something else went wrong.
int ask(const char* address, int port) {
  sockaddr_storage to{};
  socklen_t length = 0;
  if (std::strchr(address, ':')) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address, &v6->sin6_addr);
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &v4->sin_addr);
    length = sizeof *v4;
  }
  const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) return 2;
  static const char kRequest[] = "GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kRequest - 1)) return 2;
  pollfd readable{fd, POLLIN, 0};
  if (::poll(&readable, 1, 5000) != 1) return 2;
  char answer[16] = {};
  const ssize_t n = ::recv(fd, answer, sizeof answer - 1, 0);
  ::close(fd);
  if (n <= 0) return 0;
  return std::strncmp(answer, "HTTP/1.1 200", 12) == 0 ? 1 : 2;
}

// ask() from a child process running as `user` (the caller's user when it is the caller's).
int askAs(uid_t user, const char* address, int port) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (user != ::geteuid()) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(3);
    }
    ::_exit(ask(address, port));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

TEST(HttpPeerUser, AnotherUsersConnectionIsClosedUnanswered) {
  for (const bool ownUserOnly : {true, false}) {
    auto server = Server::create();
    server->addRoute("GET", "hello", [](const Request&) -> std::optional<Response> {
      return Response::text(200, "OK", "hello");
    });
    server->setServeOwnUserOnly(ownUserOnly);
    ASSERT_FALSE(server->start(0, "localhost"));
    for (const char* address : {"127.0.0.1", "::1"}) {
      SCOPED_TRACE(std::string(address) + (ownUserOnly ? ", own user only" : ", anyone"));
      const int own = askAs(::geteuid(), address, server->port());
      // A machine without IPv6 loopback has nothing listening on ::1.
      if (own == 2 && std::strchr(address, ':')) continue;
      EXPECT_EQ(own, 1);
      if (::geteuid() != 0) continue;
      EXPECT_EQ(askAs(kOtherUser, address, server->port()), ownUserOnly ? 0 : 1);
    }
    server->stop();
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another user's side needs root to switch users";
}

}  // namespace
