// The launcher over posix_spawn and the reaper (spawn.cpp); run-and-read polls its pipe against the
// deadline so a child that keeps its output open cannot hold the caller.
#include "platform/process_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/linux/apps/spawn.h"
#include "platform/log.h"

namespace platform {
namespace apps {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxReadBytes = 64u << 20;  // output kept by runAndRead; the rest is drained

// launch() leaves the child to reapInBackground, while the other two methods wait for it
// themselves. Each child needs exactly one waiter, as its status can be collected only once.
class LinuxProcessLauncher : public ProcessLauncher {
 public:
  LaunchResult launch(const std::string& executablePath, const std::vector<std::string>& arguments,
                      TerminationHandler onExit) override {
    auto result = spawnProcess(executablePath, arguments);
    // A failed start is told by the result alone; `onExit` is then dropped without being called.
    if (result.started()) {
      ProcessExit exit;
      exit.pid = result.pid;
      exit.executablePath = executablePath;
      exit.arguments = arguments;
      reapInBackground(result.pid, std::move(exit), std::move(onExit));
    }
    return result;
  }

  RunOutput runAndRead(const std::string& executablePath, const std::vector<std::string>& arguments,
                       std::optional<double> timeoutSeconds) override {
    RunOutput out;
    int fds[2];
    // Close-on-exec keeps both ends out of children started at the same time on other threads; one
    // holding the write end would delay the end of output.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      out.launch.error = errno;
      out.launch.errorText = "pipe: " + std::string(std::strerror(errno));
      return out;
    }
    SpawnOptions options;
    options.standardOutput = fds[1];
    // The parent's write end is closed right after this, since the loop below would never see the
    // end of output while it stayed open.
    out.launch = spawnProcess(executablePath, arguments, options);
    ::close(fds[1]);
    if (!out.launch.started()) {
      ::close(fds[0]);
      return out;
    }
    std::optional<Clock::time_point> deadline;
    if (timeoutSeconds) {
      deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeoutSeconds));
    }
    char buffer[65536];
    for (;;) {
      int waitMs = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
          out.timedOut = true;
          break;
        }
        // Capped at 2^30 ms, about 12 days, to fit an int; a longer wait just goes round again.
        waitMs = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      pollfd p{fds[0], POLLIN, 0};
      int ready = ::poll(&p, 1, waitMs);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == 0) break;
      // With 1000 bytes of room left, a read of 65536 keeps 1000. Later reads keep nothing but
      // still empty the pipe, so the child does not block on writing.
      std::size_t room = kMaxReadBytes - std::min(kMaxReadBytes, out.standardOutput.size());
      out.standardOutput.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
    ::close(fds[0]);
    // Reading and waiting share one time limit: of 5 s, output that ends after 3 s leaves 2 s for
    // the exit.
    std::optional<double> left;
    if (out.timedOut) {
      left = 0.0;
    } else if (deadline) {
      left = std::max(0.0, std::chrono::duration<double>(*deadline - Clock::now()).count());
    }
    bool waitTimedOut = false;
    out.waitStatus = waitForChild(out.launch.pid, left, &waitTimedOut);
    out.timedOut = out.timedOut || waitTimedOut;
    return out;
  }

  int runShell(const std::string& command) override {
    // The command is one argument to -c, so the shell splits and expands it; callers must quote
    // what should stay literal.
    auto result = spawnProcess("/bin/sh", {"-c", command});
    if (!result.started()) {
      platform::log("[Process] shell: " + result.errorText);
      return -1;
    }
    return waitForChild(result.pid, std::nullopt);
  }
};

}  // namespace
}  // namespace apps

ProcessLauncher& ProcessLauncher::shared() {
  static apps::LinuxProcessLauncher launcher;
  return launcher;
}

}  // namespace platform
