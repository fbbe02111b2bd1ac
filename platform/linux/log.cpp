// Output channels over syslog(3) and stdout, with an optional append-only log file.
#include "platform/log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/settings.h"

namespace platform {
namespace {

struct LogState {
  std::mutex mutex;
  std::string program = "wardhost";
  int fileFd = -1;
  bool initialized = false;
};

LogState& state() {
  static LogState s;
  return s;
}

// Appends one whole line with a single write so concurrent writers, also in other processes,
// never interleave inside a line.
void appendToFile(std::string_view channel, std::string_view text) {
  LogState& s = state();
  int fd;
  std::string line;
  {
    std::lock_guard lock(s.mutex);
    fd = s.fileFd;
    if (fd < 0) return;
    line.reserve(s.program.size() + channel.size() + text.size() + 24);
    line.append(s.program).append("[").append(std::to_string(getpid())).append("] ");
  }
  line.append(channel).append(": ").append(text).push_back('\n');
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
}

void writeSyslog(std::string_view text) {
  // %s with a bounded length: the text is never taken as a format.
  syslog(LOG_NOTICE, "%.*s", static_cast<int>(text.size()), text.data());
}

}  // namespace

void initLogging(std::string_view programName) {
  // Read the settings before taking the lock: reading them may log a parse error.
  const auto logFile = Settings::shared().logFile();
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.program = std::string(programName);
  if (s.initialized) return;
  s.initialized = true;
  // The ident pointer must stay valid for the process lifetime.
  static std::string ident;
  ident = s.program;
  openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
  if (logFile) {
    s.fileFd = ::open(logFile->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
}

void log(std::string_view line) {
  writeSyslog(line);
  appendToFile("log", line);
}

void os_log(std::string_view line, std::string_view subsystem, std::string_view category) {
  if (subsystem.empty() && category.empty()) {
    writeSyslog(line);
  } else {
    std::string tagged;
    tagged.append("[").append(subsystem).append(":").append(category).append("] ").append(line);
    writeSyslog(tagged);
  }
  appendToFile("os_log", line);
}

void print(std::string_view line) {
  {
    static std::mutex stdoutMutex;
    std::lock_guard lock(stdoutMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  appendToFile("print", line);
}

}  // namespace platform
