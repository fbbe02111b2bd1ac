/*
 * Reduces a full findByName() search to yes or no, and writes pids as text in their given order.
 */
#include "platform/process_search.h"

namespace platform {

std::optional<bool> ProcessSearch::isRunning(const std::string& name) { return !findByName(name).empty(); }

std::string formatPidList(const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t pid : pids) text += std::to_string(pid) + "\n";
  return text;
}

}  // namespace platform
