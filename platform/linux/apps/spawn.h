// Process creation and reaping shared by the launcher and the system-extension stand-in.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/process_launcher.h"

namespace platform::apps {

struct SpawnOptions {
  int standardOutput = -1;          // descriptor to become the child's fd 1, or -1 to inherit
  bool newSession = false;          // setsid(): no controlling terminal, own process group
  bool nullStandardStreams = false; // fds 0, 1 and 2 on /dev/null (overrides standardOutput)
};

// posix_spawn with argv = [path, arguments...]. The child holds standard input, output and error
// only: every other descriptor is closed in it, close-on-exec or not. Exec failures come back
// synchronously (glibc reports the child's exec error as posix_spawn's result).
LaunchResult spawnProcess(const std::string& path, const std::vector<std::string>& arguments,
                          const SpawnOptions& options = {});

// Hands a started child to the reaper thread, which collects its exit and then calls `handler`
// (when given) on that thread.
void reapInBackground(pid_t pid, ProcessExit exit, TerminationHandler handler);

// Waits for the child `pid` (the caller's own), at most `timeoutSeconds` when given; on time-out
// the child is killed and reaped. Returns the wait status, or -1; sets `timedOut`.
int waitForChild(pid_t pid, std::optional<double> timeoutSeconds, bool* timedOut = nullptr);

// Converts a waitid() result to the status waitpid() would report.
int waitStatusFrom(int code, int status);

}  // namespace platform::apps
