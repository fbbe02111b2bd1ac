// The machine-wide stream of signal sends and process exits the process-exit sentinel watches.
//
// Events come in the order they happened, one at a time, to one handler on one platform thread:
// - Signal: a process sent a signal (kill, tkill, tgkill, sigqueue); `pid` and `path` name the
//   sender, read when it sent, so a sender that has ended since is still named. Signals the kernel
//   raises itself (SIGCHLD, SIGPIPE, faults, timers) are not events.
// - Exit: a whole process ended whose executable path holds one of the watched substrings (the
//   others are filtered out before they reach user space); `status` is in the form wait(2)
//   reports, and `uid`, the real user id it had when the source first saw it (at its exec, or for a
//   process that ran before the source started, from its /proc entry then). A process is known by
//   the program it executed: a forked child that never executed a program is not reported.
// - Lost: events that did not fit into the kernel's buffer; `count` is the total so far.
// Only processes of the caller's pid namespace and those below it are seen (all of them from the
// initial namespace); pids are as that namespace numbers them.
//
// The two steps of start-up match those of an event client: createClient() loads what the stream
// needs into the system, subscribe() starts delivery. Both need root and a kernel that describes
// its own types (BTF); their failures say so.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessEvent {
  enum class Type { Signal, Exit, Lost };
  Type type = Type::Signal;
  pid_t pid = 0;       // the sender, or the process that ended
  std::string path;    // its executable path ("" when it had none, e.g. a kernel thread)
  int signal = 0;      // Signal: the signal number
  pid_t target = 0;    // Signal: the process it was sent to
  int status = 0;      // Exit: the wait(2) status
  // The real user id of the sender (Signal) or of the process that ended (Exit); none when unknown.
  std::optional<uid_t> uid;
  std::uint64_t count = 0;  // Lost: events lost so far
};

// The launch records of every process the source sees: a program executed, a new process forked, a
// whole process ended, each with the process's real user id. They feed Vigil's event socket; the
// kernel writes them only while they are wanted.
struct LaunchRecord {
  enum class Kind { Exec, Exit, Fork };
  Kind kind = Kind::Exec;
  pid_t pid = 0;
  pid_t parent = 0;  // Fork: the process that forked
  uid_t uid = 0;
};

class LaunchRecordReader {
 public:
  virtual ~LaunchRecordReader() = default;
  // Readable when records wait.
  virtual int fd() const = 0;
  // Turns the records on or off; off, the kernel writes none.
  virtual void setWanted(bool wanted) = 0;
  // Hands every waiting record to `sink`, in order, on the caller's thread; false when reading
  // failed.
  virtual bool read(const std::function<void(const LaunchRecord&)>& sink) = 0;
  // Records that did not fit into the kernel's buffer, so far.
  virtual std::uint64_t lost() const = 0;
};

class ProcessEventSource {
 public:
  using Handler = std::function<void(const ProcessEvent&)>;

  // The live source, reporting the exits of processes whose executable path contains one of
  // `watchedSubstrings` (case-sensitive; at most three, each at most 15 bytes).
  static std::unique_ptr<ProcessEventSource> create(std::vector<std::string> watchedSubstrings);
  virtual ~ProcessEventSource() = default;

  // Loads the event programs. Returns 0, or a negative errno with `reason` saying what is missing
  // (root, the kernel's type information, a build without the programs).
  virtual int createClient(std::string* reason) = 0;
  // Attaches them and starts delivering events to `handler` on the source's own thread. Returns
  // false with `reason` when that fails. Call once, after createClient() succeeded.
  virtual bool subscribe(Handler handler, std::string* reason) = 0;
  // Stops delivery; returns once the handler has returned for the last time. Idempotent.
  virtual void unsubscribe() = 0;
  // The launch records, once subscribe() succeeded; none when the source has none. The reader
  // must not outlive the source.
  virtual std::unique_ptr<LaunchRecordReader> launchRecords() { return nullptr; }
};

// Sends `signal` to the process `pid` through a process handle (pidfd), so the signal reaches the
// process the pid named when the handle was opened. False when the process has gone or may not be
// signalled.
bool signalProcess(pid_t pid, int signal);

}  // namespace platform
