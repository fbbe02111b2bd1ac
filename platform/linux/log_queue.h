// The queue behind the output channels and the background thread that writes it out.
//
// Callers append whole lines under a spin lock (a few copies, no system call). A writer thread
// takes everything queued in one swap and writes it with one write(2) per run of whole lines: to the
// log file (opened with O_APPEND, so lines of several processes appending to one file stay whole)
// and, for print lines, to standard output. The writer sleeps while nothing is queued; the first
// line after a quiet spell wakes it, and while lines keep coming it writes every kWritePeriod
// without being woken, so every line is out within about that period.
//
// Lines for the system log are queued the same way and handed to syslog by the writer, so that a
// caller makes no system call for them either.
//
// The queue is written out at normal exit (atexit), by flush(), and by flushOnFatalSignal() from a
// fatal-signal handler. fork() first writes what is queued; the child writes its lines itself, with
// no writer thread.
#pragma once

#include <chrono>
#include <string_view>

namespace platform::logqueue {

// How long a queued line waits at most for the writer while lines keep coming.
inline constexpr std::chrono::milliseconds kWritePeriod{40};

// The program name in the tag of every log-file line, "<program>[<pid>] <channel>: <text>".
void setProgram(std::string_view program);
// The log file (opened for appending) every line also goes to; -1 for none. Lines queued before it
// is set do not go to it.
void setFile(int fd);

// Where lines for the system log go; called by whoever writes a batch (the writer thread, or the
// caller of a written-through line), one call per line, never from a fatal-signal handler.
using SyslogWriter = void (*)(std::string_view text);
void setSyslogWriter(SyslogWriter writer);

// The channel of a line, named in its log-file tag: "log", "os_log", "print", "stderr".
enum class Channel { Log, OsLog, Print, Stderr };

// Queues one line of `channel`. With `toStdout` the text also goes to standard output; a non-empty
// `syslogText` goes to the system log. With `writeThrough` the caller writes everything queued so
// far, its own line included, before returning.
void append(Channel channel, std::string_view text, bool toStdout, bool writeThrough, std::string_view syslogText = {});

// Whether print lines are written at once: standard output is a terminal, where a person reads
// each line as it comes (like stdio's line buffering); elsewhere they go out in batches.
bool printWritesThrough();

// Writes everything queued so far and returns when it was handed to the kernel.
void flush();

// Writes what is queued with async-signal-safe calls only; for a fatal-signal handler. Gives up on
// what another thread holds for longer than a few milliseconds. Afterwards nothing more is written.
void flushOnFatalSignal() noexcept;

}  // namespace platform::logqueue
