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

std::string ProcessExit::describeEnd() const {
  if (auto code = exitCode()) return "exit status " + std::to_string(*code);
  if (auto signal = terminatingSignal()) return "ended by signal " + std::to_string(*signal);
  return "its end could not be collected";
}

}  // namespace platform
