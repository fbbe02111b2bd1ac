// Process search over /proc: the kernel name, then the uncut names of the executable and argv[0].
#include "platform/process_search.h"

#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/linux/apps/linux_process_search.h"
#include "platform/linux/apps/proc_reader.h"

namespace platform {
namespace apps {
namespace {

bool nameContains(std::string_view candidate, const std::string& name) {
  return candidate.find(name) != std::string_view::npos;
}

std::string_view fileName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool argumentMatches(const std::optional<std::vector<std::string>>& args, const std::string& name) {
  return args && !args->empty() && nameContains(fileName(args->front()), name);
}

// Whether the live process `pid` has a name containing `name`; its start time in `startTime`.
bool matches(const ProcReader& reader, pid_t pid, const std::string& name, std::uint64_t* startTime = nullptr) {
  auto st = reader.stat(pid);
  if (!st || st->isZombie() || st->isKernelThread()) return false;
  if (startTime) *startTime = st->startTime;
  if (nameContains(st->comm, name)) return true;
  if (auto exe = reader.executable(pid); exe && nameContains(fileName(*exe), name)) return true;
  return argumentMatches(reader.commandLine(pid), name);
}

// The same for the process whose folder is held. Its executable comes first: a process that still
// runs a program of that name is confirmed with one read (zombies and kernel threads have none).
bool matches(const ProcReader& reader, const ProcessFolder& folder, const std::string& name) {
  if (auto exe = reader.executable(folder); exe && nameContains(fileName(*exe), name)) return true;
  auto st = reader.stat(folder);
  if (!st || st->isZombie() || st->isKernelThread()) return false;
  if (nameContains(st->comm, name)) return true;
  return argumentMatches(reader.commandLine(folder), name);
}

class LinuxProcessSearch : public ProcessSearch {
 public:
  explicit LinuxProcessSearch(std::string procRoot) : reader_(std::move(procRoot)) {}

  std::vector<pid_t> findByName(const std::string& name) override {
    std::vector<pid_t> found;
    if (name.empty()) return found;
    const ProcReader& reader = reader_;
    const pid_t self = ::getpid();
    for (pid_t pid : reader.pids()) {
      if (pid != self && matches(reader, pid, name)) found.push_back(pid);
    }
    return found;
  }

  std::optional<bool> isRunning(const std::string& name) override {
    if (name.empty()) return false;
    const ProcReader& reader = reader_;
    if (!reader.isOpen()) return std::nullopt;
    // The process found last time, through its held folder: that very process, or nothing. Its name
    // is checked again because an exec keeps the process.
    if (auto hit = lastHit(name); hit && matches(reader, *hit, name)) return true;
    const pid_t self = ::getpid();
    const auto pids = reader.pids();
    // A readable /proc always lists the caller itself: an empty list means it could not be read.
    if (pids.empty()) return std::nullopt;
    for (pid_t pid : pids) {
      std::uint64_t startTime = 0;
      if (pid != self && matches(reader, pid, name, &startTime)) {
        // Held only when the folder opened is the process just matched (its pid not reused since).
        auto folder = std::make_shared<ProcessFolder>(reader.open(pid));
        auto st = reader.stat(*folder);
        if (st && st->startTime == startTime) {
          remember(name, std::move(folder));
        } else {
          forget(name);
        }
        return true;
      }
    }
    forget(name);
    return false;
  }

 private:
  using Hit = std::shared_ptr<const ProcessFolder>;
  Hit lastHit(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto found = hits_.find(name);
    if (found == hits_.end()) return nullptr;
    return found->second;
  }
  void remember(const std::string& name, Hit hit) {
    std::lock_guard lock(mutex_);
    // The names asked for are a handful of fixed identifiers; the bound keeps a caller that asks for
    // ever new names from growing the table.
    if (hits_.size() >= kMaxRememberedNames && !hits_.count(name)) hits_.clear();
    hits_[name] = std::move(hit);
  }
  void forget(const std::string& name) {
    std::lock_guard lock(mutex_);
    hits_.erase(name);
  }

  static constexpr std::size_t kMaxRememberedNames = 64;
  // Holds the root folder open for the process's life; its reads are safe from any thread.
  const ProcReader reader_;
  std::mutex mutex_;
  std::map<std::string, Hit> hits_;  // each name's process found last time, its folder held open
};

}  // namespace

std::unique_ptr<ProcessSearch> makeProcessSearch(std::string procRoot) {
  return std::make_unique<LinuxProcessSearch>(std::move(procRoot));
}

}  // namespace apps

ProcessSearch& ProcessSearch::shared() {
  static apps::LinuxProcessSearch search("/proc");
  return search;
}

}  // namespace platform
