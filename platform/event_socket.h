// Vigil's event socket: serves the launch records of the event source (program executed, new
// process, process ended) to local programs that may not read the kernel's process events
// themselves. Each subscriber, known by its socket credentials (never by anything it sends), gets
// the records of its own user's processes (root: of every user's), through a queue of its own; a
// subscriber that falls behind loses what does not fit and is told so (it reads /proc again), and
// never holds up the others. Subscribers send nothing; what they send is read and dropped, and one
// that keeps sending is disconnected.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/process_events.h"

namespace platform {

class EventSocketServer {
 public:
  static constexpr std::size_t kQueueRecords = 4096;  // per subscriber, beyond its socket's buffer
  static constexpr int kSocketBufferBytes = 32 * 1024;  // each subscriber's socket (the kernel doubles it)
  static constexpr std::size_t kMaxSubscribers = 256;
  // Per user, so that no user takes every place (a session runs about ten programs).
  static constexpr std::size_t kMaxSubscribersPerUser = 32;
  static constexpr std::size_t kMaxReceivedBytes = 64 * 1024;  // per subscriber, before it is disconnected

  struct Options {
    std::string path;  // the socket, made by the server (its folder too, 0755), mode 0666
    std::size_t queueRecords = kQueueRecords;
    std::size_t maxSubscribers = kMaxSubscribers;
    std::size_t maxSubscribersPerUser = kMaxSubscribersPerUser;
  };
  // Where Vigil serves and the programs look: "/run/wardhost/process-events.sock", or the
  // environment variable WARDHOST_EVENT_SOCKET when it names an absolute path (tests).
  static std::string defaultPath();

  // Listens and serves from a thread of its own; none, with `reason`, when it cannot.
  static std::unique_ptr<EventSocketServer> start(std::unique_ptr<LaunchRecordReader> records, Options options,
                                                  std::string* reason);
  // Stops serving and removes the socket.
  virtual ~EventSocketServer() = default;
};

}  // namespace platform
