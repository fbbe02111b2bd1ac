// A stream of process events (a new process forked, a program executed, a whole process ended) that
// the running-application table reads: the kernel's process connector, or Vigil's event socket for
// programs that may not use the connector.
#pragma once

#include <sys/types.h>

#include <functional>

namespace platform::apps {

struct ProcEvent {
  enum class Type { Fork, Exec, Exit };
  Type type = Type::Exec;
  pid_t pid = 0;          // the task (for Fork: the child)
  pid_t tgid = 0;         // its process (thread group)
  pid_t parentTgid = 0;   // Fork only: the process that forked
};

class ProcEventSource {
 public:
  virtual ~ProcEventSource() = default;

  // Readable when an event (or the news of dropped ones) waits.
  virtual int fd() const = 0;

  enum class DrainResult {
    Drained,   // every queued event was passed to the sink
    Overflow,  // events were dropped: state must be read again from /proc
    Failed,    // the stream has ended (or broke): no further events come from it
  };
  // Whether an event (or the news of dropped ones, or of the end) waits to be read. One system
  // call; safe from any thread.
  virtual bool hasQueuedEvents() const = 0;
  // Reads every queued event without blocking, in order.
  virtual DrainResult drain(const std::function<void(const ProcEvent&)>& sink) = 0;
};

}  // namespace platform::apps
