// Process search over /proc: the kernel name, then the uncut names of the executable and argv[0].
#include "platform/process_search.h"

#include <unistd.h>

#include <string_view>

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

class LinuxProcessSearch : public ProcessSearch {
 public:
  std::vector<pid_t> findByName(const std::string& name) override {
    std::vector<pid_t> found;
    if (name.empty()) return found;
    ProcReader reader;
    const pid_t self = ::getpid();
    for (pid_t pid : reader.pids()) {
      if (pid == self) continue;
      auto st = reader.stat(pid);
      if (!st || st->isZombie() || st->isKernelThread()) continue;
      bool match = nameContains(st->comm, name);
      if (!match) {
        if (auto exe = reader.executable(pid)) match = nameContains(fileName(*exe), name);
      }
      if (!match) {
        if (auto args = reader.commandLine(pid); args && !args->empty()) match = nameContains(fileName(args->front()), name);
      }
      if (match) found.push_back(pid);
    }
    return found;
  }
};

}  // namespace
}  // namespace apps

ProcessSearch& ProcessSearch::shared() {
  static apps::LinuxProcessSearch search;
  return search;
}

}  // namespace platform
