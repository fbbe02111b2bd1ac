// Output channels over syslog(3) and the line queue (log file and stdout), and the fatal-signal
// handler that writes out what is still queued.
#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/linux/log_queue.h"
#include "platform/settings.h"

namespace platform {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
struct sigaction previousActions[std::size(kFatalSignals)];

void onFatalSignal(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  logqueue::flushOnFatalSignal();
  // Put back whatever handled the signal before (the default action, or a sanitizer's or crash
  // reporter's handler) and let the signal take its course with it: a fault comes back when the
  // faulting instruction runs again, a sent signal (abort, kill) is sent again and is delivered as
  // soon as this handler returns.
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == signal) sigaction(signal, &previousActions[i], nullptr);
  }
  if (info == nullptr || info->si_code <= 0) raise(signal);
  errno = savedErrno;
}

void installFatalSignalHandler() {
  struct sigaction action {};
  action.sa_sigaction = &onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;  // on the alternate stack when the thread has one
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    sigaction(kFatalSignals[i], &action, &previousActions[i]);
  }
}

// Whether the system log's socket is there. Without it (a container, a minimal VM) syslog(3) tries
// to connect again on every call, three system calls a line that all fail; so while it is missing,
// lines go to the log file and standard output only, and the socket is looked for again every 10 s.
constexpr const char* kSyslogSocket = "/dev/log";
constexpr auto kSyslogProbeInterval = std::chrono::seconds(10);
std::atomic<bool> syslogReachable{true};
std::atomic<std::chrono::steady_clock::rep> nextSyslogProbe{0};

bool syslogSocketExists() {
  struct stat info {};
  return ::stat(kSyslogSocket, &info) == 0 && S_ISSOCK(info.st_mode);
}

bool syslogAvailable() {
  if (syslogReachable.load(std::memory_order_relaxed)) return true;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto due = nextSyslogProbe.load(std::memory_order_relaxed);
  if (now < due) return false;
  // One thread probes per interval; the others keep skipping until it has.
  const auto interval = std::chrono::steady_clock::duration(kSyslogProbeInterval).count();
  if (!nextSyslogProbe.compare_exchange_strong(due, now + interval)) return false;
  if (!syslogSocketExists()) return false;
  syslogReachable.store(true, std::memory_order_relaxed);
  return true;
}

// Called by whoever writes a batch of queued lines, outside the queue's lock.
void writeSyslog(std::string_view text) {
  if (!syslogAvailable()) return;
  // %s with a bounded length: the text is never taken as a format.
  syslog(LOG_NOTICE, "%.*s", static_cast<int>(text.size()), text.data());
}

// The queue hands the system log's lines to writeSyslog; set up on first use, so that lines logged
// before initLogging() reach the system log too (under syslog's default name).
void queueForSyslog(logqueue::Channel channel, std::string_view text, std::string_view syslogText) {
  static const bool registered = (logqueue::setSyslogWriter(&writeSyslog), true);
  (void)registered;
  // Without a system log to write to, the line is not queued for it at all.
  logqueue::append(channel, text, false, false, syslogAvailable() ? syslogText : std::string_view());
}

// The options' log file, opened for appending; -1 and the reason when it cannot be used.
int openLogFile(const LoggingOptions& options, std::string& problem) {
  if (!options.logFile) return -1;
  const std::string& shown = options.logFile->shown;
  const std::string& path = options.logFile->path;
  // Not through a symbolic link (someone else's file would be appended to), and never blocking on
  // a FIFO in its place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0 && errno == ENXIO) {
    // A FIFO without a reader (or a device without its driver).
    problem = "[Settings] LogFile " + shown + " is not a regular file; writing no log file";
    return -1;
  }
  if (fd < 0) {
    const int error = errno;
    problem = "[Settings] LogFile " + shown + " cannot be opened: " +
              (error == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(error))) +
              "; writing no log file";
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    problem = "[Settings] LogFile " + shown + " is not a regular file; writing no log file";
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  return fd;
}

}  // namespace

void initLogging(std::string_view programName, const LoggingOptions& options) {
  static std::mutex initMutex;
  static bool initialized = false;
  std::lock_guard lock(initMutex);
  logqueue::setProgram(programName);
  if (initialized) return;
  initialized = true;
  // The ident pointer must stay valid for the process lifetime.
  static std::string ident;
  ident = std::string(programName);
  openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
  if (!syslogSocketExists()) {
    const auto due = std::chrono::steady_clock::now() + kSyslogProbeInterval;
    nextSyslogProbe.store(due.time_since_epoch().count(), std::memory_order_relaxed);
    syslogReachable.store(false, std::memory_order_relaxed);
  }
  std::string logFileProblem;
  logqueue::setFile(openLogFile(options, logFileProblem));
  // Other code's stdio output on stdout: batched into a file or pipe, line by line on a terminal.
  std::setvbuf(stdout, nullptr, logqueue::printWritesThrough() ? _IOLBF : _IOFBF, BUFSIZ);
  installFatalSignalHandler();
  for (const auto& problem : options.problems) notice(problem);
  if (!logFileProblem.empty()) notice(logFileProblem);
}

void notice(std::string_view line) {
  writeSyslog(line);
  logqueue::append(logqueue::Channel::Log, line, true, true);
}

void log(std::string_view line) { queueForSyslog(logqueue::Channel::Log, line, line); }

void os_log(std::string_view line, std::string_view subsystem, std::string_view category) {
  if (subsystem.empty() && category.empty()) {
    queueForSyslog(logqueue::Channel::OsLog, line, line);
    return;
  }
  std::string tagged;
  tagged.append("[").append(subsystem).append(":").append(category).append("] ").append(line);
  queueForSyslog(logqueue::Channel::OsLog, line, tagged);
}

void print(std::string_view line) {
  logqueue::append(logqueue::Channel::Print, line, true, logqueue::printWritesThrough());
}

void debugLog(std::string_view line) {
  std::string_view text = line;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  logqueue::append(logqueue::Channel::Stderr, text, false, true);
  std::string out(text);
  out.push_back('\n');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void flushLogs() { logqueue::flush(); }

}  // namespace platform
