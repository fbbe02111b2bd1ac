// What Vigil's event socket carries: a SOCK_SEQPACKET Unix socket on which the sentinel sends
// messages of fixed records and the subscriber sends nothing. The first message is Hello (or Refused,
// after which the sentinel closes the connection); then events of the subscriber's own user's
// processes (every user's for root) in the order they happened. Overflow says that the subscriber
// fell behind and events were dropped before it: it reads its state again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::apps::wire {

enum Kind : std::uint32_t {
  kExec = 1,      // pid: the process that executed a program
  kExit = 2,      // pid: the whole process that ended
  kFork = 3,      // pid: a new process (not a thread); parent: the process that forked it
  kOverflow = 4,  // events were dropped before this one
  kHello = 16,    // pid: the protocol version
  kRefused = 17,  // pid: why (a RefusedReason); the connection ends
};

enum RefusedReason : std::int32_t {
  kOtherPidNamespace = 1,  // the subscriber's pids are numbered by another pid namespace
  kTooManySubscribers = 2,  // in all, or of the subscriber's user
};

inline constexpr std::int32_t kVersion = 1;

struct Record {
  std::uint32_t kind;
  std::int32_t pid;
  std::int32_t parent;
  std::uint32_t reserved;
};
static_assert(sizeof(Record) == 16);

// Records per message; a message is never longer.
inline constexpr std::size_t kRecordsPerMessage = 256;

// Where the sentinel serves and programs look: the environment variable WARDHOST_EVENT_SOCKET
// when set (tests), else kDefaultPath.
inline constexpr const char* kDefaultPath = "/run/wardhost/process-events.sock";
const char* socketPath();

}  // namespace platform::apps::wire
