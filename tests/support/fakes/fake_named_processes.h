// Named processes on a clock the test moves: each runs since a second of `now`; kills are recorded
// and end the process.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/named_processes.h"

namespace fakes {

class FakeNamedProcesses : public platform::NamedProcesses {
 public:
  struct Process {
    std::string name;
    pid_t pid;
    std::int64_t startedAt;  // a second of `now`
  };

  // Starts a process that has run `ranFor` seconds by now.
  void start(const std::string& name, pid_t pid, std::int64_t ranFor = 0) { processes.push_back({name, pid, now - ranFor}); }

  std::optional<std::vector<platform::NamedProcess>> find(const std::vector<std::string>& names) override {
    ++finds;
    if (unreadable) return std::nullopt;
    std::vector<platform::NamedProcess> found;
    for (const auto& p : processes) {
      if (std::find(names.begin(), names.end(), p.name) != names.end()) found.push_back({p.pid, startTime(p)});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return found;
  }
  std::optional<std::int64_t> runTimeSeconds(pid_t pid) override {
    const auto* p = byPid(pid);
    if (!p) return std::nullopt;
    return now - p->startedAt;
  }
  std::optional<std::uint64_t> startTime(pid_t pid) override {
    const auto* p = byPid(pid);
    if (!p) return std::nullopt;
    return startTime(*p);
  }
  platform::TerminateResult kill(const platform::NamedProcess& process) override {
    const auto* p = byPid(process.pid);
    if (!p || startTime(*p) != process.startTime) return platform::TerminateResult::NotRunning;
    kills.push_back({process.pid, now});
    std::erase_if(processes, [&](const Process& q) { return q.pid == process.pid; });
    return platform::TerminateResult::Signalled;
  }

  struct Kill {
    pid_t pid;
    std::int64_t at;  // the second of `now` it happened
    bool operator==(const Kill&) const = default;
  };
  std::vector<Process> processes;
  std::vector<Kill> kills;
  std::int64_t now = 1000;  // seconds
  bool unreadable = false;  // find() cannot read the process table
  int finds = 0;

 private:
  static std::uint64_t startTime(const Process& p) { return static_cast<std::uint64_t>(p.startedAt) * 100; }
  const Process* byPid(pid_t pid) const {
    for (const auto& p : processes) {
      if (p.pid == pid) return &p;
    }
    return nullptr;
  }
};

}  // namespace fakes
