// Process events from Vigil's event socket (see event_socket_wire.h): the events of this user's
// processes, for a program that may not use the kernel's process connector.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/linux/apps/proc_event_source.h"

namespace platform::apps {

class SentinelEvents : public ProcEventSource {
 public:
  // Connects and waits up to `helloTimeout` for the sentinel's greeting. None (with `error` set)
  // when no sentinel serves at `path` or it refused this subscriber.
  static std::unique_ptr<SentinelEvents> open(const std::string& path, std::string& error,
                                              std::chrono::milliseconds helloTimeout = std::chrono::milliseconds(1000));
  ~SentinelEvents() override;
  SentinelEvents(const SentinelEvents&) = delete;
  SentinelEvents& operator=(const SentinelEvents&) = delete;

  int fd() const override { return fd_; }
  bool hasQueuedEvents() const override;
  // Overflow: the sentinel dropped events for this subscriber; Failed: the sentinel has gone.
  DrainResult drain(const std::function<void(const ProcEvent&)>& sink) override;

 private:
  explicit SentinelEvents(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform::apps
