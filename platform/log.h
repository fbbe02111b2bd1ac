// The three output channels every program writes to, plus the optional log-file writer.
//
//   log()    the system log (syslog, facility user)
//   os_log() the unified log: syslog with the subsystem and category in the line
//   print()  standard output, one line per call
//   debugLog() standard error, one line per call
//
// When the program names a log file (its `LogFile` setting), every line of every channel is also
// appended to it as
//   "<program>[<pid>] <channel>: <text>"   (channel is "log", "os_log", "print" or "stderr")
//
// log(), os_log() and print() make no system call: the line is queued and a background thread
// writes the queue in batches, each write(2) holding only whole lines (the log file is opened with
// O_APPEND, so lines of several processes appending to one file never mix), and hands the system
// log's lines to syslog. A queued line is out within about 40 ms (under 100 ms) without any flush.
// On a terminal, print() writes its line at once instead. Where the system log has no socket
// (/dev/log), syslog is skipped rather than reconnected on every line, and the socket is looked for
// again every 10 s.
//
// The log file keeps the order in which lines were logged, across channels and threads of one
// process; standard output gets the print lines in the same order. Everything queued is written
// at normal exit (return from main(), exit(), after RunLoop::runUntilQuitSignal() returned on
// SIGTERM or SIGINT) and by flushLogs(); lines logged later, from static destructors, are written at
// once. After initLogging(), a fatal signal (SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL) first writes
// what is queued, with async-signal-safe calls only, then takes its course with whatever handled it
// before (the default action, or a sanitizer's handler). _exit() and SIGKILL lose what is queued.
// fork() first writes what is queued; the child tags its lines with its own pid and writes each
// line itself (it has no writer thread).
//
// All functions are safe to call from any thread, none from a signal handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What logging takes from the program's settings (its main reads them).
struct LoggingOptions {
  struct LogFile {
    std::string path;   // appended to
    std::string shown;  // the setting as the lines about it show it
  };
  std::optional<LogFile> logFile;  // none: no log file
  // Lines about settings that cannot be used, reported with notice() once logging runs.
  std::vector<std::string> problems;
};

// Names the program in every channel, opens the options' log file and installs the fatal-signal
// handler. Call once from main() before anything logs; lines written earlier go out under the name
// "wardhost" and not to the log file. The log file is opened without following a symbolic link and
// without blocking, and only a regular file is used; the options' problems, then a log file that
// cannot be used, are reported with notice().
void initLogging(std::string_view programName, const LoggingOptions& options);

void log(std::string_view line);
void os_log(std::string_view line, std::string_view subsystem = {}, std::string_view category = {});
void print(std::string_view line);
// A line a person must see whoever runs the program (an unusable setting): the system log, standard
// output, and the log file once, written at once.
void notice(std::string_view line);
// Standard error, written at once (after everything queued before it); `line` may end in "\n",
// which the log file's copy leaves out. For programs whose diagnostics go to standard error.
void debugLog(std::string_view line);

// Blocks until every line queued before the call, by any thread, has been handed to the kernel
// (written to the log file and to standard output; not synced to disk). Waits for a batch another
// thread is writing. Needed only before reading the outputs from within the same process or before
// _exit(); normal exit writes everything anyway.
void flushLogs();

// Swift-style print of several items separated by single spaces.
template <typename... Parts>
void printItems(const Parts&... parts) {
  std::string line;
  ((line.append(line.empty() ? "" : " ").append(std::string_view(parts))), ...);
  print(line);
}

}  // namespace platform
