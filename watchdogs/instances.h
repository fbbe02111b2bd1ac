// What the running-application list says, as the watchdogs read it.
#pragma once

#include <string_view>

#include "platform/workspace.h"

namespace watchdogs {

// Whether an application runs whose identifier is exactly `identifier`. Applications without an
// identifier never match.
bool isRunning(const platform::RunningApplications& applications, std::string_view identifier);

// Whether `instances` (the running instances of the caller's own identifier) hold one that started
// before the calling process: by start time, then pid, so that two instances started at the same
// moment agree on which of them is the newer one. Without the caller's own entry, any instance
// counts as older.
bool olderInstanceRuns(const platform::RunningApplications& instances);

}  // namespace watchdogs
