// The event source over eBPF: loads exit_events.bpf.c through its generated skeleton, fills its
// table of watched processes (path and real user id) from /proc at start, and hands ring-buffer
// records to the handler on one reader thread.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/linux/exit_events/exit_events.h"
#include "platform/linux/exit_events/skeleton.h"
#include "platform/log.h"
#include "platform/process_events.h"
#include "platform/read_file.h"

namespace platform {
namespace {

constexpr const char* kKernelTypes = "/sys/kernel/btf/vmlinux";
constexpr int kPollMilliseconds = 250;  // how soon the reader notices that it is asked to stop

using Automaton = unsigned char[EXIT_EVENTS_PATTERN_BYTES][256];

// The KMP automaton of `pattern`: from state s (bytes matched) and byte c to the next state.
void buildAutomaton(const std::string& pattern, Automaton& next) {
  std::memset(next, 0, sizeof next);
  const std::size_t n = pattern.size();
  if (n == 0) return;
  next[0][static_cast<unsigned char>(pattern[0])] = 1;
  std::size_t fallback = 0;  // the state reached by the pattern without its first byte
  for (std::size_t s = 1; s < n; ++s) {
    // On a mismatch, state s behaves like the fallback state, whose row is already complete
    // because it is smaller than s.
    for (int c = 0; c < 256; ++c) next[s][c] = next[fallback][c];
    next[s][static_cast<unsigned char>(pattern[s])] = static_cast<unsigned char>(s + 1);
    fallback = next[fallback][static_cast<unsigned char>(pattern[s])];
  }
}

// readlink() adds no terminating NUL, so the string is built from the returned length. An error
// gives an empty string.
std::string readLink(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The real user id of a process from its /proc status ("Uid:\t<real>\t<effective>..."), or
// EXIT_EVENTS_UID_UNKNOWN when it cannot be read.
unsigned int realUidOf(const std::string& pid) {
  const auto status = platform::readFile("/proc/" + pid + "/status", 16 * 1024, platform::Oversize::Truncate);
  if (!status) return EXIT_EVENTS_UID_UNKNOWN;
  const std::string& text = *status;
  const auto at = text.find("\nUid:");
  if (at == std::string::npos) return EXIT_EVENTS_UID_UNKNOWN;
  const char* start = text.c_str() + at + 5;
  char* end = nullptr;
  errno = 0;
  const unsigned long uid = std::strtoul(start, &end, 10);
  if (end == start || errno != 0 || uid >= EXIT_EVENTS_UID_UNKNOWN) return EXIT_EVENTS_UID_UNKNOWN;
  return static_cast<unsigned int>(uid);
}

std::string describeLoadError(int error) {
  if (error == -EPERM || error == -EACCES) {
    return "loading eBPF programs needs root (CAP_BPF and CAP_PERFMON): " + std::string(std::strerror(-error));
  }
  return "the kernel refused the eBPF programs: " + std::string(std::strerror(error < 0 ? -error : error));
}

// The `launches` ring buffer, read by whoever serves the records (Vigil's event socket thread).
class BpfLaunchReader : public LaunchRecordReader {
 public:
  static std::unique_ptr<BpfLaunchReader> open(exit_events_bpf* skeleton) {
    std::unique_ptr<BpfLaunchReader> reader(new BpfLaunchReader(skeleton));
    reader->ring_ = ring_buffer__new(bpf_map__fd(skeleton->maps.launches), &BpfLaunchReader::onRecord, reader.get(),
                                     nullptr);
    if (!reader->ring_) return nullptr;
    return reader;
  }
  ~BpfLaunchReader() override {
    setWanted(false);
    ring_buffer__free(ring_);
  }

  int fd() const override { return ring_buffer__epoll_fd(ring_); }
  void setWanted(bool wanted) override { __atomic_store_n(&skeleton_->bss->launch_wanted, wanted ? 1U : 0U, __ATOMIC_RELAXED); }
  bool read(const std::function<void(const LaunchRecord&)>& sink) override {
    sink_ = &sink;
    const int n = ring_buffer__consume(ring_);
    sink_ = nullptr;
    return n >= 0 || n == -EINTR;
  }
  std::uint64_t lost() const override { return __atomic_load_n(&skeleton_->bss->lost_launches, __ATOMIC_RELAXED); }

 private:
  explicit BpfLaunchReader(exit_events_bpf* skeleton) : skeleton_(skeleton) {}

  static int onRecord(void* context, void* data, std::size_t size) {
    auto* self = static_cast<BpfLaunchReader*>(context);
    if (size < sizeof(launch_events_record) || !self->sink_) return 0;
    const auto* record = static_cast<const launch_events_record*>(data);
    LaunchRecord out;
    switch (record->kind) {
      case LAUNCH_EVENTS_EXEC: out.kind = LaunchRecord::Kind::Exec; break;
      case LAUNCH_EVENTS_EXIT: out.kind = LaunchRecord::Kind::Exit; break;
      case LAUNCH_EVENTS_FORK: out.kind = LaunchRecord::Kind::Fork; break;
      default: return 0;
    }
    out.pid = record->pid;
    out.parent = record->parent;
    out.uid = static_cast<uid_t>(record->uid);
    (*self->sink_)(out);
    return 0;
  }

  exit_events_bpf* skeleton_;
  ring_buffer* ring_ = nullptr;
  const std::function<void(const LaunchRecord&)>* sink_ = nullptr;
};

class BpfSource : public ProcessEventSource {
 public:
  explicit BpfSource(std::vector<std::string> substrings) : substrings_(std::move(substrings)) {}

  ~BpfSource() override {
    // The reader polls the ring and reads the skeleton's counters, so it must have ended before
    // either is freed.
    unsubscribe();
    if (ring_) ring_buffer__free(ring_);
    if (skeleton_) exit_events_bpf__destroy(skeleton_);
  }

  int createClient(std::string* reason) override {
    libbpf_set_print(nullptr);  // failures are reported through `reason`
    struct stat st {};
    if (::stat(kKernelTypes, &st) != 0) {
      if (reason) *reason = std::string("the kernel has no BTF type information (") + kKernelTypes + " is missing)";
      return -ENOENT;
    }
    if (substrings_.size() > EXIT_EVENTS_PATTERNS) {
      if (reason) *reason = "too many watched substrings";
      return -EINVAL;
    }
    // The kernel makes every bpf() descriptor (programs, maps, links) close-on-exec: the agent this
    // sentinel restarts holds none of them.
    skeleton_ = exit_events_bpf__open();
    if (!skeleton_) {
      // Saved at once, since building the message may change errno. The fallback below keeps a
      // failure from returning 0, which means success.
      const int error = -errno;
      if (reason) *reason = "cannot open the eBPF programs: " + std::string(std::strerror(errno));
      return error ? error : -EINVAL;
    }
    for (std::size_t i = 0; i < substrings_.size(); ++i) {
      if (substrings_[i].size() >= EXIT_EVENTS_PATTERN_BYTES) {
        if (reason) *reason = "watched substring too long: " + substrings_[i];
        return -EINVAL;
      }
      auto* rodata = skeleton_->rodata;
      // Read-only data can be set only between open and load; loading freezes it. The cast is
      // needed because the skeleton declares these fields const.
      const_cast<unsigned char&>(rodata->pattern_length[i]) = static_cast<unsigned char>(substrings_[i].size());
      buildAutomaton(substrings_[i], const_cast<Automaton&>(rodata->automaton[i]));
    }
    setNamespace();
    const int error = exit_events_bpf__load(skeleton_);
    if (error) {
      if (reason) *reason = describeLoadError(error);
      return error;
    }
    return 0;
  }

  bool subscribe(Handler handler, std::string* reason) override {
    // A second subscription is refused while a reader exists, because handler_ and ring_ serve
    // just one.
    if (!skeleton_ || reader_.joinable()) {
      if (reason) *reason = "no event client";
      return false;
    }
    // Attached before /proc is scanned: a program executed during the scan is then seen by the
    // exec hook, where the opposite order would leave a gap.
    if (int error = exit_events_bpf__attach(skeleton_)) {
      if (reason) *reason = "cannot attach the eBPF programs: " + std::string(std::strerror(-error));
      return false;
    }
    // Set before the reader starts, as onRecord() calls it without a lock.
    handler_ = std::move(handler);
    ring_ = ring_buffer__new(bpf_map__fd(skeleton_->maps.events), &BpfSource::onRecord, this, nullptr);
    if (!ring_) {
      if (reason) *reason = "cannot open the event ring buffer: " + std::string(std::strerror(errno));
      return false;
    }
    // Processes that executed their program before the programs were attached.
    addRunningProcesses();
    reader_ = std::thread([this] { read(); });
    return true;
  }

  // Waits for the current poll and any running handler call to finish. It must not be called from
  // the handler, since a thread cannot join itself.
  void unsubscribe() override {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
  }

  std::unique_ptr<LaunchRecordReader> launchRecords() override {
    if (!skeleton_ || !reader_.joinable()) return nullptr;
    return BpfLaunchReader::open(skeleton_);
  }

 private:
  // Tells the programs which pid namespace this process sees; in the initial one (its inode number
  // is fixed), every process.
  void setNamespace() {
    constexpr unsigned int kInitialPidNamespace = 0xEFFFFFFCU;
    struct stat st {};
    // Leaving the value at 0 makes the programs report processes of every namespace; this also
    // happens when the stat fails.
    if (::stat("/proc/self/ns/pid", &st) != 0 || st.st_ino == kInitialPidNamespace) return;
    const_cast<unsigned int&>(skeleton_->rodata->watch_ns_inum) = static_cast<unsigned int>(st.st_ino);
  }

  static int onRecord(void* context, void* data, std::size_t size) {
    auto* self = static_cast<BpfSource*>(context);
    if (size < sizeof(exit_events_record)) return 0;
    const auto* record = static_cast<const exit_events_record*>(data);
    ProcessEvent event;
    event.pid = record->pid;
    if (record->uid != EXIT_EVENTS_UID_UNKNOWN) event.uid = static_cast<uid_t>(record->uid);
    event.path.assign(record->path, std::min<std::size_t>(record->path_length, EXIT_EVENTS_PATH_BYTES - 1));
    if (record->kind == EXIT_EVENTS_SIGNAL) {
      event.type = ProcessEvent::Type::Signal;
      event.signal = record->value;
      event.target = record->target;
    } else {
      event.type = ProcessEvent::Type::Exit;
      event.status = record->value;
    }
    self->handler_(event);
    return 0;
  }

  void read() {
    while (!stopping_) {
      const int n = ring_buffer__poll(ring_, kPollMilliseconds);
      if (n < 0 && n != -EINTR) {
        platform::log("[ProcessEvents] reading the event ring buffer failed, no further events: " +
                      std::string(std::strerror(-n)));
        break;
      }
      const std::uint64_t lost = __atomic_load_n(&skeleton_->bss->lost_events, __ATOMIC_RELAXED);
      // The counter is a running total, and so is event.count: losses of 3 and then 2 are reported
      // as 3 and 5. The poll timeout brings the check round even when no record arrives.
      if (lost != reportedLost_) {
        reportedLost_ = lost;
        ProcessEvent event;
        event.type = ProcessEvent::Type::Lost;
        event.count = lost;
        handler_(event);
      }
    }
  }

  // Bit i stands for substrings_[i], the numbering the kernel side uses. With "foo" and "bar",
  // "/opt/bar/x" gives 2. Empty substrings are skipped, because find() would match them in every
  // path.
  unsigned int modulesOf(const std::string& path) const {
    unsigned int modules = 0;
    for (std::size_t i = 0; i < substrings_.size(); ++i) {
      if (!substrings_[i].empty() && path.find(substrings_[i]) != std::string::npos) modules |= 1u << i;
    }
    return modules;
  }

  void addRunningProcesses() {
    const int table = bpf_map__fd(skeleton_->maps.watched);
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      const std::string link = "/proc/" + std::string(entry->d_name) + "/exe";
      const std::string path = readLink(link);
      const unsigned int modules = modulesOf(path);
      if (path.empty() || !modules) continue;
      exit_events_watched value{};
      value.modules = modules;
      value.uid = realUidOf(entry->d_name);
      const std::size_t kept = std::min<std::size_t>(path.size(), EXIT_EVENTS_PATH_BYTES - 1);
      value.truncated = kept < path.size();
      value.path_length = static_cast<unsigned int>(kept);
      std::memcpy(value.path, path.data() + (path.size() - kept), kept);
      const int key = static_cast<int>(pid);
      // An exec seen by the kernel since the attach knows better: never overwrite it.
      if (bpf_map_update_elem(table, &key, &value, BPF_NOEXIST) != 0) continue;
      // The process may have ended or executed another program between the look and the insert.
      const std::string now = readLink(link);
      if (now != path && !modulesOf(now)) bpf_map_delete_elem(table, &key);
    }
    ::closedir(proc);
  }

  std::vector<std::string> substrings_;
  exit_events_bpf* skeleton_ = nullptr;
  ring_buffer* ring_ = nullptr;
  Handler handler_;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  // Touched by the reader thread only, so it needs no lock.
  std::uint64_t reportedLost_ = 0;
};

}  // namespace

// Only stores the substrings; nothing is loaded, and no limit checked, until createClient().
std::unique_ptr<ProcessEventSource> ProcessEventSource::create(std::vector<std::string> watchedSubstrings) {
  return std::make_unique<BpfSource>(std::move(watchedSubstrings));
}

}  // namespace platform
