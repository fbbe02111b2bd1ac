// Exit statuses in the form waitpid(2) reports them, on every POSIX system.
#include "platform/process_launcher.h"

#include <sys/wait.h>

namespace platform {

std::optional<int> ProcessExit::exitCode() const {
  if (waitStatus < 0 || !WIFEXITED(waitStatus)) return std::nullopt;
  return WEXITSTATUS(waitStatus);
}

std::optional<int> ProcessExit::terminatingSignal() const {
  if (waitStatus < 0 || !WIFSIGNALED(waitStatus)) return std::nullopt;
  return WTERMSIG(waitStatus);
}

}  // namespace platform
