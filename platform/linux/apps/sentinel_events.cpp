#include "platform/linux/apps/sentinel_events.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/apps/event_socket_wire.h"

namespace platform::apps {

const char* wire::socketPath() {
  const char* path = std::getenv("WARDHOST_EVENT_SOCKET");
  return path && *path == '/' ? path : kDefaultPath;
}

namespace {

constexpr std::size_t kMessageBytes = wire::kRecordsPerMessage * sizeof(wire::Record);

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::unique_ptr<SentinelEvents> SentinelEvents::open(const std::string& path, std::string& error,
                                                     std::chrono::milliseconds helloTimeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "the socket path is empty or too long";
    return nullptr;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errnoText("socket");
    return nullptr;
  }
  std::unique_ptr<SentinelEvents> events(new SentinelEvents(fd));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // EAGAIN: the sentinel's accept queue is full, as good as not serving.
    error = errnoText("connect");
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + helloTimeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      error = "no greeting from the sentinel";
      return nullptr;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) {
      error = errnoText("poll");
      return nullptr;
    }
    if (ready <= 0) continue;
    wire::Record hello{};
    // The greeting is a message of its own; MSG_TRUNC tells its whole length.
    const ssize_t n = ::recv(fd, &hello, sizeof hello, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      error = errnoText("recv");
      return nullptr;
    }
    if (n == 0) {
      error = "the sentinel closed the connection";
      return nullptr;
    }
    if (n == sizeof hello && hello.kind == wire::kHello && hello.pid == wire::kVersion) return events;
    if (n == sizeof hello && hello.kind == wire::kRefused) {
      error = hello.pid == wire::kOtherPidNamespace
                  ? "refused: this process is in another pid namespace than the sentinel"
                  : hello.pid == wire::kTooManySubscribers ? "refused: the sentinel has too many subscribers (of this user, or in all)"
                                                           : "refused";
      return nullptr;
    }
    error = "the sentinel's greeting is not one of this version";
    return nullptr;
  }
}

SentinelEvents::~SentinelEvents() {
  if (fd_ >= 0) ::close(fd_);
}

bool SentinelEvents::hasQueuedEvents() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;  // readable, closed, or poll failed: drain
}

ProcEventSource::DrainResult SentinelEvents::drain(const std::function<void(const ProcEvent&)>& sink) {
  alignas(wire::Record) static thread_local char buffer[kMessageBytes];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return DrainResult::Drained;
      return DrainResult::Failed;
    }
    if (n == 0) return DrainResult::Failed;  // the sentinel has ended
    const std::size_t count = static_cast<std::size_t>(n) / sizeof(wire::Record);
    const auto* records = reinterpret_cast<const wire::Record*>(buffer);
    for (std::size_t i = 0; i < count; ++i) {
      const wire::Record& record = records[i];
      if (record.pid <= 0 && record.kind != wire::kOverflow) continue;
      ProcEvent event;
      switch (record.kind) {
        case wire::kExec:
          event.type = ProcEvent::Type::Exec;
          break;
        case wire::kExit:
          event.type = ProcEvent::Type::Exit;
          break;
        case wire::kFork:
          event.type = ProcEvent::Type::Fork;
          event.parentTgid = record.parent;
          break;
        case wire::kOverflow:
          // The rescan that follows also covers what comes after it in this message.
          return DrainResult::Overflow;
        default:
          continue;
      }
      // The sentinel speaks of whole processes only.
      event.pid = event.tgid = record.pid;
      if (sink) sink(event);
    }
  }
}

}  // namespace platform::apps
