/*
 * Answers two questions from a list of running applications: whether an identifier occurs in it,
 * and whether the calling process has an older twin.
 */
#include "watchdogs/instances.h"

#include <algorithm>
#include <tuple>

namespace watchdogs {

bool isRunning(const platform::RunningApplications& applications, std::string_view identifier) {
  return std::any_of(applications.begin(), applications.end(),
                     [&](const platform::RunningApplication& a) { return a.bundleIdentifier == identifier; });
}

bool olderInstanceRuns(const platform::RunningApplications& instances) {
  const auto self = std::find_if(instances.begin(), instances.end(),
                                 [](const platform::RunningApplication& a) { return a.isCurrentProcess(); });
  return std::any_of(instances.begin(), instances.end(), [&](const platform::RunningApplication& other) {
    if (other.isCurrentProcess()) return false;
    // Pairs compare by start time, and by pid on a tie: of pids 40 and 52 started at the same
    // moment, 52 sees an older instance and 40 does not.
    return self == instances.end() || std::tie(other.startTime, other.pid) < std::tie(self->startTime, self->pid);
  });
}

}  // namespace watchdogs
