// Lines are appended to two strings under a spin lock; the writer swaps them for its own (empty,
// capacity kept) and writes outside the lock, so a caller never waits for a system call.
#include "platform/linux/log_queue.h"

#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace platform::logqueue {
namespace {

// Largest write(2) of many lines; a longer single line still goes out in one write of its own.
constexpr std::size_t kChunkBytes = 64 * 1024;
// Queued bytes at which a producer wakes the writer before its period is up.
constexpr std::size_t kEarlyWakeBytes = 1 << 20;
// Queued bytes at which producers write themselves (the outputs cannot keep up).
constexpr std::size_t kWriteSelfBytes = 16 << 20;
// Capacity a batch buffer keeps between batches; a larger one (after a burst) is freed.
constexpr std::size_t kKeptCapacity = 1 << 20;

void pauseCpu() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void sleepMilliseconds(long ms) noexcept {
  timespec delay{0, ms * 1000000L};
  nanosleep(&delay, nullptr);
}

// Held only while a few bytes are copied, so spinning beats parking the thread in the kernel.
class SpinLock {
 public:
  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins < 128) {
          pauseCpu();
        } else {
          std::this_thread::yield();  // the holder was preempted
        }
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }
  // Async-signal-safe: a few tries a millisecond apart, since the holder may be the interrupted
  // thread itself.
  bool tryLockFor(int milliseconds) noexcept {
    for (int i = 0;; ++i) {
      if (!locked_.exchange(true, std::memory_order_acquire)) return true;
      if (i == milliseconds) return false;
      sleepMilliseconds(1);
    }
  }
  // In a forked child, where the holder was the forking thread itself.
  void reset() noexcept { locked_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> locked_{false};
};

// Hands each record of `records` (a length, then that many bytes) to `writer`.
void writeSyslogRecords(SyslogWriter writer, const std::string& records) {
  if (writer == nullptr) return;
  std::size_t at = 0;
  while (at + sizeof(std::uint32_t) <= records.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, records.data() + at, sizeof size);
    at += sizeof size;
    writer(std::string_view(records).substr(at, size));
    at += size;
  }
}

constexpr std::string_view kChannelNames[] = {"log", "os_log", "print", "stderr"};

// Who may write to the outputs: the one drainer at a time, or, for good, a fatal-signal handler.
enum Owner : int { kFree = 0, kDrainer = 1, kCrashHandler = 2 };

class Queue {
 public:
  Queue();

  void setProgram(std::string_view program);
  void setFile(int fd);
  void setSyslogWriter(SyslogWriter writer);
  void append(Channel channel, std::string_view text, bool toStdout, bool writeThrough, std::string_view syslogText);
  bool drain();
  void flushAtExit();
  void flushOnFatalSignal() noexcept;
  bool printWritesThrough() const { return printWritesThrough_; }

  static void beforeFork() noexcept;
  static void afterForkInParent() noexcept;
  static void afterForkInChild() noexcept;

 private:
  void startWriter();
  void setPidTag() noexcept;
  void makeTags() noexcept;
  void writerLoop();
  void wakeWriter();
  bool takeOutput() noexcept;
  void releaseOutput() noexcept { owner_.store(kFree, std::memory_order_release); }
  // Writes `lines` from `done` on in runs of whole lines of at most `chunk` bytes; with `owned`
  // the output is taken around each write. False when a fatal-signal handler took the output.
  bool writeLines(int fd, const std::string& lines, std::size_t& done, std::size_t chunk, bool owned) noexcept;

  // Guarded by lock_.
  SpinLock lock_;
  std::string fileLines_;    // tagged lines for the log file
  std::string stdoutLines_;  // print lines for standard output
  std::string syslogLines_;  // records for the system log: a std::uint32_t length, then the text
  SyslogWriter syslogWriter_ = nullptr;
  std::string program_ = "wardhost";
  // "[pid] ", written after the program's name on every log-file line; set at start and after fork.
  char pidTag_[24] = {};
  std::size_t pidTagLength_ = 0;
  // "<program>[<pid>] <channel>: " of each channel, made whenever the program or the pid is set,
  // so that a line's tag is one copy. In fixed arrays, since the pid is set again in a fork
  // handler; a length of 0 means the program's name is too long, and the tag is made piecewise.
  static constexpr std::size_t kMaxTagBytes = 96;
  char tags_[std::size(kChannelNames)][kMaxTagBytes] = {};
  std::size_t tagLengths_[std::size(kChannelNames)] = {};
  int fileFd_ = -1;
  bool writerIdle_ = false;     // the writer waits until it is woken
  bool earlyWakeSent_ = false;  // a producer already woke the writer for a big queue

  // Without a writer thread (it could not start, the process is exiting, or it is a forked child)
  // every caller writes its own line.
  std::atomic<bool> direct_{false};
  bool printWritesThrough_ = false;
  std::size_t stdoutChunk_ = kChunkBytes;

  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool wakeRequested_ = false;  // guarded by wakeMutex_

  // The batch being written, and how far; guarded by drainMutex_ and, for the fatal-signal
  // handler's sake, changed only while owning the output.
  std::mutex drainMutex_;
  std::string batchFile_;
  std::string batchStdout_;
  std::string batchSyslog_;
  std::size_t batchFileDone_ = 0;
  std::size_t batchStdoutDone_ = 0;
  int batchFileFd_ = -1;
  std::atomic<int> owner_{kFree};
};

// For the fork and fatal-signal handlers, which must not run the static initialisation.
std::atomic<Queue*> instance{nullptr};

Queue& queue() {
  // Never destroyed: lines logged from static destructors after the exit flush still find it.
  static Queue* shared = new Queue;
  return *shared;
}

Queue::Queue() {
  instance.store(this);
  setPidTag();
  printWritesThrough_ = isatty(STDOUT_FILENO) == 1;
  struct stat st {};
  // Writes of up to PIPE_BUF bytes to a pipe are never mixed with other writers' bytes.
  if (fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) stdoutChunk_ = PIPE_BUF;
  pthread_atfork(&Queue::beforeFork, &Queue::afterForkInParent, &Queue::afterForkInChild);
  std::atexit([] { queue().flushAtExit(); });
  startWriter();
}

void Queue::startWriter() {
  // The writer takes no asynchronous signals: a process-directed signal goes to a thread that
  // expects it. Faults stay unblocked so that the fatal-signal handler runs for them too.
  sigset_t blocked, previous;
  sigfillset(&blocked);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&blocked, fault);
  pthread_sigmask(SIG_SETMASK, &blocked, &previous);
  try {
    std::thread([this] { writerLoop(); }).detach();
  } catch (const std::system_error&) {
    direct_.store(true);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void Queue::setPidTag() noexcept {
  char* at = pidTag_;
  *at++ = '[';
  at = std::to_chars(at, pidTag_ + sizeof pidTag_ - 2, static_cast<int>(getpid())).ptr;
  *at++ = ']';
  *at++ = ' ';
  pidTagLength_ = static_cast<std::size_t>(at - pidTag_);
  makeTags();
}

void Queue::makeTags() noexcept {
  for (std::size_t i = 0; i < std::size(kChannelNames); ++i) {
    const std::string_view name = kChannelNames[i];
    tagLengths_[i] = 0;
    if (program_.size() + pidTagLength_ + name.size() + 2 > kMaxTagBytes) continue;
    char* at = std::copy(program_.begin(), program_.end(), tags_[i]);
    at = std::copy(pidTag_, pidTag_ + pidTagLength_, at);
    at = std::copy(name.begin(), name.end(), at);
    *at++ = ':';
    *at++ = ' ';
    tagLengths_[i] = static_cast<std::size_t>(at - tags_[i]);
  }
}

void Queue::setProgram(std::string_view program) {
  std::lock_guard lock(lock_);
  program_.assign(program);
  makeTags();
}

void Queue::setFile(int fd) {
  std::lock_guard lock(lock_);
  fileFd_ = fd;
}

void Queue::setSyslogWriter(SyslogWriter writer) {
  std::lock_guard lock(lock_);
  syslogWriter_ = writer;
}

void Queue::append(Channel channel, std::string_view text, bool toStdout, bool writeThrough,
                   std::string_view syslogText) {
  bool wake = false;
  bool writeNow = writeThrough;
  {
    std::lock_guard lock(lock_);
    // Read under the lock: a line queued after the exit flush took the queue sees it set.
    if (direct_.load(std::memory_order_relaxed)) writeNow = true;
    if (!syslogText.empty() && syslogWriter_ != nullptr) {
      const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(syslogText.size(), UINT32_MAX));
      syslogLines_.append(reinterpret_cast<const char*>(&size), sizeof size).append(syslogText.substr(0, size));
    }
    if (fileFd_ >= 0) {
      const auto index = static_cast<std::size_t>(channel);
      if (tagLengths_[index] != 0) {
        fileLines_.append(tags_[index], tagLengths_[index]);
      } else {
        fileLines_.append(program_).append(pidTag_, pidTagLength_).append(kChannelNames[index]).append(": ");
      }
      fileLines_.append(text).push_back('\n');
    }
    if (toStdout) stdoutLines_.append(text).push_back('\n');
    const std::size_t queued = fileLines_.size() + stdoutLines_.size() + syslogLines_.size();
    if (queued == 0) return;
    if (queued >= kWriteSelfBytes) writeNow = true;
    if (!writeNow) {
      if (writerIdle_) {
        writerIdle_ = false;
        wake = true;
      } else if (queued >= kEarlyWakeBytes && !earlyWakeSent_) {
        earlyWakeSent_ = true;
        wake = true;
      }
    }
  }
  if (writeNow) {
    drain();
  } else if (wake) {
    wakeWriter();
  }
}

void Queue::wakeWriter() {
  std::lock_guard lock(wakeMutex_);
  wakeRequested_ = true;
  wake_.notify_one();
}

void Queue::writerLoop() {
  for (;;) {
    // A fatal-signal handler took the outputs for good: nothing is left to do.
    if (owner_.load(std::memory_order_relaxed) == kCrashHandler) return;
    const bool wrote = drain();
    std::unique_lock lock(wakeMutex_);
    if (wrote) {
      // More lines are likely: gather them for a period instead of being woken for each.
      wake_.wait_for(lock, kWritePeriod, [this] { return wakeRequested_; });
    } else {
      bool idle;
      {
        std::lock_guard queueLock(lock_);
        idle = fileLines_.empty() && stdoutLines_.empty() && syslogLines_.empty();
        writerIdle_ = idle;
      }
      if (idle) wake_.wait(lock, [this] { return wakeRequested_; });
    }
    wakeRequested_ = false;
  }
}

bool Queue::takeOutput() noexcept {
  int expected = kFree;
  return owner_.compare_exchange_strong(expected, kDrainer, std::memory_order_acquire);
}

bool Queue::drain() {
  std::lock_guard drainLock(drainMutex_);
  if (!takeOutput()) return false;
  SyslogWriter syslogWriter;
  {
    std::lock_guard lock(lock_);
    syslogWriter = syslogWriter_;
    if (fileLines_.empty() && stdoutLines_.empty() && syslogLines_.empty()) {
      releaseOutput();
      return false;
    }
    batchFile_.swap(fileLines_);
    batchStdout_.swap(stdoutLines_);
    batchSyslog_.swap(syslogLines_);
    batchFileFd_ = fileFd_;
    earlyWakeSent_ = false;
  }
  batchFileDone_ = 0;
  batchStdoutDone_ = 0;
  releaseOutput();

  // The system log first: a line there is never the one a crash handler must still write.
  if (!batchSyslog_.empty()) {
    writeSyslogRecords(syslogWriter, batchSyslog_);
    batchSyslog_.clear();
  }
  if (!writeLines(batchFileFd_, batchFile_, batchFileDone_, kChunkBytes, true)) return true;
  if (!batchStdout_.empty()) {
    std::fflush(stdout);  // what other code wrote through stdio goes first
    if (!writeLines(STDOUT_FILENO, batchStdout_, batchStdoutDone_, stdoutChunk_, true)) return true;
  }
  if (!takeOutput()) return true;
  for (std::string* batch : {&batchFile_, &batchStdout_}) {
    if (batch->capacity() > kKeptCapacity) {
      std::string().swap(*batch);
    } else {
      batch->clear();
    }
  }
  batchFileDone_ = 0;
  batchStdoutDone_ = 0;
  releaseOutput();
  return true;
}

bool Queue::writeLines(int fd, const std::string& lines, std::size_t& done, std::size_t chunk, bool owned) noexcept {
  const char* data = lines.data();
  const std::size_t size = lines.size();
  while (done < size) {
    std::size_t end = size;
    if (size - done > chunk) {
      // The last line end within the chunk; a single longer line goes out whole on its own.
      const void* newline = memrchr(data + done, '\n', chunk);
      if (newline == nullptr) newline = std::memchr(data + done + chunk, '\n', size - done - chunk);
      end = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - data) + 1 : size;
    }
    if (owned && !takeOutput()) return false;
    const ssize_t written = ::write(fd, data + done, end - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (written == 0 || errno != EINTR) {
      done = size;  // a closed or failing output: the lines are dropped, not retried forever
    }
    if (owned) releaseOutput();
  }
  return true;
}

void Queue::flushAtExit() {
  // From here on each line is written by its caller: static destructors that run after this
  // still get their lines out.
  direct_.store(true);
  drain();
}

void Queue::flushOnFatalSignal() noexcept {
  // Wait briefly for a write in progress; after that no drainer writes again.
  for (int tries = 0;; ++tries) {
    int expected = kFree;
    if (owner_.compare_exchange_strong(expected, kCrashHandler, std::memory_order_acquire)) break;
    if (expected == kCrashHandler || tries == 100) return;
    sleepMilliseconds(1);
  }
  // The rest of the batch being written, then what is still queued.
  writeLines(batchFileFd_, batchFile_, batchFileDone_, kChunkBytes, false);
  writeLines(STDOUT_FILENO, batchStdout_, batchStdoutDone_, stdoutChunk_, false);
  if (!lock_.tryLockFor(20)) return;
  std::size_t fileDone = 0;
  std::size_t stdoutDone = 0;
  writeLines(fileFd_, fileLines_, fileDone, kChunkBytes, false);
  writeLines(STDOUT_FILENO, stdoutLines_, stdoutDone, stdoutChunk_, false);
  fileLines_.clear();
  stdoutLines_.clear();
  lock_.unlock();
}

void Queue::beforeFork() noexcept {
  // Lines logged before fork() come out before any line of the child, as after fflush(stdout).
  Queue* q = instance.load();
  q->drain();
  q->lock_.lock();
}

void Queue::afterForkInParent() noexcept { instance.load()->lock_.unlock(); }

void Queue::afterForkInChild() noexcept {
  Queue* q = instance.load();
  if (!q) return;
  // The queued lines and the batch in flight are the parent's to write. The child has no writer
  // thread, and the locks may have been held by threads that do not exist here.
  q->fileLines_.clear();
  q->stdoutLines_.clear();
  q->syslogLines_.clear();
  q->batchSyslog_.clear();
  q->batchFile_.clear();
  q->batchStdout_.clear();
  q->batchFileDone_ = 0;
  q->batchStdoutDone_ = 0;
  q->setPidTag();
  q->writerIdle_ = false;
  q->earlyWakeSent_ = false;
  q->wakeRequested_ = false;
  q->direct_.store(true);
  q->owner_.store(kFree);
  new (&q->drainMutex_) std::mutex;
  new (&q->wakeMutex_) std::mutex;
  new (&q->wake_) std::condition_variable;
  q->lock_.reset();
}

}  // namespace

void setProgram(std::string_view program) { queue().setProgram(program); }
void setFile(int fd) { queue().setFile(fd); }
void setSyslogWriter(SyslogWriter writer) { queue().setSyslogWriter(writer); }
void append(Channel channel, std::string_view text, bool toStdout, bool writeThrough, std::string_view syslogText) {
  queue().append(channel, text, toStdout, writeThrough, syslogText);
}
bool printWritesThrough() { return queue().printWritesThrough(); }
void flush() { queue().drain(); }
void flushOnFatalSignal() noexcept {
  if (Queue* q = instance.load()) q->flushOnFatalSignal();
}

}  // namespace platform::logqueue
