/*
 * Signals one process through a pidfd held only for the call.
 */
#include <unistd.h>

#include "platform/linux/apps/pidfd.h"
#include "platform/process_events.h"

namespace platform {

bool signalProcess(pid_t pid, int signal) {
  if (pid <= 0) return false;
  const int fd = apps::pidfdOpen(pid);
  if (fd < 0) return false;
  // A pid reused since the open cannot receive this signal.
  const bool sent = apps::pidfdSendSignal(fd, signal) == 0;
  ::close(fd);
  return sent;
}

}  // namespace platform
