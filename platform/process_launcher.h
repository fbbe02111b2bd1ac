// Starting programs, running a tool and reading its output, and shell lines.
//
// Every child started here is reaped by the platform (a watcher thread waits on each child's pidfd),
// including children nobody waits for, so none is left as a zombie. The process must not reap
// children it did not start itself with waitpid(-1, ...) or an ignored SIGCHLD; doing so only loses
// the exit status reported here.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct LaunchResult {
  enum class Status {
    Started,            // the program runs (pid set)
    ExecutableMissing,  // nothing exists at the path (ENOENT)
    Failed,             // any other failure: not executable, a directory, empty path, ...
  };
  Status status = Status::Failed;
  pid_t pid = 0;
  int error = 0;          // errno of the failure, 0 when started
  std::string errorText;  // e.g. "/x/y: Permission denied (EACCES)", empty when started

  bool started() const { return status == Status::Started; }
};

// How a child ended.
struct ProcessExit {
  pid_t pid = 0;
  std::string executablePath;
  std::vector<std::string> arguments;  // the argument list given to launch (program path excluded)
  int waitStatus = -1;                 // as waitpid(2) reports it; -1 when it could not be collected

  std::optional<int> exitCode() const;      // when it exited normally
  std::optional<int> terminatingSignal() const;  // when a signal ended it
  // "exit status N", "ended by signal N", or "its end could not be collected", for log lines.
  std::string describeEnd() const;
};

// Runs on a platform thread (never the main loop) after the child has ended and been reaped.
// Keep it short: handlers of all children share that thread.
using TerminationHandler = std::function<void(const ProcessExit&)>;

struct RunOutput {
  LaunchResult launch;             // whether the tool started at all
  std::string standardOutput;      // everything it wrote to standard output, as bytes
  int waitStatus = -1;             // as waitpid(2) reports it; -1 when not started or not collected
  bool timedOut = false;           // the time limit passed: the child was killed and reaped
};

class ProcessLauncher {
 public:
  static ProcessLauncher& shared();
  virtual ~ProcessLauncher() = default;

  // Starts `executablePath` with argv = [executablePath, arguments...], the caller's environment,
  // working directory and standard streams (no other descriptor passes to the child), and returns
  // at once. Failures of the program's exec (missing, not executable, a directory) are reported
  // here, synchronously. `onExit`, when given, runs once the child has ended. Safe from any thread.
  virtual LaunchResult launch(const std::string& executablePath, const std::vector<std::string>& arguments,
                              TerminationHandler onExit = {}) = 0;

  // Starts the program with its standard output on a pipe, reads the pipe to its end and waits for
  // the child to exit. With `timeoutSeconds`, a child still running (or an output still open) after
  // that time is killed, reaped, and the output read so far returned with timedOut set.
  virtual RunOutput runAndRead(const std::string& executablePath, const std::vector<std::string>& arguments,
                               std::optional<double> timeoutSeconds = std::nullopt) = 0;

  // Runs `command` with "/bin/sh -c" and waits for it. Returns the wait status (-1 when the shell
  // did not start). Standard streams are inherited.
  virtual int runShell(const std::string& command) = 0;
};

}  // namespace platform
