// The kernel's process connector (netlink): fork, exec and exit events of every process. Needs
// root or CAP_NET_ADMIN in the initial namespaces.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform::apps {

struct ProcEvent {
  enum class Type { Fork, Exec, Exit };
  Type type = Type::Exec;
  pid_t pid = 0;          // the task (for Fork: the child)
  pid_t tgid = 0;         // its process (thread group)
  pid_t parentTgid = 0;   // Fork only: the process that forked
};

class ProcConnector {
 public:
  // Opens the socket, subscribes, and waits up to `ackTimeout` for the kernel's acknowledgement.
  // None (with `error` set) when the connector is unavailable to this process.
  // `receiveBufferBytes` sizes the socket's queue (0: the default of 8 MiB).
  static std::unique_ptr<ProcConnector> open(std::string& error, int receiveBufferBytes = 0,
                                             std::chrono::milliseconds ackTimeout = std::chrono::milliseconds(1000));
  ~ProcConnector();
  ProcConnector(const ProcConnector&) = delete;
  ProcConnector& operator=(const ProcConnector&) = delete;

  int fd() const { return fd_; }

  enum class DrainResult {
    Drained,   // every queued event was passed to the sink
    Overflow,  // the kernel dropped events (ENOBUFS): state must be read again from /proc
    Failed,
  };
  // Whether an event (or the news of dropped ones) waits to be read. One system call; safe from any
  // thread.
  bool hasQueuedEvents() const;
  // Reads every queued event without blocking, in order.
  DrainResult drain(const std::function<void(const ProcEvent&)>& sink);

 private:
  explicit ProcConnector(int fd) : fd_(fd) {}
  bool sendOperation(int operation, unsigned sequence, unsigned ack);
  int fd_ = -1;
};

}  // namespace platform::apps
