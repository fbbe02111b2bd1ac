// The three output channels every program writes to, plus the optional log-file writer.
//
//   log()    the system log (syslog, facility user)
//   os_log() the unified log: syslog with the subsystem and category in the line
//   print()  standard output, one line per call
//
// When the `LogFile` setting names a file, every line of every channel is also appended to it as
//   "<program>[<pid>] <channel>: <text>"   (channel is "log", "os_log" or "print")
// Each line is written with a single append, so lines of concurrent writers never interleave.
// All functions are safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Names the program in every channel and opens the log file named by the settings. Call once from
// main() before anything logs; lines written earlier go out under the name "wardhost".
void initLogging(std::string_view programName);

void log(std::string_view line);
void os_log(std::string_view line, std::string_view subsystem = {}, std::string_view category = {});
void print(std::string_view line);

// Swift-style print of several items separated by single spaces.
template <typename... Parts>
void printItems(const Parts&... parts) {
  std::string line;
  ((line.append(line.empty() ? "" : " ").append(std::string_view(parts))), ...);
  print(line);
}

}  // namespace platform
