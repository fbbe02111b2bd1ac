// Vigil's event socket over a SOCK_SEQPACKET Unix socket: one thread waits (epoll) on the launch
// records, the listening socket and every subscriber, and never blocks on any of them.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "platform/event_socket.h"
#include "platform/linux/apps/event_socket_wire.h"
#include "platform/log.h"

namespace platform {
namespace {

namespace wire = apps::wire;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// The pid namespace (its inode) of a process, 0 when it cannot be read.
ino_t pidNamespaceOf(const std::string& process) {
  struct stat st {};
  return ::stat(("/proc/" + process + "/ns/pid").c_str(), &st) == 0 ? st.st_ino : 0;
}

struct Subscriber {
  int fd = -1;
  uid_t uid = 0;
  pid_t pid = 0;
  std::deque<wire::Record> queue;
  bool overflowed = false;   // an Overflow record is owed before the queue
  bool waitsToWrite = false;  // EPOLLOUT armed: its socket was full
  std::size_t received = 0;
};

class Server : public EventSocketServer {
 public:
  Server(std::unique_ptr<LaunchRecordReader> records, Options options)
      : records_(std::move(records)), options_(std::move(options)) {}

  ~Server() override {
    if (stopFd_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    for (auto& [fd, subscriber] : subscribers_) ::close(fd);
    if (listenFd_ >= 0) {
      ::close(listenFd_);
      ::unlink(options_.path.c_str());
    }
    if (epollFd_ >= 0) ::close(epollFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
    records_->setWanted(false);
  }

  bool listen(std::string* reason) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = options_.path;
    if (path.empty() || path.front() != '/' || path.size() >= sizeof address.sun_path) {
      *reason = "the socket path is not absolute or too long: " + path;
      return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const std::string folder = path.substr(0, path.rfind('/'));
    if (!folder.empty() && ::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      *reason = errnoText("cannot make " + folder);
      return false;
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) {
      *reason = errnoText("socket");
      return false;
    }
    // A socket left by an earlier run is replaced, unless a server still answers on it; anything
    // else at the path is left alone.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        *reason = path + " exists and is no socket";
        return false;
      }
      int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const bool answered = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      if (probe >= 0) ::close(probe);
      if (answered) {
        *reason = "another server listens on " + path;
        return false;
      }
      ::unlink(path.c_str());
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      *reason = errnoText("bind " + path);
      ::close(listenFd_);
      listenFd_ = -1;
      return false;
    }
    // Any user may subscribe: what each one gets is decided by its credentials.
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(listenFd_, 64) != 0) {
      *reason = errnoText("listen " + path);
      return false;
    }
    ownNamespace_ = pidNamespaceOf("self");
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd_ < 0 || stopFd_ < 0) {
      *reason = errnoText("epoll");
      return false;
    }
    watch(listenFd_, EPOLLIN);
    watch(stopFd_, EPOLLIN);
    watch(records_->fd(), EPOLLIN);
    lost_ = records_->lost();
    thread_ = std::thread([this] { run(); });
    return true;
  }

 private:
  void watch(int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
  }

  // Records that come after a quiet spell (kBatchWindow without any) go out at once, and so do
  // those of the kImmediateGrace after it: a program's start (its fork and exec records a
  // millisecond apart) is not held up. Within a longer burst, the records of each kBatchWindow go
  // out together, one message per subscriber, and the ring buffer is not watched meanwhile: a storm
  // of process starts costs a wake-up and a send per subscriber per window instead of per record,
  // at the price of at most that much delay.
  static constexpr std::chrono::milliseconds kBatchWindow{2};
  static constexpr std::chrono::milliseconds kImmediateGrace{5};
  using Clock = std::chrono::steady_clock;

  void run() {
    epoll_event events[32];
    auto lastFlush = Clock::now() - kBatchWindow;
    auto immediateUntil = lastFlush;
    bool batching = false;  // records wait for the end of the window; the ring is not watched
    for (;;) {
      int timeout = -1;
      if (batching) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(lastFlush + kBatchWindow - Clock::now()).count();
        timeout = left > 0 ? static_cast<int>(left) : 0;
      }
      const int n = ::epoll_wait(epollFd_, events, 32, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        platform::log(errnoText("[Vigil_Log] event socket: epoll_wait failed, no further events"));
        return;
      }
      if (batching && Clock::now() >= lastFlush + kBatchWindow) {
        readRecords();
        flushAll();
        lastFlush = Clock::now();
        batching = false;
        watch(records_->fd(), EPOLLIN);
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == stopFd_) return;
        if (fd == records_->fd()) {
          if (batching) continue;
          readRecords();
          const auto now = Clock::now();
          if (now - lastFlush >= kBatchWindow) immediateUntil = now + kImmediateGrace;
          if (now <= immediateUntil || now - lastFlush >= kBatchWindow) {
            flushAll();
            lastFlush = Clock::now();
          } else {
            batching = true;
            ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
          }
        } else if (fd == listenFd_) {
          accept();
        } else if (auto it = subscribers_.find(fd); it != subscribers_.end()) {
          if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            if (!readFrom(it->second)) {
              drop(fd);
              continue;
            }
          }
          if ((events[i].events & EPOLLOUT) && !flush(it->second)) drop(fd);
        }
      }
    }
  }

  void readRecords() {
    records_->read([this](const LaunchRecord& record) {
      wire::Record out{};
      switch (record.kind) {
        case LaunchRecord::Kind::Exec: out.kind = wire::kExec; break;
        case LaunchRecord::Kind::Exit: out.kind = wire::kExit; break;
        case LaunchRecord::Kind::Fork: out.kind = wire::kFork; break;
      }
      out.pid = record.pid;
      out.parent = record.parent;
      for (auto& [fd, subscriber] : subscribers_) {
        if (subscriber.uid != 0 && subscriber.uid != record.uid) continue;
        if (subscriber.overflowed) continue;  // its rescan covers this record
        if (subscriber.queue.size() >= options_.queueRecords) {
          subscriber.queue.clear();
          subscriber.overflowed = true;
          continue;
        }
        subscriber.queue.push_back(out);
      }
    });
    if (const std::uint64_t lost = records_->lost(); lost != lost_) {
      // The kernel dropped records: nobody knows whose, so everyone reads its state again.
      lost_ = lost;
      for (auto& [fd, subscriber] : subscribers_) {
        subscriber.queue.clear();
        subscriber.overflowed = true;
      }
    }
  }

  // Sends what each subscriber has queued, except to those whose socket is full (they are sent
  // to when it has room).
  void flushAll() {
    std::vector<int> broken;
    for (auto& [fd, subscriber] : subscribers_) {
      if (!subscriber.waitsToWrite && !flush(subscriber)) broken.push_back(fd);
    }
    for (int fd : broken) drop(fd);
  }

  // Sends what is queued until the socket is full; false when the subscriber has gone.
  bool flush(Subscriber& subscriber) {
    wire::Record message[wire::kRecordsPerMessage];
    while (subscriber.overflowed || !subscriber.queue.empty()) {
      std::size_t count = 0;
      if (subscriber.overflowed) message[count++] = wire::Record{wire::kOverflow, 0, 0, 0};
      const std::size_t fromQueue = std::min(subscriber.queue.size(), wire::kRecordsPerMessage - count);
      for (std::size_t i = 0; i < fromQueue; ++i) message[count++] = subscriber.queue[i];
      const ssize_t sent = ::send(subscriber.fd, message, count * sizeof(wire::Record), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          setWaitsToWrite(subscriber, true);
          return true;
        }
        return false;
      }
      subscriber.overflowed = false;
      subscriber.queue.erase(subscriber.queue.begin(), subscriber.queue.begin() + static_cast<std::ptrdiff_t>(fromQueue));
    }
    setWaitsToWrite(subscriber, false);
    return true;
  }

  void setWaitsToWrite(Subscriber& subscriber, bool waits) {
    if (subscriber.waitsToWrite == waits) return;
    subscriber.waitsToWrite = waits;
    epoll_event event{};
    event.events = waits ? (EPOLLIN | EPOLLOUT) : static_cast<std::uint32_t>(EPOLLIN);
    event.data.fd = subscriber.fd;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, subscriber.fd, &event);
  }

  // Reads and drops what a subscriber sent; false when it has gone or keeps sending.
  bool readFrom(Subscriber& subscriber) {
    char buffer[4096];
    for (int round = 0; round < 16; ++round) {
      const ssize_t n = ::recv(subscriber.fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      if (n == 0) return false;
      subscriber.received += static_cast<std::size_t>(n);
      if (subscriber.received > EventSocketServer::kMaxReceivedBytes) {
        platform::log("[Vigil_Log] event socket: subscriber " + std::to_string(subscriber.pid) + " (uid " +
                      std::to_string(subscriber.uid) + ") sent " + std::to_string(subscriber.received) +
                      " bytes, which subscribers never do; disconnected");
        return false;
      }
    }
    return true;
  }

  void refuse(int fd, wire::RefusedReason why) {
    const wire::Record refused{wire::kRefused, why, 0, 0};
    ::send(fd, &refused, sizeof refused, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
  }

  void accept() {
    for (;;) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or a connection that went away meanwhile
      ucred peer{};
      socklen_t length = sizeof peer;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        ::close(fd);
        continue;
      }
      // Pids are sent as this process's namespace numbers them: a subscriber in another one would
      // read them as other processes. A peer in a namespace above this one has pid 0 here.
      if (peer.pid <= 0 || pidNamespaceOf(std::to_string(peer.pid)) != ownNamespace_) {
        refuse(fd, wire::kOtherPidNamespace);
        continue;
      }
      const auto ofUser = std::count_if(subscribers_.begin(), subscribers_.end(),
                                        [&](const auto& entry) { return entry.second.uid == peer.uid; });
      if (subscribers_.size() >= options_.maxSubscribers ||
          static_cast<std::size_t>(ofUser) >= options_.maxSubscribersPerUser) {
        refuse(fd, wire::kTooManySubscribers);
        continue;
      }
      // What the kernel wrote before this subscriber's greeting goes to the others only: it
      // reads /proc after the greeting, which covers it.
      if (subscribers_.empty()) {
        records_->setWanted(true);
      }
      readRecords();
      flushAll();
      const wire::Record hello{wire::kHello, wire::kVersion, 0, 0};
      if (::send(fd, &hello, sizeof hello, MSG_DONTWAIT | MSG_NOSIGNAL) != sizeof hello) {
        ::close(fd);
        if (subscribers_.empty()) records_->setWanted(false);
        continue;
      }
      // What a subscriber that does not read holds of the kernel's memory stays bounded.
      const int bufferBytes = EventSocketServer::kSocketBufferBytes;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
      Subscriber subscriber;
      subscriber.fd = fd;
      subscriber.uid = peer.uid;
      subscriber.pid = peer.pid;
      subscribers_.emplace(fd, std::move(subscriber));
      watch(fd, EPOLLIN);
    }
  }

  void drop(int fd) {
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    subscribers_.erase(fd);
    if (subscribers_.empty()) records_->setWanted(false);
  }

  std::unique_ptr<LaunchRecordReader> records_;
  Options options_;
  int listenFd_ = -1;
  int epollFd_ = -1;
  int stopFd_ = -1;
  ino_t ownNamespace_ = 0;
  std::uint64_t lost_ = 0;
  std::map<int, Subscriber> subscribers_;
  std::thread thread_;
};

}  // namespace

std::string EventSocketServer::defaultPath() { return wire::socketPath(); }

std::unique_ptr<EventSocketServer> EventSocketServer::start(std::unique_ptr<LaunchRecordReader> records,
                                                            Options options, std::string* reason) {
  std::string why;
  if (!records) {
    if (reason) *reason = "the event source has no launch records";
    return nullptr;
  }
  auto server = std::make_unique<Server>(std::move(records), std::move(options));
  if (!server->listen(&why)) {
    if (reason) *reason = why;
    return nullptr;
  }
  return server;
}

}  // namespace platform
