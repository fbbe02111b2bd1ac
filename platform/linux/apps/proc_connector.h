// The kernel's process connector (netlink): fork, exec and exit events of every process. Needs
// root or CAP_NET_ADMIN in the initial namespaces.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/linux/apps/proc_event_source.h"

namespace platform::apps {

class ProcConnector : public ProcEventSource {
 public:
  // Opens the socket, subscribes, and waits up to `ackTimeout` for the kernel's acknowledgement.
  // None (with `error` set) when the connector is unavailable to this process.
  // `receiveBufferBytes` sizes the socket's queue (0: the default of 8 MiB).
  static std::unique_ptr<ProcConnector> open(std::string& error, int receiveBufferBytes = 0,
                                             std::chrono::milliseconds ackTimeout = std::chrono::milliseconds(1000));
  ~ProcConnector();
  ProcConnector(const ProcConnector&) = delete;
  ProcConnector& operator=(const ProcConnector&) = delete;

  int fd() const override { return fd_; }
  // Overflow: the kernel dropped events (ENOBUFS).
  bool hasQueuedEvents() const override;
  DrainResult drain(const std::function<void(const ProcEvent&)>& sink) override;

 private:
  explicit ProcConnector(int fd) : fd_(fd) {}
  bool sendOperation(int operation, unsigned sequence, unsigned ack);
  int fd_ = -1;
};

}  // namespace platform::apps
